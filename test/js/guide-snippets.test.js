'use strict';
// Every JavaScript snippet of the usage guide (docs/guide.md) and of the README runs as written against the development
// server, and prints what its comments say (`console.log(x); // value` lines). A snippet fenced
// as ```js no-run (one that needs a real server, such as TLS) is only checked to parse.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const os = require('node:os');
const { execFile, execFileSync } = require('node:child_process');
const { spawnDevServer } = require('../../examples/dev-server/spawn.js');

const root = path.join(__dirname, '..', '..');
const guide = ['README.md', path.join('docs', 'guide.md')].map((f) => fs.readFileSync(path.join(root, f), 'utf8')).join('\n');
const fences = [...guide.matchAll(/```js([^\n]*)\n([\s\S]*?)```/g)].map((m) => ({ info: m[1].trim(), code: m[2] }));
const snippets = fences.filter((f) => f.info === '').map((f) => f.code);
const notRun = fences.filter((f) => f.info === 'no-run').map((f) => f.code);

// The output a snippet promises: the comment after a console.log on one line, or a comment line
// right after the statement that prints.
function promised(code) {
  const out = [];
  const lines = code.split('\n');
  for (let i = 0; i < lines.length; i++) {
    if (!/console\.log\(/.test(lines[i])) continue;
    const inline = /\);\s*\/\/ (.*)$/.exec(lines[i]);
    if (inline) out.push(inline[1].replace(/ \(.*\)$/, ''));
    else if (/^\s*\/\/ /.test(lines[i + 1] || '') && /\);\s*$/.test(lines[i])) out.push(lines[i + 1].replace(/^\s*\/\/ /, ''));
  }
  return out;
}

test('the usage guide has its snippets', () => {
  assert.ok(snippets.length >= 6, `found ${snippets.length}`);
  assert.deepEqual(fences.filter((f) => f.info !== '' && f.info !== 'no-run').map((f) => f.info), [], 'unknown js fence markers');
});

test('each usage-guide snippet that is not run parses as a module', (t) => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'zx-snippet-'));
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  for (const [i, code] of notRun.entries()) {
    const file = path.join(dir, `no-run-${i + 1}.mjs`);
    fs.writeFileSync(file, code);
    assert.doesNotThrow(() => execFileSync(process.execPath, ['--check', file], { stdio: 'pipe' }), `no-run snippet ${i + 1} does not parse`);
  }
});

test('each usage-guide snippet runs against the development server and prints what it says', async (t) => {
  const server = await spawnDevServer();
  t.after(() => server.close());
  const env = { ...process.env, ZEPHYX_HOST: server.url };
  delete env.ZEPHYX_TOKEN;
  for (const [i, code] of snippets.entries()) {
    const { err, stdout, stderr } = await new Promise((resolve) => {
      execFile(process.execPath, ['--input-type=module', '-e', code], { cwd: root, env, timeout: 60000 },
        (e, so, se) => resolve({ err: e, stdout: so, stderr: se }));
    });
    const head = code.split('\n').find((l) => l.startsWith('//') || l.startsWith('const ') && !l.includes('import')) || '';
    assert.ifError(err ? new Error(`snippet ${i + 1} (${head}) failed:\n${stderr}`) : null);
    // util.inspect breaks long objects over lines: compare with blanks collapsed.
    const flat = (text) => text.replace(/\s+/g, ' ');
    for (const expected of promised(code)) {
      assert.ok(flat(stdout).includes(flat(expected)), `snippet ${i + 1}: output lacks ${JSON.stringify(expected)}\n${stdout}`);
    }
  }
});
