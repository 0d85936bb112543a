'use strict';
// The batching writer: batches by count, bytes and time; retries of 429, 503 and transport
// failures (Retry-After honoured) within their bounds; batches given up reported with their
// lines; a buffer that stays bounded under a producer faster than the server.
const test = require('node:test');
const assert = require('node:assert/strict');
const { setTimeout: delay } = require('node:timers/promises');
const { ZephyxDbClient, Point } = require('../..');
const { startServer } = require('../fixtures/harness.js');

let server;
let client;
test.before(async () => {
  server = await startServer();
  client = new ZephyxDbClient(server.host, 't');
});
test.after(() => server.close());

const linesOf = (records) => records.flatMap((r) => (r.body === '' ? [] : r.body.split('\n')));
const accepted = (records) => records.filter((r) => r.status === 204);
const fast = { minRetryDelay: 1, retryJitter: 1 };

test('batches by batchSize and maxBatchBytes; flush sends the rest; points are rendered as they were written', async () => {
  await server.clearRecords();
  const w = client.writer('db', { batchSize: 3, maxInFlight: 1, flushInterval: 60_000, writeOptions: { gzip: false, defaultTags: { dc: 'a' } } });
  const p = new Point('pt');
  p.setFloatField('f', 1);
  p.timestamp = 9;
  await w.write('m f=1', 'm f=2');
  await w.write(['m f=3', 'm f=4', p]);
  p.setFloatField('f', 2); // changed after it was handed over: the batch keeps what was written
  await w.flush();
  const { http } = await server.records();
  assert.deepEqual(http.map((r) => r.body), ['m,dc=a f=1\nm,dc=a f=2\nm,dc=a f=3', 'm,dc=a f=4\npt,dc=a f=1 9']);
  assert.ok(http.every((r) => r.url.startsWith('/api/v2/write?bucket=db')));

  await server.clearRecords();
  const bytes = client.writer('db', { batchSize: 1000, maxInFlight: 1, maxBatchBytes: 12, flushInterval: 60_000 });
  await bytes.write('aaaa f=1', 'bbbb f=2', 'cccc f=3');
  await bytes.close();
  assert.deepEqual((await server.records()).http.map((r) => r.body), ['aaaa f=1', 'bbbb f=2', 'cccc f=3']);
  assert.throws(() => bytes.write('late f=1'), /closed/);
});

test('flushInterval sends a batch that is not full', async () => {
  await server.clearRecords();
  const w = client.writer('db', { batchSize: 1000, flushInterval: 10 });
  await w.write('lonely f=1');
  while ((await server.records()).http.length === 0) await delay(5);
  assert.equal((await server.records()).http[0].body, 'lonely f=1');
  await w.close();
});

test('503 with Retry-After, 429 and broken connections are retried; every line is accepted once, delivered at least once', async () => {
  await server.clearRecords();
  // With minRetryDelay a minute long, only the server's Retry-After lets these finish in time.
  await server.queueResponses([
    { status: 503, headers: { 'retry-after': '0' } },
    { status: 429, headers: { 'retry-after': 'Thu, 01 Jan 1970 00:00:00 GMT' } },
    { status: 599, destroy: true }, // the connection breaks: no answer
    { status: 503, headers: { 'retry-after': '0' } },
  ]);
  const w = client.writer('db', { batchSize: 2, maxInFlight: 1, minRetryDelay: 60_000, retryJitter: 1, flushInterval: 60_000 });
  const sent = Array.from({ length: 9 }, (_, i) => `m f=${i}`);
  for (const line of sent) await w.write(line);
  await w.close();
  const { http } = await server.records();
  assert.deepEqual(linesOf(accepted(http)).sort(), [...sent].sort());
  assert.equal(http.length, 5 + 4);
  // The server had read the batch whose connection broke before it answered: a server that
  // stored it holds it twice.
  const lost = http.find((r) => r.status === 599);
  assert.ok(accepted(http).some((r) => r.body === lost.body), 'the batch of the broken connection was sent again');

  // The Retry-After of a rejected write is on its error, in seconds.
  await server.queueResponses([{ status: 503, headers: { 'retry-after': '7' } }]);
  await assert.rejects(client.write(['m f=1'], 'db'), { status: 503, retryAfter: 7 });
});

test('an answer that is not HTTP/1.x is retried as a transport failure: the batch reaches the server twice', async () => {
  await server.clearRecords();
  await server.queueResponses([{ status: 598, raw: '\0\0\0\x04\0\0\0\0\0' }]); // an HTTP/2 SETTINGS frame
  const errors = [];
  const w = client.writer('db', { ...fast, batchSize: 2, onError: (err) => errors.push(err) });
  await w.write('m f=1', 'm f=2');
  await w.close();
  const { http } = await server.records();
  assert.deepEqual(http.map((r) => [r.status, r.body]), [[598, 'm f=1\nm f=2'], [204, 'm f=1\nm f=2']]);
  assert.deepEqual(errors, []);
});

test('a server that always answers 400 gets each batch once; every batch is reported with its lines', async () => {
  await server.clearRecords();
  await server.setResponse({ status: 400, body: 'bad line' });
  try {
    const reported = [];
    const w = client.writer('db', { batchSize: 2, flushInterval: 60_000, onError: (err, lines) => reported.push([err.status, lines]) });
    await w.write('a f=1', 'b f=2', 'c f=3');
    const err = await w.flush().then(() => assert.fail('flush should reject'), (e) => e);
    assert.equal(err.code, 'GenericFailure');
    assert.deepEqual(err.batches.map((b) => b.lines), [['a f=1', 'b f=2'], ['c f=3']]);
    assert.equal(err.batches[0].error.status, 400);
    assert.equal(err.batches[0].error.body, 'bad line');
    // onError hears of each as it settles; both were in flight together.
    assert.deepEqual(reported.sort((x, y) => x[1].length - y[1].length), [[400, ['c f=3']], [400, ['a f=1', 'b f=2']]]);
    assert.equal((await server.records()).http.length, 2, 'a 400 is not retried');
    // Reported once: the next flush covers only what came after.
    await w.flush();
  } finally {
    await server.setResponse({ status: 204 });
  }
});

test('retries end at maxRetries and at maxRetryTime', async () => {
  await server.clearRecords();
  await server.setResponse({ status: 503, headers: { 'retry-after': '0' } });
  try {
    const w = client.writer('db', { ...fast, maxRetries: 2, flushInterval: 60_000 });
    await w.write('m f=1');
    const err = await w.close().then(() => assert.fail('close should reject'), (e) => e);
    assert.deepEqual(err.batches[0].lines, ['m f=1']);
    assert.equal(err.batches[0].error.status, 503);
    assert.equal((await server.records()).http.length, 3, 'one attempt and two retries');

    await server.clearRecords();
    await server.setResponse({ status: 503 });
    const timed = client.writer('db', { minRetryDelay: 10, retryJitter: 1, maxRetries: 100, maxRetryTime: 200, flushInterval: 60_000 });
    await timed.write('m f=1');
    await assert.rejects(timed.close(), { code: 'GenericFailure' });
    const tries = (await server.records()).http.length;
    // Delays of 10, 20, 40, 80 ms fit in 200 ms, the next one does not.
    assert.ok(tries >= 1 && tries <= 6, `${tries} attempts`);
  } finally {
    await server.setResponse({ status: 204 });
  }
});

test('the buffer stays bounded under a producer faster than the server', async () => {
  await server.clearRecords();
  await server.hold(true);
  const w = client.writer('db', { batchSize: 5, maxBufferLines: 20, maxInFlight: 2, flushInterval: 60_000 });
  let produced = 0;
  let most = 0;
  const producer = (async () => {
    for (let i = 0; i < 200; i++) {
      await w.write(`m f=${i}`);
      produced++;
      most = Math.max(most, w.pendingLines);
    }
  })();
  try {
    // The server holds every answer: the producer stops once the buffer is full.
    while ((await server.heldCount()) < 2) await delay(5);
    await delay(20);
    assert.ok(produced <= 20, `${produced} lines accepted while nothing was answered`);
  } finally {
    await server.hold(false);
  }
  await producer;
  await w.close();
  assert.ok(most <= 20, `at most ${most} lines held`);
  const { http } = await server.records();
  assert.equal(linesOf(http).length, 200);
  assert.equal(new Set(linesOf(http)).size, 200);
});

test('writer options are checked', () => {
  for (const options of [{ batchSize: 0 }, { flushInterval: -1 }, { maxRetries: 1.5 }, { onError: 1 }, 5]) {
    assert.throws(() => client.writer('db', options), { code: 'InvalidArg' }, JSON.stringify(options));
  }
  assert.throws(() => client.writer(1), { code: 'StringExpected' });
  assert.throws(() => client.writer('db').write(5), { code: 'StringExpected' });
});
