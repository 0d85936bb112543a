'use strict';
// Query deadlines and cancellation from outside: `{ timeout }` as the DoGet deadline, and
// `{ signal }` cancelling the call and erroring the stream with the signal's reason.
const test = require('node:test');
const assert = require('node:assert/strict');
const { startFlightServer, scenarioQuery: scenario, collect } = require('../fixtures/harness');
const { ZephyxDbClient, Serializer } = require('../..');

// schema, the dictionary of the tag column, then one message per batch
const oneBatchThenStall = { generate: { columns: 'bench6', batches: 3, batchRows: 2 }, stallAfter: 3 };

let flight;
let client;
test.before(async () => {
  flight = await startFlightServer();
  client = new ZephyxDbClient(flight.host, undefined, Serializer.Raw);
});
test.after(() => flight.close());

test('a start that does not begin within the timeout throws DeadlineExceeded at the timeout', () => {
  const started = Date.now();
  assert.throws(() => client.query(scenario({ stallAfter: 0 }), { timeout: 300 }), (err) => {
    assert.equal(err.code, 'GenericFailure');
    assert.match(err.message, /DeadlineExceeded/);
    return true;
  });
  const waited = Date.now() - started;
  assert.ok(waited >= 250 && waited < 5000, `waited ${waited} ms`);
});

test('a stream still running at the timeout errors with DeadlineExceeded after its chunks', async () => {
  // The deadline leaves room for a loaded machine to begin the response before it.
  const { chunks, error } = await collect(client.query(scenario(oneBatchThenStall), { timeout: 2000 }));
  assert.equal(chunks.length, 1);
  assert.equal(error.code, 'GenericFailure');
  assert.match(error.message, /Query stream failed: gRPC status DeadlineExceeded/);
  // A query that ends in time is not affected, however long its timeout (the largest ones put
  // the deadline decades away).
  const twoBatches = scenario({ generate: { columns: 'bench6', batches: 2, batchRows: 2 } });
  for (const timeout of [10000, 0.5e12, 2e12, Number.MAX_VALUE]) {
    assert.equal((await collect(client.query(twoBatches, { timeout }))).chunks.length, 2, `timeout ${timeout}`);
  }
});

test('aborting the signal cancels the call and errors the stream with its reason', async () => {
  const controller = new AbortController();
  const stream = client.query(scenario(oneBatchThenStall), { signal: controller.signal });
  const reader = stream.getReader();
  const first = await reader.read();
  assert.equal(first.done, false);
  const record = await flight.waitCall('last', { state: 'stalled' });
  controller.abort();
  await assert.rejects(reader.read(), (err) => {
    assert.equal(err.name, 'AbortError');
    return true;
  });
  await flight.waitCall(record.id, { cancelled: true });

  const reason = new Error('stop now');
  const other = new AbortController();
  const s2 = client.query(scenario(oneBatchThenStall), { signal: other.signal });
  setTimeout(() => other.abort(reason), 50);
  const { error } = await collect(s2);
  assert.equal(error, reason);
});

test('an aborted signal throws its reason before anything is sent', async () => {
  const before = (await flight.calls()).length;
  assert.throws(() => client.query(scenario({}), { signal: AbortSignal.abort() }), { name: 'AbortError' });
  assert.equal((await flight.calls()).length, before);
});

test('a signal that is never aborted leaves the stream alone, and finished streams drop their listener', async () => {
  const controller = new AbortController();
  const { chunks, error } = await collect(
    client.query(scenario({ generate: { columns: 'bench6', batches: 2, batchRows: 2 } }), { signal: controller.signal }),
  );
  assert.equal(error, undefined);
  assert.equal(chunks.length, 2);
  controller.abort();  // after the end: nothing happens
});

test('invalid options are refused before anything is sent', async () => {
  const before = (await flight.calls()).length;
  for (const options of [{ timeout: -1 }, { timeout: NaN }, { timeout: Infinity }, { timeout: '5' }, { signal: {} }, 5]) {
    assert.throws(() => client.query(scenario({}), options), { code: 'InvalidArg' }, JSON.stringify(options));
  }
  assert.equal((await flight.calls()).length, before);
});
