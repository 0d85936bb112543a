'use strict';
// What the write options do on the wire: gzip from the threshold on, default tags added to the
// lines that lack them, points beside strings, and a write's own timeout and signal.
const test = require('node:test');
const assert = require('node:assert/strict');
const zlib = require('node:zlib');
const { setTimeout: delay } = require('node:timers/promises');
const { ZephyxDbClient, Point, PointValues } = require('../..');
const { startServer } = require('../fixtures/harness.js');

let server;
let client;
test.before(async () => {
  server = await startServer();
  client = new ZephyxDbClient(server.host, 't');
});
test.after(() => server.close());

async function lastRequest() {
  const { http } = await server.records();
  return http[http.length - 1];
}

async function rejection(promise) {
  try {
    await promise;
  } catch (err) {
    return err;
  }
  assert.fail('expected the write to reject');
}

// Until the server holds `n` responses (a gate the server opens, polled).
async function heldResponses(n) {
  while ((await server.heldCount()) < n) await delay(5);
}

test('gzip: bodies from the threshold on go out compressed and decompress to the lines; smaller ones plain', async () => {
  const line = (i) => `cpu,host=server${i % 16} usage=${i}.5,idle=${i}i ${1700000000000000000 + i}`;
  const exactly = (size) => {
    const base = 'm f=1 1';
    return ['m,pad=' + 'x'.repeat(size - base.length - 5) + ' f=1 1'];
  };
  assert.equal(Buffer.byteLength(exactly(1000)[0]), 1000);
  const cases = [
    ['no options: default threshold, at 1,000 bytes', exactly(1000), undefined, true],
    ['no options: 999 bytes stay plain', exactly(999), undefined, false],
    ['gzip: true, many lines', Array.from({ length: 2000 }, (_, i) => line(i)), { gzip: true, noSync: true }, true],
    ['gzip: false never compresses', Array.from({ length: 2000 }, (_, i) => line(i)), { gzip: false }, false],
    ['a threshold of its own', ['m f=1'], { gzip: true, gzipThreshold: 5 }, true],
    ['threshold 0 compresses even an empty body', [], { gzip: true, gzipThreshold: 0 }, true],
    ['a caller content-encoding leaves the body alone', exactly(2000), { gzip: true, headers: { 'content-encoding': 'identity' } }, false],
  ];
  for (const [name, lines, options, compressed] of cases) {
    await client.write(lines, 'db', options);
    const r = await lastRequest();
    assert.equal(r.body, lines.join('\n'), name);
    assert.equal(r.gzipError, null, name);
    if (compressed) {
      assert.equal(r.headers['content-encoding'], 'gzip', name);
      assert.ok(r.wireLength !== r.bodyLength || lines.length === 0, name);
    } else {
      assert.notEqual(r.headers['content-encoding'], 'gzip', name);
      assert.equal(r.wireLength, r.bodyLength, name);
    }
  }
  // The batch of the benchmark compresses well.
  const big = Array.from({ length: 5000 }, (_, i) => line(i));
  await client.write(big, 'db');
  const r = await lastRequest();
  assert.ok(r.wireLength * 4 < r.bodyLength, `${r.wireLength} of ${r.bodyLength} bytes`);
  assert.deepEqual(zlib.gunzipSync(zlib.gzipSync(r.body)).toString(), big.join('\n'));
});

test('defaultTags: added after the measurement to every line that lacks them, never overriding', async () => {
  const defaultTags = { region: 'us', dc: 'a b', 'k,ey': 'v=1' };
  const cases = [
    ['m f=1 1', 'm,region=us,dc=a\\ b,k\\,ey=v\\=1 f=1 1'],
    ['m,region=eu f=1', 'm,dc=a\\ b,k\\,ey=v\\=1,region=eu f=1'],
    ['m,host=h,dc=x f=1', 'm,region=us,k\\,ey=v\\=1,host=h,dc=x f=1'],
    ['m,k\\,ey=mine,region=eu,dc=d f="x"', 'm,k\\,ey=mine,region=eu,dc=d f="x"'],
    ['cpu\\ load,host=a f="say \\"hi\\"\nstill the same line" 5', 'cpu\\ load,region=us,dc=a\\ b,k\\,ey=v\\=1,host=a f="say \\"hi\\"\nstill the same line" 5'],
    // Left for the server: comments, blank lines, lines whose tags or fields cannot be read.
    ['# a comment', '# a comment'],
    ['', ''],
    ['no-fields', 'no-fields'],
    ['m,broken f=1', 'm,broken f=1'],
    [' m f=1', ' m f=1'],
  ];
  const lines = cases.map(([given]) => given);
  await client.write(lines, 'db', { gzip: false, defaultTags });
  assert.equal((await lastRequest()).body, cases.map(([, sent]) => sent).join('\n'));

  // Several lines in one string, with gzip on as well.
  await client.write(['a f=1\nb,dc=z f=2\n', 'c f=3'], 'db', { gzip: true, gzipThreshold: 0, defaultTags: { dc: 'q' } });
  const r = await lastRequest();
  assert.equal(r.headers['content-encoding'], 'gzip');
  assert.equal(r.body, 'a,dc=q f=1\nb,dc=z f=2\n\nc,dc=q f=3');

  // Empty defaults (or only an empty name) change nothing.
  for (const tags of [{}, { '': 'x' }]) {
    await client.write(['m f=1', 'bad line'], 'db', { gzip: false, defaultTags: tags });
    assert.equal((await lastRequest()).body, 'm f=1\nbad line');
  }
});

test('default tags of a write match what toLineProtocol gives a point', async () => {
  const p = new Point('m');
  p.setTag('host', 'h');
  p.setTag('region', 'eu');
  p.setFloatField('f', 1.5);
  p.timestamp = 5;
  const defaultTags = { region: 'us', dc: 'a' };
  const plain = new Point('m');
  plain.setTag('host', 'h');
  plain.setTag('region', 'eu');
  plain.setFloatField('f', 1.5);
  plain.timestamp = 5;
  await client.write([plain.toLineProtocol()], 'db', { gzip: false, defaultTags });
  assert.equal((await lastRequest()).body, p.toLineProtocol(undefined, defaultTags));
});

test('points beside strings arrive as toLineProtocol renders them; points without fields are skipped', async () => {
  const p = new Point('cpu');
  p.setTag('host', 'a');
  p.setIntField('n', 3);
  p.timestamp = 1700000000;
  const empty = new Point('nothing');
  empty.setTag('t', '1');
  const clockless = new Point('c');
  clockless.setFloatField('x', 1);

  await client.write(['first f=1', p, empty, 'last f=2'], 'db');
  assert.equal((await lastRequest()).body, `first f=1\n${p.toLineProtocol()}\nlast f=2`);

  await client.write([p, 's f=1'], 'db', { gzip: false, precision: { type: 'V3', field0: 'second' }, defaultTags: { dc: 'x' } });
  assert.equal((await lastRequest()).body, `${p.toLineProtocol('s', { dc: 'x' })}\ns,dc=x f=1`);

  // Without a timestamp the point takes the clock in the write's precision.
  const before = Math.floor(Date.now() / 1000);
  await client.write([clockless], 'db', { gzip: false, precision: { type: 'V2', field0: 's' } });
  const seconds = Number((await lastRequest()).body.split(' ')[2]);
  assert.ok(seconds >= before && seconds <= Math.ceil(Date.now() / 1000), `${seconds}`);

  // A PointValues or another object is no line.
  assert.throws(() => client.write([new PointValues('m')], 'db'), { code: 'StringExpected' });
  assert.throws(() => client.write([p, {}], 'db'), { code: 'StringExpected' });
});

test('timeout: a write not done in time rejects Cancelled with a cause, and its connection is not reused', async () => {
  assert.throws(() => client.write(['m f=1'], 'db', { gzip: false, timeout: -1 }), { code: 'InvalidArg' });
  assert.throws(() => client.write(['m f=1'], 'db', { gzip: false, timeout: '5' }), { code: 'InvalidArg' });
  await server.hold(true);
  try {
    const slow = client.write(['slow f=1'], 'db', { gzip: false, timeout: 100 });
    const err = await rejection(slow);
    assert.equal(err.code, 'Cancelled');
    assert.equal(err.message, '');
    assert.match(err.cause.message, /timed out: it was not done within its timeout of 100 ms/);
  } finally {
    await server.hold(false);
    await server.release();
  }
  // A write still waiting for one of the client's 32 connections times out there too.
  await server.hold(true);
  try {
    const busy = Array.from({ length: 32 }, () => client.write(['busy f=1'], 'db', { gzip: false }));
    await heldResponses(32);
    const queued = await rejection(client.write(['queued f=1'], 'db', { gzip: false, timeout: 50 }));
    assert.equal(queued.code, 'Cancelled');
    assert.match(queued.cause.message, /within its timeout of 50 ms \(it was waiting for a connection\)/);
    await server.hold(false);
    await Promise.all(busy);
  } finally {
    await server.hold(false);
  }
  const before = await lastRequest();
  await client.write(['after f=1'], 'db', { gzip: false, timeout: 60_000 });
  const after = await lastRequest();
  assert.equal(after.body, 'after f=1');
  assert.notEqual(after.connection, before.connection);
});

test('signal: aborting rejects with its reason and ends the request; an aborted signal sends nothing', async () => {
  assert.throws(() => client.write(['m f=1'], 'db', { gzip: false, signal: {} }), { code: 'InvalidArg' });

  await server.clearRecords();
  const gone = AbortSignal.abort(new Error('not now'));
  await assert.rejects(client.write(['m f=1'], 'db', { gzip: false, signal: gone }), { message: 'not now' });
  // Argument failures still throw first.
  assert.throws(() => client.write(['m f=1'], 42, { gzip: false, signal: gone }), { code: 'StringExpected' });
  assert.equal((await server.records()).http.length, 0);

  await server.hold(true);
  let heldConnection;
  try {
    const controller = new AbortController();
    const pending = client.write(['held f=1'], 'db', { gzip: false, signal: controller.signal });
    await heldResponses(1);
    heldConnection = (await lastRequest()).connection;
    const reason = new Error('stop');
    controller.abort(reason);
    assert.equal(await rejection(pending), reason);
  } finally {
    await server.hold(false);
    await server.release();
  }
  // A signal that never aborts changes nothing; the aborted request's connection was closed.
  await client.write(['next f=1'], 'db', { gzip: false, signal: new AbortController().signal });
  const next = await lastRequest();
  assert.equal(next.body, 'next f=1');
  assert.notEqual(next.connection, heldConnection);
});

test('signal: a response that arrives while the abort is on its way never hands its connection back', async () => {
  // The abort rejects at once; the server then lets the held response go, which the I/O thread
  // may read before it has seen the abort. Many rounds, as the race is won only now and then.
  for (let round = 0; round < 100; round++) {
    await server.hold(true);
    const controller = new AbortController();
    const pending = client.write(['held f=1'], 'db', { gzip: false, signal: controller.signal });
    await heldResponses(1);
    const held = (await lastRequest()).connection;
    controller.abort(new Error('stop'));
    assert.equal((await rejection(pending)).message, 'stop');
    await server.hold(false);
    await server.release();
    await client.write(['next f=1'], 'db', { gzip: false });
    assert.notEqual((await lastRequest()).connection, held, `round ${round}`);
  }
});
