'use strict';
// A query stream read through its async iterator (for await, values()) and through readers, in
// turns: one sequence of rows, nothing lost or repeated, and the locking, cancellation and
// failures of the standard ReadableStream iterator.
const test = require('node:test');
const assert = require('node:assert/strict');
const { startFlightServer, scenarioQuery: scenario, collect } = require('../fixtures/harness');
const { ZephyxDbClient, Serializer } = require('../..');

// Batches sent 5 ms apart, so that reads also wait. Their sizes mix runs of rows that the
// add-on hands over built (several small batches in one take) and ones JavaScript builds as
// they are read (one large batch).
const FIVE_BATCHES = { generate: { columns: 'bench6', batchRows: [300, 5, 5, 290, 40] }, delayMs: 5 };
const TOTAL = 640;
const key = (row) => JSON.stringify(row, (k, v) => (typeof v === 'bigint' ? `${v}n` : v));

let flight;
let client;
let expected;
test.before(async () => {
  flight = await startFlightServer();
  client = new ZephyxDbClient(flight.host, undefined, Serializer.Unsafe);
  const { chunks, error } = await collect(client.query(scenario(FIVE_BATCHES)));
  assert.equal(error, undefined);
  expected = chunks.map(key);
  assert.equal(expected.length, TOTAL);
});
test.after(async () => {
  await flight.close();
});

test('readers and iterators taking turns on one stream see every row once, in order', async () => {
  const stream = client.query(scenario(FIVE_BATCHES));
  const seen = [];
  // A reader's first read leaves the rest of what was ready in the stream's own queue.
  let reader = stream.getReader();
  seen.push((await reader.read()).value);
  reader.releaseLock();
  for await (const row of stream.values({ preventCancel: true })) {
    seen.push(row);
    if (seen.length === 70) break;
  }
  assert.equal(stream.locked, false);
  reader = stream.getReader();
  for (let i = 0; i < 3; i++) seen.push((await reader.read()).value);
  reader.releaseLock();
  // Now past what the reader left queued, in the middle of rows built as they are read.
  for await (const row of stream.values({ preventCancel: true })) {
    seen.push(row);
    if (seen.length === 200) break;
  }
  reader = stream.getReader();
  for (let i = 0; i < 2; i++) seen.push((await reader.read()).value);
  reader.releaseLock();
  for await (const row of stream) seen.push(row);
  assert.deepEqual(seen.map(key), expected);
  assert.equal(stream.locked, false);
  // Closed: a new reader is done at once, and so is a new iterator.
  assert.deepEqual(await stream.getReader().read(), { value: undefined, done: true });
});

test('the iterator locks the stream, answers calls made at once in order, and ends cleanly', async () => {
  const stream = client.query(scenario(FIVE_BATCHES));
  const it = stream[Symbol.asyncIterator]();
  assert.equal(stream.values, stream[Symbol.asyncIterator]);
  assert.equal(it[Symbol.asyncIterator](), it);
  assert.equal(stream.locked, true);
  assert.throws(() => stream.getReader(), TypeError);
  assert.throws(() => stream.values(), TypeError);
  await assert.rejects(stream.cancel(), TypeError);
  // More calls than rows, none awaited before the next: each answers in turn, then done.
  const results = await Promise.all(Array.from({ length: TOTAL + 5 }, () => it.next()));
  assert.deepEqual(results.slice(0, TOTAL).map((r) => key(r.value)), expected);
  assert.ok(results.slice(0, TOTAL).every((r) => r.done === false));
  assert.ok(results.slice(TOTAL).every((r) => r.done === true && r.value === undefined));
  assert.equal(stream.locked, false);
  assert.deepEqual(await it.return('x'), { value: 'x', done: true });
});

test('return() cancels the query unless preventCancel; later calls are done', async () => {
  const long = scenario({ generate: { columns: 'bench6', batches: 1, batchRows: 10 }, repeat: 100000 });
  const stream = client.query(long);
  const it = stream.values();
  assert.equal((await it.next()).done, false);
  const pending = it.next(); // return() waits for it
  assert.deepEqual(await it.return('stop'), { value: 'stop', done: true });
  assert.equal((await pending).done, false);
  assert.deepEqual(await it.next(), { value: undefined, done: true });
  const record = await flight.waitCall('last', { cancelled: true });
  assert.ok(record.sent < 100000);
  assert.equal(stream.locked, false);
  assert.deepEqual(await stream.getReader().read(), { value: undefined, done: true });

  const kept = client.query(scenario(FIVE_BATCHES));
  const first = kept.values({ preventCancel: true });
  await first.next();
  await first.return();
  assert.equal((await collect(kept)).chunks.length, TOTAL - 1);
});

test('failures reach the iterator after the rows before them, and the stream stays errored', async () => {
  const failing = { generate: { columns: 'bench6', batches: 3, batchRows: 40 }, takeBatches: 2, status: { code: 13, details: 'boom' } };
  const stream = client.query(scenario(failing));
  const it = stream.values();
  let rows = 0;
  let error;
  try {
    for (;;) {
      const r = await it.next();
      if (r.done) break;
      rows++;
    }
  } catch (err) {
    error = err;
  }
  assert.equal(rows, 80);
  assert.equal(error.code, 'GenericFailure');
  assert.match(error.message, /gRPC status Internal: boom/);
  assert.deepEqual(await it.next(), { value: undefined, done: true });
  assert.equal(stream.locked, false);
  await assert.rejects(stream.getReader().read(), (err) => err === error);

  // An abort while rows are ready on this side: none of them is delivered after it.
  const controller = new AbortController();
  const aborted = client.query(scenario(FIVE_BATCHES), { signal: controller.signal });
  const reading = aborted.values();
  assert.equal((await reading.next()).done, false);
  const reason = new Error('enough');
  controller.abort(reason);
  await assert.rejects(reading.next(), (err) => err === reason);
  await assert.rejects(aborted.getReader().read(), (err) => err === reason);
});
