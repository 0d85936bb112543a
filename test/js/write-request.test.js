'use strict';
// What a write puts on the wire: endpoint, parameter order and encoding, body and headers, as
// recorded by a real HTTP server in a child process.
const test = require('node:test');
const assert = require('node:assert/strict');
const { ZephyxDbClient } = require('../..');
const { startServer } = require('../fixtures/harness.js');

let server;
test.before(async () => {
  server = await startServer();
});
test.after(() => server.close());

async function lastRequest() {
  const { http } = await server.records();
  return http[http.length - 1];
}

test('endpoint, parameters and their order follow the options', async () => {
  const client = new ZephyxDbClient(server.host, 'tok');
  const cases = [
    [[], '/api/v3/write_lp?db=metrics&precision=nanosecond'],
    [[undefined, undefined], '/api/v3/write_lp?db=metrics&precision=nanosecond'],
    [[null, null], '/api/v3/write_lp?db=metrics&precision=nanosecond'],
    [[{ gzip: true }], '/api/v2/write?bucket=metrics&precision=nanosecond'],
    [[{ gzip: false, noSync: false }], '/api/v2/write?bucket=metrics&precision=nanosecond'],
    [[{ gzip: false, noSync: true, precision: { type: 'V3', field0: 'second' } }], '/api/v3/write_lp?db=metrics&precision=second'],
    [[{ gzip: false, precision: { type: 'V2', field0: 'ms' } }, 'org1'], '/api/v2/write?bucket=metrics&precision=ms&org=org1'],
    [[{ gzip: true, noSync: true, precision: { type: 'V2', field0: 'us' } }], '/api/v3/write_lp?db=metrics&precision=us'],
    [[{ gzip: true, precision: { type: 'V2', field0: 's' } }], '/api/v2/write?bucket=metrics&precision=s'],
    [[{ gzip: true, precision: { type: 'V2', field0: 'ns' } }], '/api/v2/write?bucket=metrics&precision=ns'],
    [[{ gzip: true, precision: { type: 'V3', field0: 'millisecond' } }], '/api/v2/write?bucket=metrics&precision=millisecond'],
    [[{ gzip: true, precision: { type: 'V3', field0: 'microsecond' } }], '/api/v2/write?bucket=metrics&precision=microsecond'],
    [[undefined, 'org1'], '/api/v3/write_lp?db=metrics&precision=nanosecond&org=org1'],
  ];
  for (const [rest, url] of cases) {
    assert.equal(await client.write(['m f=1'], 'metrics', ...rest), undefined);
    const r = await lastRequest();
    assert.equal(r.method, 'POST');
    assert.equal(r.url, url, JSON.stringify(rest));
  }
});

test('database and org are form-encoded', async () => {
  const client = new ZephyxDbClient(server.host);
  await client.write(['m f=1'], 'my db&x=1/ü', undefined, 'a+b c');
  assert.equal((await lastRequest()).url, '/api/v3/write_lp?db=my+db%26x%3D1%2F%C3%BC&precision=nanosecond&org=a%2Bb+c');
});

test('host text is used as given: a trailing slash doubles, a path prefix stays', async () => {
  for (const [suffix, path] of [['/', '//api/v3/write_lp'], ['/base', '/base/api/v3/write_lp']]) {
    const client = new ZephyxDbClient(server.host + suffix);
    await client.write(['m f=1'], 'db');
    assert.equal((await lastRequest()).url, `${path}?db=db&precision=nanosecond`);
  }
});

test('body: lines joined with line feeds, nothing added, nothing checked', async () => {
  const client = new ZephyxDbClient(server.host);
  const cases = [
    [['a', 'b'], 'a\nb'],
    [[], ''],
    [['only'], 'only'],
    [['', ''], '\n'],
    [['x\n', 'ü €'], 'x\n\nü €'],
  ];
  for (const [lines, body] of cases) {
    await client.write(lines, 'db');
    const r = await lastRequest();
    assert.equal(r.body, body, JSON.stringify(lines));
    assert.equal(r.headers['content-length'], String(Buffer.byteLength(body)));
  }
  const big = Array.from({ length: 20000 }, (_, i) => `cpu,host=h${i} usage=${i}i ${i}`);
  await client.write(big, 'db');
  const r = await lastRequest();
  assert.equal(r.body, big.join('\n'));
  assert.equal(r.headers.expect, undefined, 'no 100-continue round trip for large bodies');

  // Multi-byte characters at every offset and strings far longer than the lines before them
  // cross the ends of the buffer the body is read into.
  const chars = ['a', 'é', '€', '😀'];
  const mixed = [];
  for (let i = 0; i < 3000; i++) mixed.push(chars[i % 4].repeat(i % 97) + 'x'.repeat(i % 13));
  mixed.splice(10, 0, '😀'.repeat(300000), '');
  mixed.push('€'.repeat(1 << 20));
  await client.write(mixed, 'db');
  assert.equal((await lastRequest()).body, mixed.join('\n'));
});

test('default headers, no user agent, gzip accepted; extra headers add or replace by name', async () => {
  const withToken = new ZephyxDbClient(server.host, 's3cret');
  await withToken.write(['m f=1'], 'db');
  let r = await lastRequest();
  assert.equal(r.headers.authorization, 'Token s3cret');
  assert.equal(r.headers['content-type'], 'text/plain; charset=utf-8');
  assert.equal(r.headers['user-agent'], undefined);
  assert.match(r.headers['accept-encoding'], /\bgzip\b/);

  await withToken.write(['m f=1'], 'db', { gzip: false, headers: { 'x-trace': '1', 'Content-Type': 'application/json' } });
  r = await lastRequest();
  assert.equal(r.headers['x-trace'], '1');
  assert.equal(r.headers['content-type'], 'application/json');
  assert.equal(r.rawHeaders.filter((h) => h.toLowerCase() === 'content-type').length, 1, 'replaced, not repeated');

  await withToken.write(['m f=1'], 'db', { gzip: false, headers: { Authorization: 'Bearer other' } });
  r = await lastRequest();
  assert.equal(r.headers.authorization, 'Bearer other');
  assert.equal(r.rawHeaders.filter((h) => h.toLowerCase() === 'authorization').length, 1);
});

test('tokens: none, null, undefined and empty all send "Token "; two clients keep their own', async () => {
  for (const args of [[], [null], [undefined], ['']]) {
    const client = new ZephyxDbClient(server.host, ...args);
    await client.write(['m f=1'], 'db');
    const r = await lastRequest();
    // Node's parser trims the blank; the raw head shows what was sent.
    assert.ok(r.rawHead.includes('authorization: Token '), JSON.stringify([args, r.rawHead]));
  }
  const a = new ZephyxDbClient(server.host, 'token-a');
  const b = new ZephyxDbClient(server.host, 'token-b');
  await Promise.all([a.write(['a f=1'], 'db'), b.write(['b f=1'], 'db')]);
  const { http } = await server.records();
  const last = http.slice(-2);
  for (const r of last) assert.equal(r.headers.authorization, r.body.startsWith('a') ? 'Token token-a' : 'Token token-b');
});

test('argument failures throw before any request is made', async () => {
  const client = new ZephyxDbClient(server.host);
  await server.clearRecords();
  const bad = [
    [[['m f=1'], 'db', {}], /Missing field `gzip`/],
    [['m f=1', 'db'], null],
    [[['m f=1', 1], 'db'], null],
    [[['m f=1']], null],
    [[['m f=1'], 'db', undefined, 5], null],
  ];
  for (const [args, message] of bad) {
    assert.throws(() => client.write(...args), (err) => err instanceof Error && typeof err.code === 'string' && (!message || message.test(err.message)), JSON.stringify(args));
  }
  assert.equal((await server.records()).http.length, 0);
});
