'use strict';
// Queries end to end against the Flight scenario server (@grpc/grpc-js in a child process):
// the ticket and metadata it receives, the result stream with the Raw serializer read back by
// apache-arrow, failures before and after the response began, backpressure, cancellation and
// many queries at once.
const test = require('node:test');
const assert = require('node:assert/strict');
const arrow = require('apache-arrow');
const { startFlightServer, scenarioQuery: scenario, collect } = require('../fixtures/harness');
const goldenCorpus = require('../fixtures/golden-corpus');
const { ZephyxDbClient, Serializer, QueryType } = require('../..');

const generated = (batches, batchRows = 10, extra = {}) => ({ generate: { columns: 'bench6', batches, batchRows }, ...extra });

// Values of an IPC stream as apache-arrow reads them, JSON-safe (BigInt as text).
function values(bytes) {
  const t = arrow.tableFromIPC(bytes);
  return JSON.stringify(t.toArray(), (k, v) => (typeof v === 'bigint' ? `${v}n` : v));
}

let flight;
let client;
test.before(async () => {
  flight = await startFlightServer();
  client = new ZephyxDbClient(flight.host, undefined, Serializer.Raw);
});
test.after(async () => {
  await flight.close();
});

test('the ticket is the compact, key-ordered JSON document of the payload', async () => {
  const cases = [
    [{ database: 'mydb', query: 'SELECT * FROM cpu WHERE host = $host', params: { host: 'a1', region: 'eu' } },
      '{"database":"mydb","params":{"host":"a1","region":"eu"},"query_type":"sql","sql_query":"SELECT * FROM cpu WHERE host = $host"}'],
    [{ database: 'mydb', query: 'SELECT * FROM cpu WHERE host = $host', type: QueryType.ZephyxQl },
      '{"database":"mydb","query_type":"zephyxQl","sql_query":"SELECT * FROM cpu WHERE host = $host"}'],
    [{ database: 'd', query: 'q', type: 'flight_sql' }, '{"database":"d","query_type":"flightSql","sql_query":"q"}'],
    [{ database: 'd', query: 'q', type: 'sql', params: {} }, '{"database":"d","params":{},"query_type":"sql","sql_query":"q"}'],
    [{ database: 'd', query: 'q', params: { b: '2', a: '1', B: '0', é: 'x' } },
      '{"database":"d","params":{"B":"0","a":"1","b":"2","é":"x"},"query_type":"sql","sql_query":"q"}'],
    [{ database: 'd"\\', query: 'a"b\\c\nd\re\tf\bg\fh\u0001i\u001fj/k\u007fl é' },
      '{"database":"d\\"\\\\","query_type":"sql","sql_query":"a\\"b\\\\c\\nd\\re\\tf\\bg\\fh\\u0001i\\u001fj/k\u007fl é"}'],
  ];
  for (const [payload, expected] of cases) {
    await flight.setFor(payload.query, { headers: true });
    const { chunks, error } = await collect(client.query(payload));
    assert.equal(error, undefined);
    assert.equal(chunks.length, 0);
    const record = await flight.call('last');
    assert.equal(Buffer.from(record.ticketBase64, 'base64').toString('utf8'), expected);
    assert.equal(record.authorization, null);
    await flight.setFor(payload.query, null);
  }
});

test('calls carry "authorization" with the token, and nothing of their own without one', async () => {
  for (const token of ['s3cret', 'with blanks inside']) {
    const c = new ZephyxDbClient(flight.host, token, Serializer.Raw);
    await collect(c.query(scenario({ headers: true })));
    const record = await flight.call('last');
    assert.equal(record.authorization, `Bearer ${token}`);
    assert.deepEqual(Object.keys(record.metadata).filter((k) => !k.startsWith('grpc-') && !['user-agent', 'te', 'content-type'].includes(k)), ['authorization']);
  }
  await collect(client.query(scenario({ headers: true })));
  const record = await flight.call('last');
  assert.deepEqual(Object.keys(record.metadata).filter((k) => !k.startsWith('grpc-') && !['user-agent', 'te', 'content-type'].includes(k)), []);
});

test('Raw gives one readable IPC stream per batch, an empty batch included', async () => {
  const s = client.query(scenario(generated(3)));
  assert.ok(s instanceof ReadableStream);
  const { chunks, error } = await collect(s);
  assert.equal(error, undefined);
  assert.equal(chunks.length, 3);
  for (const c of chunks) {
    assert.ok(Buffer.isBuffer(c));
    assert.deepEqual([...c.subarray(c.length - 8)], [255, 255, 255, 255, 0, 0, 0, 0]);
    assert.equal(arrow.tableFromIPC(c).numRows, 10);
  }

  const plain = { generate: { columns: ['time:timestamp', 'value:float64', 'message:string'], batches: 1, batchRows: 0 } };
  const empty = await collect(client.query(scenario(plain)));
  assert.equal(empty.chunks.length, 1);
  assert.equal(arrow.tableFromIPC(empty.chunks[0]).numRows, 0);

  // Schema only, then OK: the stream closes without a chunk; reading on gives done.
  const none = client.query(scenario(generated(0)));
  const reader = none.getReader();
  assert.deepEqual(await reader.read(), { done: true, value: undefined });
  assert.deepEqual(await reader.read(), { done: true, value: undefined });
});

test('failures after the response began error the stream after the chunks before them', async () => {
  const cases = [
    [{ ...generated(3), takeBatches: 2, status: { code: 13, details: 'boom' } }, 2, /gRPC status Internal: boom/],
    [{ corpus: 'generated_primitive', damage: [{ at: 2, header: 'garbage' }] }, 1, /invalid Arrow IPC message/],
    [{ corpus: 'generated_primitive', damage: [{ at: 2, raw: 'truncate' }] }, 1, /invalid FlightData message|Arrow/],
    // Valid Arrow, but big-endian: refused by name before any batch.
    [{ corpus: 'generated_primitive', bigEndian: true }, 0, /unsupported Arrow IPC message: big-endian data/],
  ];
  // The damaged golden streams need the corpus; the generated ones run everywhere.
  for (const [s, delivered, message] of cases.filter(([s]) => !s.corpus || !goldenCorpus.skip)) {
    const { chunks, error } = await collect(client.query(scenario(s)));
    assert.ok(error, JSON.stringify(s));
    assert.equal(error.code, 'GenericFailure');
    assert.match(error.message, message);
    assert.equal(chunks.length, delivered, `${JSON.stringify(s)}: ${error.message}`);
  }
  // A connection closed under the call, and an oversized message (messages: the schema, the
  // tag column's dictionary, then the batches).
  const lost = await collect(client.query(scenario({ ...generated(3), delayMs: 30, destroyAfter: 4 })));
  assert.match(lost.error.message, /Query stream failed: gRPC status Unavailable/);
  assert.equal(lost.chunks.length, 2);
  const over = await collect(client.query(scenario({ ...generated(3), insert: [{ at: 4, oversize: 4194304 + 100 }] })));
  assert.equal(over.error.code, 'GenericFailure');
  assert.match(over.error.message, /ResourceExhausted/);
  assert.equal(over.chunks.length, 2);
  // The client stays usable.
  assert.equal((await collect(client.query(scenario(generated(1))))).chunks.length, 1);
});

test('start failures throw with the gRPC status; the client stays usable', () => {
  assert.throws(() => client.query(scenario({ status: { code: 5, details: 'database "x" not found' } })), (err) => {
    assert.equal(err.code, 'GenericFailure');
    assert.match(err.message, /NotFound: database "x" not found/);
    return true;
  });
  assert.throws(() => client.query(scenario({ status: { code: 16, details: 'bad token' } })), /Unauthenticated: bad token/);
  assert.throws(() => client.query({ database: 'db' }), /Missing field `query`/);
  assert.throws(() => client.query({ database: 'db', query: 'q', type: 'cql' }), /does not match any variant of enum `QueryType`/);
});

test('golden streams read back through Raw to the original values', { skip: goldenCorpus.skip }, async () => {
  assert.ok(goldenCorpus.root, goldenCorpus.missing);
  for (const corpus of ['generated_primitive', 'generated_dictionary', 'generated_nested', 'generated_datetime', 'generated_custom_metadata']) {
    const { chunks, error } = await collect(client.query(scenario({ corpus })));
    assert.equal(error, undefined, corpus);
    const original = arrow.tableFromIPC(require('node:fs').readFileSync(
      require('node:path').join(goldenCorpus.integration, `${corpus}.stream`)));
    assert.equal(chunks.length, original.batches.length, corpus);
    let row = 0;
    for (const c of chunks) {
      const t = arrow.tableFromIPC(c);
      assert.deepEqual(t.schema.fields.map(String), original.schema.fields.map(String), corpus);
      const want = new arrow.Table(original.schema, original.batches[row]);
      assert.equal(values(c), JSON.stringify(want.toArray(), (k, v) => (typeof v === 'bigint' ? `${v}n` : v)), corpus);
      row++;
    }
  }
});

// The record of the last call once its server is blocked and has sent nothing more for 200 ms.
async function heldBack() {
  let record = await flight.waitCall('last', { blocked: true });
  for (;;) {
    const sent = record.sent;
    await new Promise((r) => setTimeout(r, 200));
    record = await flight.call(record.id);
    if (record.sent === sent) return record;
  }
}

test('a consumer that stops reading holds the server back, then gets everything', async () => {
  // Batches of ~100 KB, so that what the HTTP/2 windows can hold stays far below the total.
  const total = 1500;
  const s = client.query(scenario(generated(1, 1000, { repeat: total })));
  const reader = s.getReader();
  await reader.read();
  // Wait until the server can send no more, then check it is held well short of the end.
  const record = await heldBack();
  assert.ok(record.sent < total / 2, `server sent ${record.sent} of ${total}`);
  assert.notEqual(record.state, 'ended');
  let n = 1;
  for (;;) {
    const { done } = await reader.read();
    if (done) break;
    n++;
  }
  assert.equal(n, total);
});

test('a consumer that pauses after some large batches holds the client a few batches ahead, under every serializer', async () => {
  // Batches of ~2.2 MB: the HTTP/2 windows hold some of them; what the client itself reads
  // ahead of its consumer is a few batches (rows) or a few MB (Raw), not 100 batches (the
  // windows hold some 15-30 of these batches; 100 ahead would put the server beyond 100).
  const total = 300;
  const read = 5;
  for (const serializer of [Serializer.Unsafe, Serializer.Library, Serializer.Raw]) {
    const c = new ZephyxDbClient(flight.host, undefined, serializer);
    const reader = c.query(scenario(generated(1, 40000, { repeat: total }))).getReader();
    const chunks = serializer === Serializer.Raw ? read : read * 40000;
    for (let i = 0; i < chunks; i++) await reader.read();
    const record = await heldBack();
    assert.ok(record.sent - read < 60, `${serializer}: the server sent ${record.sent} batches of ${total}, ${read} read`);
    await reader.cancel();
    await flight.waitCall(record.id, { cancelled: true });
  }
});

test('cancel() and break end the server call; other queries carry on', async () => {
  const long = generated(1, 10, { repeat: 100000 });
  const other = client.query(scenario(generated(1, 10, { repeat: 300 })));
  const first = await flight.call('last');

  const s = client.query(scenario(long));
  const reader = s.getReader();
  await reader.read();
  await reader.cancel();
  let record = await flight.waitCall('last', { cancelled: true });
  assert.ok(record.sent < 100000);

  for await (const chunk of client.query(scenario(long))) {
    assert.ok(chunk.length > 0);
    break;
  }
  record = await flight.waitCall('last', { cancelled: true });
  assert.ok(record.sent < 100000);

  const stream = client.query(scenario(long));
  await stream.cancel();
  await flight.waitCall('last', { cancelled: true });

  assert.equal((await collect(other)).chunks.length, 300);
  assert.equal((await flight.call(first.id)).state, 'ended');
});

test('50 concurrent queries on one client share its connection and all complete', async () => {
  const before = (await flight.connections()).connections;
  const results = await Promise.all(
    Array.from({ length: 50 }, () => collect(client.query(scenario(generated(3, 10, { delayMs: 10 }))))),
  );
  for (const r of results) {
    assert.equal(r.error, undefined);
    assert.equal(r.chunks.length, 3);
  }
  assert.equal((await flight.connections()).connections, before);
});

test('a connection reset between queries is re-established by the next query', async () => {
  assert.equal((await collect(client.query(scenario(generated(1))))).chunks.length, 1);
  await flight.resetConnections();
  await new Promise((r) => setTimeout(r, 100));
  assert.equal((await collect(client.query(scenario(generated(2))))).chunks.length, 2);
});

test('a server that cannot be reached fails the query with "Service was not ready"', async () => {
  const other = await startFlightServer();
  const c = new ZephyxDbClient(other.host, undefined, Serializer.Raw);
  await other.close();
  await new Promise((r) => setTimeout(r, 300));
  assert.throws(() => c.query(scenario(generated(1))), (err) => {
    assert.equal(err.code, 'GenericFailure');
    assert.match(err.message, /Unknown: Service was not ready: /);
    return true;
  });
});

test('without a global ReadableStream, query throws GenericFailure before anything is sent', async () => {
  const before = (await flight.calls()).length;
  const saved = globalThis.ReadableStream;
  globalThis.ReadableStream = undefined;
  try {
    assert.throws(() => client.query(scenario(generated(1))), (err) => {
      assert.equal(err.code, 'GenericFailure');
      assert.equal(err.message, 'ReadableStream is not supported in this Node.js version');
      return true;
    });
  } finally {
    globalThis.ReadableStream = saved;
  }
  assert.equal((await flight.calls()).length, before);
});

test('query needs a ZephyxDbClient receiver', () => {
  assert.throws(() => ZephyxDbClient.prototype.query.call({}, { database: 'd', query: 'q' }), /ZephyxDBClient/);
});
