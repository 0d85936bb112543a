#!/usr/bin/env node
// The release build of the add-on for linux-x64-gnu, in a clean tree (build-release/):
// everything linked statically (cmake/static-release.cmake) against glibc 2.31, stripped into
// prebuilds/linux-x64-gnu/zephyxdb_client.node, then checked: no shared library outside the C
// runtime, no export beyond the Node-API entry points, no glibc symbol newer than 2.31, and it
// loads under every Node at hand. Fails on any of them. Also copies the Node-API headers into
// napi-include/, for source builds of the packed package.
//
// Needs Debian 12 with scripts/setup.sh's packages and network access to a Debian mirror the
// first time (scripts/release/deps.sh caches under /var/tmp). `npm pack` runs it (prepack).
'use strict';
const { execFileSync, spawnSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { checkBinary } = require('./release/check-binary');
const { findNapiInclude } = require('./napi-headers');

const root = path.join(__dirname, '..');
const buildDir = path.join(root, 'build-release');
const outDir = path.join(root, 'prebuilds', 'linux-x64-gnu');
const out = path.join(outDir, 'zephyxdb_client.node');
const cores = os.availableParallelism ? os.availableParallelism() : os.cpus().length;
const jobs = String(Math.max(1, Number(process.env.ZX_BUILD_JOBS) || cores));

function die(message) {
  console.error(`prebuild: ${message}`);
  process.exit(1);
}
const run = (cmd, args, opts = {}) => execFileSync(cmd, args, { cwd: root, stdio: 'inherit', ...opts });

// npm runs a script named "prebuild" before "build" as its pre-hook: `npm run build` (the
// development build) must not start the release build. npm gives a hook and a direct run the
// same environment, so the npm command line above this process tells them apart.
function npmScriptName() {
  let pid = process.ppid;
  for (let depth = 0; depth < 5 && pid > 1; depth++) {
    try {
      // npm sets its process title to its command line ("npm run build").
      const args = fs.readFileSync(`/proc/${pid}/cmdline`, 'utf8').split(/[\0\s]+/).filter(Boolean);
      const at = args.findIndex((a) => a === 'run' || a === 'run-script' || a === 'rum' || a === 'urn');
      if (at >= 0 && args.some((a) => /npm(-cli\.js)?$/.test(a))) return args.slice(at + 1).find((a) => !a.startsWith('-'));
      pid = Number(fs.readFileSync(`/proc/${pid}/stat`, 'utf8').replace(/^.*\) /s, '').split(' ')[1]);
    } catch {
      return undefined;
    }
  }
  return undefined;
}
if (process.env.npm_lifecycle_event === 'prebuild' && npmScriptName() === 'build') process.exit(0);

if (process.platform !== 'linux' || process.arch !== 'x64') {
  die(`this machine builds linux-x64-gnu only (this is ${process.platform}-${process.arch}); ` +
    'CONTRIBUTING.md lists what the other platforms of a release need');
}
const started = process.hrtime.bigint();

// 1. The glibc 2.31 link root and the libraries built from Debian source packages.
let deps;
try {
  deps = execFileSync('bash', [path.join(__dirname, 'release', 'deps.sh')], {
    cwd: root, encoding: 'utf8', stdio: ['ignore', 'pipe', 'inherit'], env: { ...process.env, ZX_BUILD_JOBS: jobs },
  });
} catch {
  die('preparing the static libraries failed (see above)');
}
const vars = Object.fromEntries(deps.split('\n').filter((l) => /^ZX_\w+=/.test(l)).map((l) => l.split(/=(.*)/s).slice(0, 2)));
for (const k of ['ZX_SYSROOT', 'ZX_CURL_PREFIX', 'ZX_ABSL_PREFIX', 'ZX_RE2_PREFIX']) if (!vars[k]) die(`scripts/release/deps.sh did not give ${k}`);

// 2. A clean tree, the add-on only.
const napiInclude = findNapiInclude(root);
if (!napiInclude) die('node_api.h not found: run `npm install` first');
fs.rmSync(buildDir, { recursive: true, force: true });
try {
  run('cmake', ['-S', root, '-B', buildDir, '-DCMAKE_BUILD_TYPE=Release', '-DZX_STATIC_RELEASE=ON', '-DZX_BUILD_TESTS=OFF',
    `-DNAPI_INCLUDE=${napiInclude}`, ...Object.entries(vars).map(([k, v]) => `-D${k}=${v}`)], { stdio: ['ignore', 'ignore', 'inherit'] });
  run('cmake', ['--build', buildDir, '-j', jobs, '--target', 'zephyxdb_client'], { stdio: ['ignore', 'ignore', 'inherit'] });
} catch {
  die(`the release build failed (rerun: cmake --build ${path.relative(root, buildDir)} --target zephyxdb_client)`);
}
const built = path.join(buildDir, 'Release', 'zephyxdb_client.node');
fs.mkdirSync(outDir, { recursive: true });
run('strip', ['--strip-all', '-o', out, built]);
const seconds = Number(process.hrtime.bigint() - started) / 1e9;

// 3. The checks.
const problems = checkBinary(out);
const nodes = [process.execPath, ...[22, 24, 26].map((v) => path.join(root, 'node_modules', `node${v}`, 'bin', 'node'))]
  .filter((n, i, all) => fs.existsSync(n) && all.indexOf(n) === i);
const probe = `const m = require(${JSON.stringify(out)}); if (typeof m.ZephyxDbClient !== 'function') throw new Error('no ZephyxDbClient');`;
for (const node of nodes) {
  const r = spawnSync(node, ['-e', probe], { encoding: 'utf8', timeout: 60000 });
  if (r.status !== 0) problems.push(`does not load under ${node}: ${(r.stderr || r.error || '').toString().trim().split('\n').slice(-3).join(' ')}`);
}
if (problems.length) {
  for (const p of problems) console.error(`prebuild: ${path.relative(root, out)} ${p}`);
  fs.rmSync(out, { force: true });
  die('the release add-on fails its checks');
}

// 4. The Node-API headers, for source builds of the packed package.
const vendored = path.join(root, 'napi-include');
if (path.resolve(napiInclude) !== vendored) {
  fs.rmSync(vendored, { recursive: true, force: true });
  fs.mkdirSync(vendored);
  for (const f of fs.readdirSync(napiInclude).filter((n) => n.endsWith('.h'))) fs.copyFileSync(path.join(napiInclude, f), path.join(vendored, f));
}

const size = fs.statSync(out).size;
console.log(`prebuild: ${path.relative(root, out)}: ${(size / 1048576).toFixed(1)} MiB stripped, built in ${seconds.toFixed(0)} s ` +
  `with ${jobs} jobs; needs glibc 2.31+ only; loads under ${nodes.map((n) => spawnSync(n, ['--version'], { encoding: 'utf8' }).stdout.trim()).join(', ')}`);
