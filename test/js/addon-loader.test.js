'use strict';
// The loader's account of load failures, the package's metadata, and the release binary
// check against the development build (which links the system's libraries).
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { explain, platformKey, libc } = require('../../lib/addon');
const { ZephyxDbError } = require('../../lib/errors');

const root = path.join(__dirname, '..', '..');

test('load failures name their cause and fix', () => {
  const cases = [
    ['libgrpc++.so.1.51: cannot open shared object file: No such file or directory', 'ERR_ZEPHYXDB_ADDON_LIBRARY', /needs the shared library libgrpc\+\+\.so\.1\.51.*--build-from-source/],
    ["/lib/x86_64-linux-gnu/libc.so.6: version `GLIBC_2.34' not found (required by /x/zephyxdb_client.node)", 'ERR_ZEPHYXDB_ADDON_LIBC', /needs GLIBC 2\.34 or newer; this system has glibc /],
    ["/lib/x86_64-linux-gnu/libstdc++.so.6: version `GLIBCXX_3.4.30' not found", 'ERR_ZEPHYXDB_ADDON_LIBRARY', /newer C\+\+ runtime \(GLIBCXX_3\.4\.30\)/],
    ['/x/zephyxdb_client.node: undefined symbol: node_api_create_buffer_from_arraybuffer', 'ERR_ZEPHYXDB_NAPI_VERSION', /lacks Node-API functions.*18\.17, 20\.3 or newer/],
    ['/x/zephyxdb_client.node: wrong ELF class: ELFCLASS32', 'ERR_ZEPHYXDB_ADDON_PLATFORM', /built for another platform than this/],
    ['something else entirely', 'ERR_ZEPHYXDB_ADDON_LOAD', /does not load: something else entirely/],
  ];
  for (const [text, code, message] of cases) {
    const cause = new Error(text);
    const err = explain('/x/zephyxdb_client.node', cause);
    assert.equal(err.code, code, text);
    assert.match(err.message, message, text);
    assert.match(err.message, /^zephyxdb-client: /);
    assert.equal(err.cause.message, text);
    assert.ok(err instanceof ZephyxDbError && err.cause instanceof ZephyxDbError);
  }
});

test("a file that is not this platform's shared object: the real loader's failure, explained", (t) => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'zx-loader-'));
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  const file = path.join(dir, 'zephyxdb_client.node');
  // A PE header, as a Windows build begins.
  fs.writeFileSync(file, Buffer.concat([Buffer.from('MZ\x90\x00'), Buffer.alloc(4096)]));
  let raw;
  try {
    require(file);
  } catch (e) {
    raw = e;
  }
  assert.ok(raw);
  const err = explain(file, raw);
  assert.equal(err.code, 'ERR_ZEPHYXDB_ADDON_PLATFORM');
});

test('platform key and package metadata', () => {
  assert.equal(platformKey(), `${process.platform}-${process.arch}${process.platform === 'linux' ? `-${libc()}` : ''}`);
  const pkg = require('zephyxdb-client/package.json');
  assert.equal(pkg.name, 'zephyxdb-client');
  assert.equal(pkg.license, 'Apache-2.0');
  assert.ok(fs.readFileSync(path.join(root, 'LICENSE'), 'utf8').includes('Apache License'));
  assert.ok(pkg.repository && pkg.repository.url);
  assert.ok(pkg.os.includes(process.platform) && pkg.cpu.includes(process.arch));
  for (const f of ['scripts/build.js', 'scripts/install.js', 'scripts/napi-headers.js', 'CMakeLists.txt', 'cmake/', 'src/', 'prebuilds/']) {
    assert.ok(pkg.files.includes(f), f);
  }
});

test('the release check refuses the development build: system libraries and extra exports', { skip: process.platform !== 'linux' }, () => {
  const { checkBinary } = require('../../scripts/release/check-binary');
  const problems = checkBinary(path.join(root, 'build', 'Release', 'zephyxdb_client.node'));
  assert.ok(problems.some((p) => /^depends on the shared library libgrpc\+\+\.so/.test(p)), problems.join('\n'));
  assert.ok(problems.some((p) => /^needs the system's C\+\+ runtime/.test(p)), problems.join('\n'));
  assert.ok(!problems.some((p) => /exports napi_register_module_v1/.test(p)));
});
