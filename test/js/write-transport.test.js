'use strict';
// How the outcome of a write reaches its promise: the status table, rejected writes with their
// status and body, transport failures with their cause (a port that speaks HTTP/2 only among
// them), headers that cannot be sent, many writes at once, connection reuse, and clients that
// are dropped while writes are in flight.
const test = require('node:test');
const assert = require('node:assert/strict');
const v8 = require('node:v8');
const vm = require('node:vm');
const { ZephyxDbClient } = require('../..');
const { startServer, startFlightServer } = require('../fixtures/harness.js');

v8.setFlagsFromString('--expose-gc');
const gc = vm.runInNewContext('gc');

let server;
test.before(async () => {
  server = await startServer();
});
test.after(() => server.close());

async function rejection(promise) {
  try {
    await promise;
  } catch (err) {
    return err;
  }
  assert.fail('expected the write to reject');
}

test('status table: 200 and 204 resolve, 401 Unauthorized, every other status Unknown', async () => {
  const client = new ZephyxDbClient(server.host, 't');
  const cases = [
    [200, null],
    [204, null],
    [401, 'Unauthorized'],
    [201, 'Unknown'],
    [202, 'Unknown'],
    [301, 'Unknown'],
    [400, 'Unknown'],
    [403, 'Unknown'],
    [404, 'Unknown'],
    [500, 'Unknown'],
    [503, 'Unknown'],
  ];
  await server.queueResponses(cases.map(([status]) => ({ status, body: status === 204 ? '' : `status ${status}` })));
  for (const [status, message] of cases) {
    const p = client.write(['m f=1'], 'db');
    assert.ok(p instanceof Promise);
    if (message === null) {
      assert.equal(await p, undefined, `status ${status}`);
      continue;
    }
    const err = await rejection(p);
    assert.ok(err instanceof Error);
    assert.equal(err.code, 'GenericFailure', `status ${status}`);
    assert.equal(err.message, message, `status ${status}`);
    assert.equal(err.status, status);
    assert.equal(err.body, `status ${status}`);
  }
});

test('a rejected write carries the server body: gzip decoded, capped at 64 KiB', async () => {
  const client = new ZephyxDbClient(server.host);
  await server.queueResponses([
    { status: 400, body: 'line 1: invalid field', gzip: true },
    { status: 400, body: 'x' + 'é'.repeat(40000) + 'tail' },
    { status: 204 },
  ]);
  const gz = await rejection(client.write(['bad'], 'db'));
  assert.equal(gz.message, 'Unknown');
  assert.equal(gz.body, 'line 1: invalid field');
  const long = await rejection(client.write(['bad'], 'db'));
  assert.ok(Buffer.byteLength(long.body) <= 65536, `body of ${Buffer.byteLength(long.body)} bytes`);
  assert.ok(long.body.startsWith('xéé'));
  assert.ok(!long.body.includes('\uFFFD'), 'cut at a character boundary');
  assert.ok(!long.body.includes('tail'));
  // The request ended at the cap: its connection is not reused, the next write opens another.
  await client.write(['ok'], 'db');
  const { http } = await server.records();
  const [, capped, next] = http.slice(-3);
  assert.notEqual(capped.connection, next.connection);
});

test('transport failures reject with Cancelled, an empty message and a cause', async () => {
  // The constructor needs a reachable server: this one breaks a connection, then goes away.
  const doomed = await startServer();
  const client = new ZephyxDbClient(doomed.host);
  await doomed.setResponse({ status: 204, destroy: true });
  const broken = await rejection(client.write(['m f=1'], 'db'));
  assert.equal(broken.code, 'Cancelled');
  assert.equal(broken.message, '');
  assert.ok(broken.cause instanceof Error, 'a cause');
  assert.equal(broken.cause.code, 'GenericFailure');
  assert.ok(broken.cause.message.length > 0);
  assert.equal(broken.status, undefined);

  await doomed.close();
  const refused = await rejection(client.write(['m f=1'], 'db'));
  assert.equal(refused.code, 'Cancelled');
  assert.equal(refused.message, '');
  assert.match(refused.cause.message, /^Couldn't connect to server/);
});

test('a port that answers in another protocol fails writes with Cancelled and a cause that says so', async () => {
  // A gRPC server (HTTP/2 only) answers an HTTP/1.1 request with its SETTINGS frame.
  const flight = await startFlightServer();
  try {
    const client = new ZephyxDbClient(flight.host);
    for (let i = 0; i < 3; i++) {
      const err = await rejection(client.write(['m f=1'], 'db'));
      assert.equal(err.code, 'Cancelled');
      assert.equal(err.message, '');
      assert.equal(err.status, undefined);
      assert.match(err.cause.message, /^The response is not HTTP\/1\.x: it does not begin with a status line/);
    }
  } finally {
    await flight.close();
  }
});

test('header names and values that cannot be sent reject with InvalidArg and send nothing', async () => {
  const client = new ZephyxDbClient(server.host);
  await server.clearRecords();
  const bad = [
    { 'x-trace': 'a\r\nx-injected: 1' },
    { 'x-trace': 'a\nb' },
    { 'x-trace': 'a\rb' },
    { 'x-trace': 'a\u0000b' },
    { 'x-trace': 'a\u0007' },
    { 'x trace': '1' },
    { 'x:trace': '1' },
    { '': '1' },
    { 'x-ok': '1', 'content-type': 'text/plain\r\n\r\nm f=2' },
  ];
  for (const headers of bad) {
    const err = await rejection(client.write(['m f=1'], 'db', { gzip: true, headers }));
    assert.equal(err.code, 'InvalidArg', JSON.stringify(headers));
    assert.ok(!err.message.includes('injected'), 'the value is not echoed');
  }
  assert.equal((await server.records()).http.length, 0);
  // The client is still usable afterwards.
  await client.write(['m f=1'], 'db', { gzip: true, headers: { 'x-trace': 'tab\tok' } });
  assert.equal((await server.records()).http[0].headers['x-trace'], 'tab\tok');
});

test('tokens that cannot be a header value make the constructor throw InvalidArg without connecting', async () => {
  const before = (await server.records()).grpcConnections;
  for (const token of ['a\r\nx-injected: 1', 'a\nb', 'a\rb', 'a\u0000', 'a\u001b[0m']) {
    assert.throws(() => new ZephyxDbClient(server.host, token), (err) => err.code === 'InvalidArg', JSON.stringify(token));
  }
  assert.equal((await server.records()).grpcConnections, before);
});

test('1,000 concurrent writes on one client each settle exactly once', async () => {
  const client = new ZephyxDbClient(server.host);
  await server.clearRecords();
  const connectionsBefore = (await server.records()).httpConnections;
  await server.setResponse({ status: 400, body: 'rejected' }, '/api/v2/write');
  const settled = new Array(1000).fill(0);
  const promises = [];
  for (let i = 0; i < 1000; i++) {
    // Every tenth write goes to the endpoint that the server rejects.
    const options = i % 10 === 0 ? { gzip: false } : undefined;
    promises.push(
      client.write([`m i=${i}i`], 'db', options).then(
        () => {
          settled[i]++;
          return 'ok';
        },
        (err) => {
          settled[i]++;
          return err.message;
        },
      ),
    );
  }
  const results = await Promise.all(promises);
  await server.setResponse({ status: 204 }, '/api/v2/write');
  assert.deepEqual(settled, new Array(1000).fill(1));
  assert.equal(results.filter((r) => r === 'Unknown').length, 100);
  assert.equal(results.filter((r) => r === 'ok').length, 900);
  const { http, httpConnections } = await server.records();
  assert.equal(http.length, 1000);
  assert.deepEqual(new Set(http.map((r) => r.body)).size, 1000);
  const opened = httpConnections - connectionsBefore;
  assert.ok(opened <= 32, `${opened} connections: the pool is bounded`);
});

test('sequential writes reuse one connection; clients never share one', async () => {
  await server.clearRecords();
  const a = new ZephyxDbClient(server.host, 'a');
  const b = new ZephyxDbClient(server.host, 'b');
  for (let i = 0; i < 10; i++) {
    await a.write(['a f=1'], 'db');
    await b.write(['b f=1'], 'db');
  }
  const { http } = await server.records();
  const byToken = (t) => new Set(http.filter((r) => r.headers.authorization === t).map((r) => r.connection));
  assert.equal(byToken('Token a').size, 1);
  assert.equal(byToken('Token b').size, 1);
  assert.notDeepEqual([...byToken('Token a')], [...byToken('Token b')]);
});

test('a client dropped while its writes are in flight still settles them', async () => {
  await server.clearRecords();
  await server.hold(true);
  let promises = (() => {
    const client = new ZephyxDbClient(server.host);
    return [client.write(['a f=1'], 'db'), client.write(['b f=1'], 'db'), client.write(['c f=1'], 'db')];
  })();
  // Wait until the server holds all three requests, then collect garbage while they wait.
  while ((await server.heldCount()) < 3) await new Promise((r) => setTimeout(r, 10));
  for (let i = 0; i < 3; i++) {
    gc();
    await new Promise((r) => setImmediate(r));
  }
  await server.hold(false);
  assert.deepEqual(await Promise.all(promises), [undefined, undefined, undefined]);
  promises = null;
});

test('a promise is returned before any network activity and settles in a later turn', async () => {
  const client = new ZephyxDbClient(server.host);
  await server.hold(true);
  let settled = false;
  const p = client.write(['m f=1'], 'db').then(() => {
    settled = true;
  });
  assert.equal(settled, false);
  while ((await server.heldCount()) < 1) await new Promise((r) => setTimeout(r, 10));
  assert.equal(settled, false, 'not settled while the server holds the response');
  await server.hold(false);
  await p;
  assert.equal(settled, true);
  // A write that fails before it is sent still settles asynchronously.
  let failedSync = false;
  const bad = client.write(['m f=1'], 'db', { gzip: true, headers: { 'x-bad': '\n' } }).catch(() => {
    failedSync = true;
  });
  assert.equal(failedSync, false);
  await bad;
  assert.equal(failedSync, true);
});
