'use strict';
// Checks a release add-on for linux-x64-gnu: it depends on no shared library outside the C
// runtime, exports only the Node-API module entry points, needs no glibc symbol newer than
// 2.31 (Debian 11), no libstdc++ of the system, and no symbol left unresolved beyond Node-API.
// Returns a list of problems (empty when the binary is fine).
const { execFileSync } = require('node:child_process');

const ALLOWED_LIBRARIES = new Set([
  'libc.so.6', 'libm.so.6', 'libpthread.so.0', 'libdl.so.2', 'librt.so.1', 'libgcc_s.so.1', 'ld-linux-x86-64.so.2',
]);
const ENTRY_POINTS = new Set(['napi_register_module_v1', 'node_api_module_get_api_version_v1']);
const MAX_GLIBC = [2, 31];

const run = (cmd, args) => execFileSync(cmd, args, { encoding: 'utf8', maxBuffer: 64 << 20 });
const newer = (v, max) => {
  const p = v.split('.').map(Number);
  for (let i = 0; i < max.length; i++) if ((p[i] || 0) !== max[i]) return (p[i] || 0) > max[i];
  return false;
};

function checkBinary(file) {
  const problems = [];
  const dynamic = run('readelf', ['-d', '-W', file]);
  for (const [, lib] of dynamic.matchAll(/\(NEEDED\)\s+Shared library: \[([^\]]+)\]/g)) {
    if (!ALLOWED_LIBRARIES.has(lib)) problems.push(`depends on the shared library ${lib}`);
  }
  for (const [, kind, value] of dynamic.matchAll(/\((RPATH|RUNPATH)\)\s+Library (?:rpath|runpath): \[([^\]]+)\]/g)) {
    if (value.split(':').some((p) => !p.startsWith('$ORIGIN'))) problems.push(`has ${kind} ${value} outside $ORIGIN`);
  }
  if (/\(TEXTREL\)/.test(dynamic)) problems.push('has text relocations');

  // objdump -T: address, flags, section, [alignment,] version, name.
  for (const line of run('objdump', ['-T', '-w', file]).split('\n')) {
    const m = /^[0-9a-f]{16} (.{7}) (\S+)\s+[0-9a-f]+\s+(?:(\(?[A-Za-z_]+[\w.]*\)?)\s+)?(\S+)$/.exec(line);
    if (!m) continue;
    const [, flags, section, version = '', name] = m;
    const ver = version.replace(/[()]/g, '');
    const weak = flags.includes('w');
    if (section === '*UND*') {
      const g = /^GLIBC_([\d.]+)$/.exec(ver);
      if (g && newer(g[1], MAX_GLIBC)) problems.push(`needs ${name}@${ver}, newer than glibc ${MAX_GLIBC.join('.')}`);
      if (/^(GLIBCXX|CXXABI)_/.test(ver)) problems.push(`needs the system's C++ runtime (${name}@${ver})`);
      if (!ver && !weak && !/^(napi_|node_api_)/.test(name) && ver !== 'Base') problems.push(`leaves ${name} unresolved`);
      if (ver === 'Base' && !weak && !/^(napi_|node_api_)/.test(name)) problems.push(`leaves ${name} unresolved`);
    } else if (section !== '*ABS*' && !ENTRY_POINTS.has(name) && !/^(GLIBC|GCC)_/.test(name)) {
      problems.push(`exports ${name}`);
    }
  }
  return problems;
}

module.exports = { checkBinary, ALLOWED_LIBRARIES, ENTRY_POINTS, MAX_GLIBC };

if (require.main === module) {
  const problems = checkBinary(process.argv[2]);
  for (const p of problems) console.error(`${process.argv[2]}: ${p}`);
  process.exit(problems.length ? 1 : 0);
}
