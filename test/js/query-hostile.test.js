'use strict';
// Hostile servers: answers that try to make the client spend memory or time that the result
// does not account for. Each query runs in a process of its own so that its peak resident size
// can be read; every case must end with a coded error (or the right rows) well under 300 MB.
const test = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');
const fs = require('node:fs');
const { execFileSync, fork } = require('node:child_process');
const arrow = require('apache-arrow');
const { startFlightServer, startHostileServer, hostileQuery, scenarioQuery } = require('../fixtures/harness');
const hm = require('../fixtures/hostile-messages');

const RUNNER = path.join(__dirname, '..', 'fixtures', 'hostile-run.js');
const UNREAD_RUNNER = path.join(__dirname, '..', 'fixtures', 'unread-streams-run.js');
const PEAK_MB = 300;
// What a process with a client costs before any stream: Node, the add-on, gRPC's threads.
const PROCESS_MB = 150;

const root = path.join(__dirname, '..', '..');
const read = (f) => fs.readFileSync(path.join(root, f), 'utf8');
// `name = <type>{N} << S` or `name = N` in a header, as a number.
const constant = (file, name) => {
  const m = new RegExp(`${name} = (?:\\w+\\{(\\d+)\\} << (\\d+)|(\\d+)(?: \\* 1024 \\* 1024)?)`).exec(read(file));
  assert.ok(m, `${name} in ${file}`);
  if (m[1]) return Number(m[1]) * 2 ** Number(m[2]);
  return Number(m[3]) * (m[0].includes('* 1024 * 1024') ? 2 ** 20 : 1);
};
const mib = (n) => `${n / 2 ** 20} MiB`;
const PROCESS_BUDGET = constant('src/query/query_processor.h', 'kProcessBudgetBytes');
const STREAM_WINDOW = constant('src/client/channel.h', 'kStreamWindowBytes');
// gRPC widens the window of a stream with a pending read by up to this (its kMaxWindowDelta).
const READ_GRANT = 2 ** 20;

function run(host, query, serializer = 'Unsafe') {
  const out = execFileSync(process.execPath, [RUNNER], {
    input: JSON.stringify({ host, query, serializer }),
    encoding: 'utf8',
    timeout: 120_000,
  });
  const result = JSON.parse(out);
  assert.equal(result.crashed, undefined, result.crashed);
  return result;
}

const b64 = (buffers) => buffers.map((b) => b.toString('base64'));

let flight, hostile;
test.before(async () => {
  [flight, hostile] = await Promise.all([startFlightServer(), startHostileServer()]);
});
test.after(async () => {
  await Promise.all([flight.close(), hostile.close()]);
});

test('a gzip-compressed response is refused as ResourceExhausted before it is inflated', () => {
  // 1 GiB of zeros in about 1 MB on the wire.
  const r = run(hostile.host, hostileQuery({ gzip: 1024 }));
  assert.equal(r.error.code, 'GenericFailure');
  assert.match(r.error.message, /gRPC status ResourceExhausted: the response is compressed/);
  assert.ok(r.peakMB < PEAK_MB, `peak ${r.peakMB} MB`);
});

test('a gRPC status beyond the known codes is reported as Unknown with its number', () => {
  for (const [code, text] of [[99, /gRPC status Unknown \(code 99\): odd/], [17, /Unknown \(code 17\): odd/], [8, /ResourceExhausted: odd/]]) {
    const r = run(hostile.host, hostileQuery({ status: code, message: 'odd' }));
    assert.equal(r.error.code, 'GenericFailure');
    assert.match(r.error.message, text);
  }
});

test('batches that claim rows their bytes cannot carry fail before any row goes out', () => {
  const cases = {
    // no column at all, 10^12 rows in a 200-byte message
    columnless: [hm.schemaMessage([]), hm.batchMessage({ length: 1e12 })],
    // a Null column
    nulls: [hm.schemaMessage([['n', new arrow.Null()]]), hm.batchMessage({ length: 1e12, nodes: [[1e12, 1e12]] })],
  };
  for (const [name, messages] of Object.entries(cases)) {
    for (const serializer of ['Unsafe', 'Raw']) {
      const r = run(flight.host, scenarioQuery({ messages: b64(messages) }), serializer);
      assert.equal(r.chunks, 0, name);
      assert.equal(r.error.code, 'GenericFailure', name);
      assert.match(r.error.message, /record batch of 1000000000000 rows whose arrays hold 0 bytes/, name);
    }
  }
  // As many rows as the cap allows stream as null rows.
  const ok = run(flight.host, scenarioQuery({ messages: b64([hm.schemaMessage([['n', new arrow.Null()]]), hm.batchMessage({ length: 1000, nodes: [[1000, 1000]] })]) }));
  assert.equal(ok.error, null);
  assert.equal(ok.rows, 1000);
});

test('string views that share their bytes cost what they lay out', () => {
  const schema = hm.schemaMessage([['s', new arrow.Utf8View()]]);
  // 3,000 views of one 1 MiB string: a 1.1 MB message asking for 3 GB. Fails naming the column.
  for (const serializer of ['Unsafe', 'Library']) {
    const r = run(flight.host, scenarioQuery({ messages: b64([schema, hm.sharedViews(3000, 1 << 20)]) }), serializer);
    assert.equal(r.rows, 0);
    assert.equal(r.error.code, 'GenericFailure');
    assert.match(r.error.message, /column "s" of type string_view: the batch's 3000 rows would lay out more than 67108864 bytes/);
    assert.ok(r.peakMB < PEAK_MB, `${serializer}: peak ${r.peakMB} MB`);
  }
  // 40 views of one 1 MiB string fit: laid out a row at a time, each row its whole text.
  const r = run(flight.host, scenarioQuery({ messages: b64([schema, hm.sharedViews(40, 1 << 20)]) }));
  assert.equal(r.error, null);
  assert.equal(r.rows, 40);
  assert.ok(r.peakMB < PEAK_MB, `peak ${r.peakMB} MB`);
});

test('messages after a mid-stream end-of-stream marker are an error, not results', () => {
  const table = arrow.tableFromArrays({ v: Int32Array.from([1, 2, 3]) });
  const stream = Buffer.from(arrow.tableToIPC(table, 'stream'));
  const fd = require('../fixtures/flight-data');
  const [schema, batch] = fd.splitIpcStream(stream).map((m) => fd.encodeFlightData(m));
  for (const serializer of ['Unsafe', 'Raw']) {
    const r = run(flight.host, scenarioQuery({ messages: b64([schema, batch, hm.endOfStream(), batch]) }), serializer);
    assert.equal(r.chunks, serializer === 'Raw' ? 1 : 3, 'the batch before the marker is delivered');
    assert.equal(r.error.code, 'GenericFailure');
    assert.match(r.error.message, /a message after the end-of-stream marker/);
  }
  // A marker at the very end is fine.
  const r = run(flight.host, scenarioQuery({ messages: b64([schema, batch, hm.endOfStream()]) }));
  assert.equal(r.error, null);
  assert.equal(r.rows, 3);
});

test('unread streams share one read-ahead budget and each still reads to its end', async () => {
  // 24 streams of 40 batches of 16,384 rows each (about 1 MB a batch), none read until every
  // server call is held back by the client (or done): then each is read whole, in turn.
  const { ZephyxDbClient } = require('../..');
  const client = new ZephyxDbClient(flight.host);
  await flight.clear();
  const scenario = { generate: { columns: 'bench6', batches: 1, batchRows: 16384 }, repeat: 40 };
  const streams = [];
  for (let i = 0; i < 24; i++) streams.push(client.query(scenarioQuery(scenario)));
  for (let id = 1; id <= 24; id++) await flight.waitCall(id, { anyOf: [{ blocked: true }, { ended: true }] }, 30_000);
  for (const stream of streams) {
    let rows = 0;
    for await (const _ of stream) rows++;
    assert.equal(rows, 40 * 16384);
  }
});

test('many unread streams cost the read-ahead budget and gRPC\'s window each, whatever their results', async () => {
  // 50, then 80, streams of 70 batches of 49,152 rows (about 3 MB a batch, 210 MB a stream),
  // opened in a process of their own and left unread until every server call is held back by
  // the client: the peak resident size is then within the process budget, the window and a
  // read's grant per stream, and what the process costs without streams. Streams are then read
  // whole, the last first.
  const scenario = { generate: { columns: 'bench6', batches: 1, batchRows: 49152 }, repeat: 70 };
  const ask = (child, msg) =>
    new Promise((resolve, reject) => {
      child.once('message', (answer) => (answer.error ? reject(new Error(answer.error)) : resolve(answer)));
      child.send(msg);
    });
  for (const count of [50, 80]) {
    await flight.clear();
    const child = fork(UNREAD_RUNNER, { stdio: ['ignore', 'inherit', 'inherit', 'ipc'] });
    try {
      await ask(child, { open: { host: flight.host, query: scenarioQuery(scenario), count } });
      for (let id = 1; id <= count; id++) await flight.waitCall(id, { blocked: true, quietMs: 300 }, 60_000);
      const { peakMB } = await ask(child, { measure: true });
      const boundMB = (PROCESS_BUDGET + count * (STREAM_WINDOW + READ_GRANT)) / 2 ** 20 + PROCESS_MB;
      assert.ok(peakMB < boundMB, `${count} unread streams: peak ${Math.round(peakMB)} MB, bound ${boundMB} MB`);
      const { rows } = await ask(child, { read: [count - 1, 0] });
      assert.deepEqual(rows, [70 * 49152, 70 * 49152]);
    } finally {
      child.kill();
    }
  }
});

test('a client with adaptive windows reads large results whole, unread ones too', async () => {
  const { ZephyxDbClient } = require('../..');
  const client = new ZephyxDbClient(flight.host, undefined, undefined, { adaptiveWindow: true });
  await flight.clear();
  const scenario = { generate: { columns: 'bench6', batches: 1, batchRows: 16384 }, repeat: 40 };
  const streams = [client.query(scenarioQuery(scenario)), client.query(scenarioQuery(scenario))];
  for (let id = 1; id <= 2; id++) await flight.waitCall(id, { anyOf: [{ blocked: true }, { ended: true }] }, 30_000);
  for (const stream of streams.reverse()) {
    let rows = 0;
    for await (const _ of stream) rows++;
    assert.equal(rows, 40 * 16384);
  }
  await client.close();
});

test('the limits docs/behaviour.md gives are the ones the code decides', () => {
  const doc = read('docs/behaviour.md').replace(/\s+/g, ' ');
  const layout = constant('src/rows/value_mapping.h', 'kMaxBatchLayoutBytes');
  assert.ok(doc.includes(`at most ${mib(layout)} for JavaScript`));
  assert.ok(doc.includes(`more than ${layout} bytes`));
  assert.ok(doc.includes(`would pass ${mib(constant('src/rows/value_mapping.h', 'kPieceBytes'))}`));
  assert.ok(doc.includes(`${constant('src/rows/value_mapping.h', 'kValueCost')} bytes per value`));
  assert.ok(doc.includes(`${constant('src/rows/value_mapping.h', 'kTextPieceValues')} rows, fewer`));
  assert.ok(doc.includes(`${constant('src/arrow/decoder.h', 'kMaxRowsWithoutData').toLocaleString('en-US')} rows when`));
  assert.ok(doc.includes(`up to ${mib(constant('src/arrow/decoder.h', 'kMaxDecompressedMessageBytes'))} per message`));
  assert.ok(doc.includes(`read-ahead stops at ${mib(constant('src/query/query_processor.h', 'kProcessBudgetBytes'))}`));
  assert.ok(doc.includes(`less than ${mib(constant('src/query/query_processor.h', 'kBudgetBytes'))}`));
  assert.ok(doc.includes(`kept at ${mib(STREAM_WINDOW)} for a stream`));
  assert.ok(doc.includes(`at most ${constant('src/napi/promise.cc', 'kTurnBudgetMs')} ms of settling each`));
  assert.ok(doc.includes(`every ${/SLICE_MS = (\d+)/.exec(read('lib/query-stream.js'))[1]} ms of reading`));
  assert.ok(doc.includes(`its ${mib(STREAM_WINDOW)} window and a read's grant of up to ${mib(READ_GRANT)}`));
  assert.ok(doc.includes(`the budget plus ${mib(STREAM_WINDOW + READ_GRANT)} per stream and some ${PROCESS_MB} MB`));
});
