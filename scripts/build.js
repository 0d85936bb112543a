#!/usr/bin/env node
// Configures and builds the add-on with CMake into build/ (the development build, linked
// against the system's libraries; scripts/prebuild.js makes the release one). No network
// access is needed: Node-API headers come from the node-api-headers dev dependency, or the
// copy a packed package ships (scripts/napi-headers.js).
'use strict';
const { execFileSync } = require('node:child_process');
const os = require('node:os');
const fs = require('node:fs');
const path = require('node:path');
const { findNapiInclude } = require('./napi-headers');

const root = path.join(__dirname, '..');
const buildDir = path.join(root, 'build');
// ZX_BUILD_JOBS caps the parallel compile jobs (several builds sharing one machine).
const cores = os.availableParallelism ? os.availableParallelism() : os.cpus().length;
const jobs = String(Math.max(1, Number(process.env.ZX_BUILD_JOBS) || cores));
const run = (args) => execFileSync('cmake', args, { cwd: root, stdio: 'inherit' });

const napiInclude = findNapiInclude(root);
try {
  run(['-S', root, '-B', buildDir, '-DCMAKE_BUILD_TYPE=Release', ...(napiInclude ? [`-DNAPI_INCLUDE=${napiInclude}`] : []),
    ...process.argv.slice(2)]);
  run(['--build', buildDir, '-j', jobs]);
} catch (err) {
  const fix = fs.existsSync(path.join(root, 'scripts', 'setup.sh'))
    ? 'Run scripts/setup.sh to install the system packages it needs.'
    : `It needs these system packages (Debian 12): ${require('../lib/addon').BUILD_PACKAGES}.`;
  console.error(`zephyxdb-client: build failed (${err.message}). ${fix}`);
  process.exit(1);
}
