'use strict';
// Finds and loads the native add-on for the running platform:
//   1. build/Release/zephyxdb_client.node: a build from source (a checkout, or
//      `npm rebuild zephyxdb-client --build-from-source`);
//   2. prebuilds/<platform>-<arch>[-<libc>]/zephyxdb_client.node: the prebuilt binary the
//      package ships (linux-x64-gnu; the folder names fit other platforms' builds).
// A failure names its cause and its fix instead of the dynamic loader's text.

const fs = require('node:fs');
const path = require('node:path');
const { ZephyxDbError } = require('./errors');

const NAPI_VERSION = 9;
const root = path.join(__dirname, '..');
const FILE = 'zephyxdb_client.node';

// What a build from source needs, on Debian and Ubuntu.
const BUILD_PACKAGES =
  'build-essential cmake pkg-config libgrpc++-dev libcurl4-openssl-dev libdeflate-dev libflatbuffers-dev ' +
  'flatbuffers-compiler liblz4-dev libzstd-dev ca-certificates';
const BUILD_HINT =
  `build it from source: install the build tools and libraries (Debian 12: apt-get install ${BUILD_PACKAGES}), ` +
  'then run `npm rebuild zephyxdb-client --build-from-source`';

// linux: the C library ("gnu" for glibc, "musl"), as the npm `libc` field names it.
let libcName;
function libc() {
  if (process.platform !== 'linux') return null;
  if (libcName === undefined) {
    const report = process.report;
    const excluded = report && report.excludeNetwork;
    if (report) report.excludeNetwork = true; // only the header is wanted
    const header = report && report.getReport().header;
    if (report) report.excludeNetwork = excluded;
    libcName = header && header.glibcVersionRuntime ? 'gnu' : 'musl';
  }
  return libcName;
}

function platformKey() {
  const c = libc();
  return `${process.platform}-${process.arch}${c ? `-${c}` : ''}`;
}

function prebuiltPlatforms() {
  try {
    return fs.readdirSync(path.join(root, 'prebuilds')).filter((d) => fs.existsSync(path.join(root, 'prebuilds', d, FILE)));
  } catch {
    return [];
  }
}

function candidates() {
  return [path.join(root, 'build', 'Release', FILE), path.join(root, 'prebuilds', platformKey(), FILE)];
}

function fail(code, message, cause) {
  const err = new ZephyxDbError(`zephyxdb-client: ${message}`);
  err.code = code;
  // The dynamic loader's own text, as a ZephyxDbError like every cause the module gives.
  if (cause) err.cause = new ZephyxDbError(String(cause.message || cause), { code: cause.code });
  return err;
}

// The dynamic loader's message, told in terms of what to do.
function explain(file, err) {
  const text = String((err && err.message) || err);
  let m;
  if ((m = /([^\s:]+\.so[.\d]*): cannot open shared object file/.exec(text))) {
    return fail('ERR_ZEPHYXDB_ADDON_LIBRARY',
      `the native add-on (${file}) needs the shared library ${m[1]}, which this system lacks. ` +
        `Install the package that provides it, or ${BUILD_HINT}.`, err);
  }
  if ((m = /version `(GLIBC_[\d.]+)' not found/.exec(text))) {
    const runtime = process.report && process.report.getReport().header.glibcVersionRuntime;
    return fail('ERR_ZEPHYXDB_ADDON_LIBC',
      `the native add-on (${file}) needs ${m[1].replace('_', ' ')} or newer; this system has glibc ${runtime || 'unknown'}. ` +
        `Use a newer system (Debian 11, Ubuntu 20.04 or later), or ${BUILD_HINT}.`, err);
  }
  if ((m = /version `((?:GLIBCXX|CXXABI|GCC)_[\d.]+)' not found/.exec(text))) {
    return fail('ERR_ZEPHYXDB_ADDON_LIBRARY',
      `the native add-on (${file}) needs a newer C++ runtime (${m[1]}) than this system's. ` +
        `Update libstdc++ and libgcc, or ${BUILD_HINT}.`, err);
  }
  if (/undefined symbol: (napi_|node_api_)/.test(text)) {
    return fail('ERR_ZEPHYXDB_NAPI_VERSION',
      `this Node.js ${process.version} lacks Node-API functions the add-on uses: use Node.js 18.17, 20.3 or newer.`, err);
  }
  if (/invalid ELF header|wrong ELF class|ELF file|not a valid Win32|mach-o|incompatible architecture|Exec format error/i.test(text)) {
    return fail('ERR_ZEPHYXDB_ADDON_PLATFORM',
      `the native add-on (${file}) was built for another platform than this ${platformKey()}: ` +
        `reinstall the package on this machine, or ${BUILD_HINT}.`, err);
  }
  return fail('ERR_ZEPHYXDB_ADDON_LOAD', `the native add-on (${file}) does not load: ${text}`, err);
}

function loadAddon() {
  const napi = Number(process.versions.napi || 0);
  if (napi < NAPI_VERSION) {
    throw fail('ERR_ZEPHYXDB_NAPI_VERSION',
      `needs Node-API version ${NAPI_VERSION} (Node.js 18.17, 20.3 or newer); this Node.js ${process.version} has Node-API ${napi}.`);
  }
  // The source build first: then the C library need not be asked (a process report).
  const built = path.join(root, 'build', 'Release', FILE);
  const file = fs.existsSync(built) ? built : candidates().slice(1).find((f) => fs.existsSync(f));
  if (!file) {
    const have = prebuiltPlatforms();
    throw fail('ERR_ZEPHYXDB_ADDON_MISSING',
      `no native add-on for ${platformKey()}: the package has prebuilt binaries for ` +
        `${have.length ? have.join(', ') : 'no platform'}; ${BUILD_HINT}.`);
  }
  try {
    return require(file);
  } catch (err) {
    throw explain(file, err);
  }
}

module.exports = { loadAddon, explain, platformKey, libc, candidates, prebuiltPlatforms, BUILD_PACKAGES, BUILD_HINT };
