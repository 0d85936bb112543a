#!/usr/bin/env node
// The package's install step. Nothing to do where a binary for this platform is at hand and
// loads (the prebuilt one the package ships, or an earlier build from source); otherwise, or
// when asked (`npm rebuild zephyxdb-client --build-from-source`), builds the add-on from the
// shipped sources, and says which system packages that needs when they are missing.
// In a checkout of the repository it does nothing: scripts/setup.sh builds there.
'use strict';
const { execFileSync, spawnSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');

const root = path.join(__dirname, '..');
const { BUILD_PACKAGES, platformKey } = require('../lib/addon');

const fromSource = /^(true|1|)$/.test(process.env.npm_config_build_from_source ?? 'no') ||
  process.argv.includes('--build-from-source');

if (!fromSource) {
  if (fs.existsSync(path.join(root, '.git'))) process.exit(0);
  const probe = spawnSync(process.execPath, ['-e', `require(${JSON.stringify(path.join(root, 'lib', 'addon.js'))}).loadAddon()`], {
    encoding: 'utf8', timeout: 60000,
  });
  if (probe.status === 0) process.exit(0);
  const reason = (probe.stderr || '').split('\n').find((l) => l.includes('zephyxdb-client:')) || 'the add-on does not load';
  // The cause only: what the loader would advise next is what happens now.
  const cause = reason.replace(/^.*?(zephyxdb-client:)/, '$1').replace(/[;,] (or )?build it from source.*$/, '.');
  console.error(`${cause}\nzephyxdb-client: building the add-on from source for ${platformKey()}.`);
}

const have = (cmd) => spawnSync('sh', ['-c', `command -v ${cmd}`], { stdio: 'ignore' }).status === 0;
const missing = ['cmake', 'c++', 'pkg-config', 'flatc'].filter((c) => !have(c));
if (missing.length) {
  console.error(`zephyxdb-client: cannot build from source: ${missing.join(', ')} not found. ` +
    `Install the build tools and libraries (Debian 12: apt-get install ${BUILD_PACKAGES}), then run ` +
    '`npm rebuild zephyxdb-client --build-from-source`.');
  process.exit(1);
}
try {
  execFileSync(process.execPath, [path.join(root, 'scripts', 'build.js'), '-DZX_BUILD_TESTS=OFF'], { cwd: root, stdio: 'inherit' });
} catch {
  process.exit(1);
}
