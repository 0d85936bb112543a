'use strict';
// A query stream read as arrays of chunks (stream.batches()) against the Flight test server:
// the same chunks, order, failures, cancellation and backpressure as reading them one by one.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { startFlightServer, scenarioQuery: scenario, collect } = require('../fixtures/harness');
const { ZephyxDbClient, Serializer } = require('../..');

const SERIALIZERS = [Serializer.Unsafe, Serializer.Library, Serializer.Raw];
// Batches sent 5 ms apart, so that reads also wait: small ones that arrive together (the add-on
// hands them over built) and large ones that JavaScript builds from columns, across takes.
const MIXED = { generate: { columns: 'bench6', batchRows: [300, 5, 5, 290, 40, 1000] }, delayMs: 5 };
const MIXED_ROWS = 1640;
const LONG = { generate: { columns: 'bench6', batches: 1, batchRows: 10 }, repeat: 100000 };
// What one take of the add-on hands over at most, which the typings and the guide give.
const TAKE = Number(/kTakeChunks = (\d+);/.exec(fs.readFileSync(path.join(__dirname, '..', '..', 'src', 'query', 'query_processor.h'), 'utf8'))[1]);

let flight;
const clients = {};
test.before(async () => {
  flight = await startFlightServer();
  for (const s of SERIALIZERS) clients[s] = new ZephyxDbClient(flight.host, undefined, s);
});
test.after(async () => {
  await flight.close();
});

async function readBatches(stream, options) {
  const arrays = [];
  let error;
  try {
    for await (const chunks of stream.batches(options)) arrays.push(chunks);
  } catch (err) {
    error = err;
  }
  return { arrays, error };
}

test('batches() gives the chunks of row-by-row reading, in order, in arrays of 1 to a take, under every serializer', async () => {
  for (const doc of ['index.d.ts', 'docs/guide.md', 'docs/behaviour.md']) {
    assert.ok(fs.readFileSync(path.join(__dirname, '..', '..', doc), 'utf8').includes(`1 to ${TAKE}`), doc);
  }
  for (const serializer of SERIALIZERS) {
    const one = await collect(clients[serializer].query(scenario(MIXED)));
    assert.equal(one.error, undefined);
    assert.equal(one.chunks.length, serializer === Serializer.Raw ? 6 : MIXED_ROWS);
    const { arrays, error } = await readBatches(clients[serializer].query(scenario(MIXED)));
    assert.equal(error, undefined);
    assert.ok(arrays.every((a) => Array.isArray(a) && a.length >= 1 && a.length <= TAKE), `${serializer}: ${arrays.map((a) => a.length)}`);
    if (serializer !== Serializer.Raw) assert.ok(arrays.some((a) => a.length === TAKE), 'a large batch fills takes');
    if (serializer !== Serializer.Raw) assert.ok(arrays.length < 50, `${serializer}: ${arrays.length} arrays`);
    assert.deepEqual(arrays.flat(), one.chunks, serializer);
  }
  // Nothing at all: the iteration ends without an array.
  const none = await readBatches(clients[Serializer.Unsafe].query(scenario({ generate: { columns: 'bench6', batches: 0 } })));
  assert.deepEqual(none, { arrays: [], error: undefined });
});

test('a failure mid-stream comes after the chunks before it, as the same coded error as row by row', async () => {
  const failing = { generate: { columns: 'bench6', batches: 3, batchRows: 300 }, takeBatches: 2, status: { code: 13, details: 'boom' } };
  for (const serializer of SERIALIZERS) {
    const one = await collect(clients[serializer].query(scenario(failing)));
    assert.equal(one.chunks.length, serializer === Serializer.Raw ? 2 : 600);
    const stream = clients[serializer].query(scenario(failing));
    const { arrays, error } = await readBatches(stream);
    assert.deepEqual(arrays.flat(), one.chunks, serializer);
    assert.equal(error.code, 'GenericFailure');
    assert.equal(error.message, one.error.message);
    assert.match(error.message, /gRPC status Internal: boom/);
    assert.equal(stream.locked, false);
    await assert.rejects(stream.getReader().read(), (err) => err === error);
  }
});

test('break cancels the call unless preventCancel; return() answers after a pending next()', async () => {
  const client = clients[Serializer.Unsafe];
  const stream = client.query(scenario(LONG));
  for await (const rows of stream.batches()) {
    assert.ok(rows.length > 0);
    break;
  }
  const record = await flight.waitCall('last', { cancelled: true });
  assert.ok(record.sent < 100000);
  assert.equal(stream.locked, false);
  assert.deepEqual(await stream.getReader().read(), { value: undefined, done: true });

  const pendingStream = client.query(scenario(LONG));
  const it = pendingStream.batches();
  const pending = it.next();
  assert.deepEqual(await it.return('stop'), { value: 'stop', done: true });
  assert.equal((await pending).done, false);
  assert.deepEqual(await it.next(), { value: undefined, done: true });
  await flight.waitCall('last', { cancelled: true });

  const kept = client.query(scenario(MIXED));
  let first = 0;
  for await (const rows of kept.batches({ preventCancel: true })) {
    first = rows.length;
    break;
  }
  assert.equal((await collect(kept)).chunks.length, MIXED_ROWS - first);
});

test('an abort or close() of the client ends the iteration with its error and cancels the call', async () => {
  const controller = new AbortController();
  const aborted = clients[Serializer.Unsafe].query(scenario(LONG), { signal: controller.signal });
  const it = aborted.batches();
  assert.equal((await it.next()).done, false);
  const reason = new Error('enough');
  controller.abort(reason);
  await assert.rejects(it.next(), (err) => err === reason);
  await flight.waitCall('last', { cancelled: true });
  await assert.rejects(aborted.getReader().read(), (err) => err === reason);

  const client = new ZephyxDbClient(flight.host, undefined, Serializer.Raw);
  const open = client.query(scenario(LONG)).batches();
  assert.equal((await open.next()).done, false);
  const closing = client.close();
  await assert.rejects(open.next(), { code: 'ClientClosed', message: 'client closed' });
  await flight.waitCall('last', { cancelled: true });
  await closing;
});

test('a long result read with batches() gives timers their turn: AbortSignal.timeout ends it', async () => {
  const endless = scenario({ generate: { columns: 'bench6', batches: 64, batchRows: 8192 }, repeat: 1000 });
  await assert.rejects(
    (async () => {
      for await (const rows of clients[Serializer.Unsafe].query(endless, { signal: AbortSignal.timeout(200) }).batches()) void rows;
    })(),
    { name: 'TimeoutError' },
  );
  await flight.waitCall('last', { cancelled: true });
});

test('batches() locks the stream like values(), and takes over from a reader where it stopped', async () => {
  const client = clients[Serializer.Unsafe];
  const expected = (await collect(client.query(scenario(MIXED)))).chunks;
  const stream = client.query(scenario(MIXED));
  const reader = stream.getReader();
  assert.throws(() => stream.batches(), TypeError);
  const seen = [(await reader.read()).value];
  reader.releaseLock();
  // The reader's read left the rest of its take in the stream's queue: they come first, as one array.
  const it = stream.batches({ preventCancel: true });
  assert.equal(stream.locked, true);
  assert.throws(() => stream.getReader(), TypeError);
  assert.throws(() => stream.values(), TypeError);
  assert.throws(() => stream.batches(), TypeError);
  const held = await it.next();
  assert.ok(held.value.length > 1, `${held.value.length} rows`);
  seen.push(...held.value);
  await it.return();
  for await (const row of stream) {
    seen.push(row);
    if (seen.length === 700) break;
  }
  const { arrays, error } = await readBatches(stream);
  assert.equal(error, undefined);
  assert.equal(arrays.length, 0, 'break cancelled the stream');
  assert.deepEqual(seen, expected.slice(0, 700));
});

test('a batches() consumer that stops holds the server back, then gets everything', async () => {
  // Batches of ~100 KB, so that what the HTTP/2 windows can hold stays far below the total.
  const total = 1500;
  const it = clients[Serializer.Unsafe].query(scenario({ generate: { columns: 'bench6', batches: 1, batchRows: 1000 }, repeat: total })).batches();
  let rows = (await it.next()).value.length;
  let record = await flight.waitCall('last', { blocked: true });
  for (;;) {
    const sent = record.sent;
    await new Promise((r) => setTimeout(r, 200));
    record = await flight.call(record.id);
    if (record.sent === sent) break;
  }
  assert.ok(record.sent < total / 2, `server sent ${record.sent} of ${total}`);
  for (;;) {
    const r = await it.next();
    if (r.done) break;
    rows += r.value.length;
  }
  assert.equal(rows, total * 1000);
});
