'use strict';
// Writes under hostile arguments: headers that would frame the request a second time, line
// arrays that claim far more elements than they hold, arguments beyond their size, hosts of
// other schemes.
const test = require('node:test');
const assert = require('node:assert/strict');
const { ZephyxDbClient } = require('../..');
const { startServer } = require('../fixtures/harness.js');

let server;
test.before(async () => {
  server = await startServer();
});
test.after(() => server.close());

test('content-length and transfer-encoding headers reject with InvalidArg before any request', async () => {
  const client = new ZephyxDbClient(server.host);
  await server.clearRecords();
  for (const name of ['content-length', 'Content-Length', 'CONTENT-LENGTH', 'transfer-encoding', 'Transfer-Encoding']) {
    await assert.rejects(client.write(['m f=1'], 'db', { gzip: false, headers: { [name]: '5' } }), (err) => {
      assert.equal(err.code, 'InvalidArg', name);
      assert.match(err.message, new RegExp(name));
      return true;
    });
  }
  assert.equal((await server.records()).http.length, 0);
  // Look-alike names are ordinary headers.
  await client.write(['m f=1'], 'db', { gzip: false, headers: { 'x-content-length': '5' } });
  const { http } = await server.records();
  assert.equal(http.length, 1);
  assert.equal(http[0].headers['x-content-length'], '5');
  assert.equal(http[0].body, 'm f=1');
});

test('a sparse lines array is checked as it is read, not sized by its length', () => {
  const client = new ZephyxDbClient(server.host);
  const rss = process.memoryUsage().rss;
  const first = [];
  first[0] = 'm f=1';
  first.length = 1e8;
  const last = [];
  last[1e8 - 1] = 'm f=1';
  for (const lines of [first, last]) {
    assert.throws(() => client.write(lines, 'db'), (err) => {
      assert.equal(err.code, 'StringExpected');
      assert.match(err.message, /Undefined/);
      return true;
    });
  }
  const grown = process.memoryUsage().rss - rss;
  assert.ok(grown < 256 * 1024 * 1024, `${Math.round(grown / 1048576)} MiB for a one-element array`);
});

test('every path of the lines reaches the wire unchanged', async () => {
  const client = new ZephyxDbClient(server.host);
  assert.deepEqual(Object.getOwnPropertyNames(ZephyxDbClient.prototype).filter((n) => n.startsWith('write')), ['write', 'writer']);
  const cases = [
    ['one line', ['m f=1']],
    ['lone surrogates and 4-byte characters', ['a\uD800b', '\uDC00', '😀'.repeat(50), 'é€']],
    ['more lines than one call takes', Array.from({ length: 9000 }, (_, i) => `m,t=é${i} f=${i}`)],
    ['a sparse array falls back to the native reader', Object.assign([], { 0: 'a', 2: 'c' })],
  ];
  for (const [name, lines] of cases) {
    if (lines.length === 3) {
      assert.throws(() => client.write(lines, 'db'), { code: 'StringExpected' }, name);
      continue;
    }
    await client.write(lines, 'db');
    const { http } = await server.records();
    assert.equal(http[http.length - 1].body, Buffer.from(lines.join('\n')).toString(), name);
  }
});

test('a database, org, header or token beyond 64 KiB is refused with InvalidArg before any request', async () => {
  const client = new ZephyxDbClient(server.host);
  await server.clearRecords();
  const big = 'x'.repeat(65537);
  const cases = [
    ['database', () => client.write(['m f=1'], big), /database name is too long/],
    ['org', () => client.write(['m f=1'], 'db', { gzip: false }, big), /org is too long/],
    ['header', () => client.write(['m f=1'], 'db', { gzip: false, headers: { 'x-big': big } }), /"x-big" is too long/],
  ];
  for (const [name, write, pattern] of cases) {
    await assert.rejects(write(), (err) => {
      assert.equal(err.code, 'InvalidArg', name);
      assert.match(err.message, name === 'header' ? /x-big/ : /65536/, name);
      assert.match(err.message, pattern, name);
      return true;
    });
  }
  assert.equal((await server.records()).http.length, 0);

  const before = (await server.records()).grpcConnections;
  assert.throws(() => new ZephyxDbClient(server.host, big), { code: 'InvalidArg', message: /token is too long/ });
  assert.equal((await server.records()).grpcConnections, before, 'no connection attempted');
});

test('the constructor takes only http:// and https:// hosts', async () => {
  const before = (await server.records()).grpcConnections;
  const port = server.port;
  for (const host of [`ftp://127.0.0.1:${port}`, `gopher://127.0.0.1:${port}`, `file://127.0.0.1:${port}`, `HTTPX://127.0.0.1:${port}`]) {
    assert.throws(() => new ZephyxDbClient(host), { code: 'InvalidArg', message: /is not supported; use an http:\/\/ or https:\/\/ address/ }, host);
  }
  assert.equal((await server.records()).grpcConnections, before);
  // The scheme's case does not matter.
  const upper = new ZephyxDbClient(`HTTP://127.0.0.1:${port}`);
  await upper.write(['m f=1'], 'db');
});
