'use strict';
// The development server (examples/dev-server/) against independent peers: line protocol
// written by hand over plain HTTP, queries sent by a bare @grpc/grpc-js client and read with
// apache-arrow.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const grpc = require('@grpc/grpc-js');
const arrow = require('apache-arrow');
const { spawnDevServer } = require('../../examples/dev-server/spawn.js');
const { encodeTicket, decodeFlightData } = require('../fixtures/flight-data.js');

async function write(url, pathAndQuery, body, headers = {}) {
  const res = await fetch(url + pathAndQuery, { method: 'POST', body, headers });
  const text = await res.text();
  return { status: res.status, body: text ? JSON.parse(text) : null };
}

// Runs a DoGet with a JSON ticket; resolves to { table, batchRows, frames } (frames: the
// FlightData messages received) or { error }.
function query(url, ticket, token) {
  const client = new grpc.Client(url.replace(/^http:\/\//, ''), grpc.credentials.createInsecure());
  const t = Buffer.from(typeof ticket === 'string' ? ticket : JSON.stringify(ticket));
  const request = encodeTicket(t);
  const metadata = new grpc.Metadata();
  if (token) metadata.set('authorization', `Bearer ${token}`);
  const id = (b) => b;
  return new Promise((resolve) => {
    const call = client.makeServerStreamRequest('/arrow.flight.protocol.FlightService/DoGet', id, id, request, metadata);
    const parts = [];
    call.on('data', (m) => {
      const { header, body } = decodeFlightData(m);
      const prefix = Buffer.alloc(8);
      prefix.writeUInt32LE(0xffffffff, 0);
      prefix.writeInt32LE(header.length, 4);
      parts.push(prefix, header, body);
    });
    call.on('error', (err) => {
      client.close();
      resolve({ error: { code: err.code, details: err.details } });
    });
    call.on('end', () => {
      client.close();
      const reader = arrow.RecordBatchReader.from(Buffer.concat(parts));
      const batches = [...reader];
      const table = new arrow.Table(reader.schema, batches);
      resolve({ table, batchRows: batches.map((b) => b.numRows), frames: parts.length / 3 });
    });
  });
}

const rows = (table) => table.toArray().map((r) => ({ ...r.toJSON() }));
const typeOf = (table, name) => String(table.schema.fields.find((f) => f.name === name).type);

test('line protocol of every element and field kind is queried back with its values and types', async (t) => {
  const server = await spawnDevServer();
  t.after(() => server.close());
  const lines = [
    'cpu\\ load,host=server\\ 1,re\\,g\\=ion=eu\\=west count=3i,note="say \\"hi\\" \\\\ back\nslash",ok=true,usage=0.5,big=18446744073709551615u,neg=-9223372036854775808i,e=1.5e3 1700000000123456789',
    '# a comment, then a blank line',
    '',
    'cpu\\ load,host=server\\ 2 usage=-0,ok=F,count=-1i 1700000000123456790',
  ];
  assert.equal((await write(server.url, '/api/v3/write_lp?db=my%20db&precision=nanosecond', lines.join('\n'))).status, 204);
  const r = await query(server.url, { database: 'my db', query_type: 'sql', sql_query: 'SELECT * FROM "cpu load" ORDER BY time' });
  assert.ifError(r.error);
  assert.equal(typeOf(r.table, 'time'), 'Timestamp<NANOSECOND, UTC>');
  assert.equal(typeOf(r.table, 'host'), 'Dictionary<Int32, Utf8>');
  assert.equal(typeOf(r.table, 're,g=ion'), 'Dictionary<Int32, Utf8>');
  assert.deepEqual(
    ['count', 'note', 'ok', 'usage', 'big', 'neg', 'e'].map((n) => typeOf(r.table, n)),
    ['Int64', 'Utf8', 'Bool', 'Float64', 'Uint64', 'Int64', 'Float64'],
  );
  const times = [...r.table.getChild('time').data[0].values];
  assert.deepEqual(times, [1700000000123456789n, 1700000000123456790n]);
  const [a, b] = rows(r.table);
  assert.deepEqual(
    { host: a.host, region: a['re,g=ion'], count: a.count, note: a.note, ok: a.ok, usage: a.usage, big: a.big, neg: a.neg, e: a.e },
    { host: 'server 1', region: 'eu=west', count: 3n, note: 'say "hi" \\ back\nslash', ok: true, usage: 0.5, big: 18446744073709551615n, neg: -9223372036854775808n, e: 1500 },
  );
  assert.deepEqual({ host: b.host, region: b['re,g=ion'], usage: Object.is(b.usage, -0), ok: b.ok, count: b.count, note: b.note }, { host: 'server 2', region: null, usage: true, ok: false, count: -1n, note: null });
});

test('timestamps are scaled by the precision of either endpoint; lines without one get the time of the write', async (t) => {
  const server = await spawnDevServer();
  t.after(() => server.close());
  const cases = [
    ['/api/v3/write_lp?db=p', 'nanosecond', 1n], ['/api/v3/write_lp?db=p', 'microsecond', 1000n],
    ['/api/v3/write_lp?db=p', 'millisecond', 1000000n], ['/api/v3/write_lp?db=p', 'second', 1000000000n],
    ['/api/v2/write?bucket=p&org=o', 'ns', 1n], ['/api/v2/write?bucket=p', 'us', 1000n],
    ['/api/v2/write?bucket=p', 'ms', 1000000n], ['/api/v2/write?bucket=p', 's', 1000000000n],
    ['/api/v3/write_lp?db=p', 's', 1000000000n], // a short form sent to the v3 endpoint
  ];
  for (const [i, [p, precision]] of cases.entries()) {
    const res = await write(server.url, `${p}&precision=${precision}`, `m,case=c${i} v=${i}i 1700000000`);
    assert.equal(res.status, 204, `${p} ${precision}: ${JSON.stringify(res.body)}`);
  }
  const before = BigInt(Date.now()) * 1000000n;
  assert.equal((await write(server.url, '/api/v3/write_lp?db=p', 'm,case=now v=-1i')).status, 204);
  const after = BigInt(Date.now()) * 1000000n;
  const r = await query(server.url, { database: 'p', query_type: 'sql', sql_query: 'SELECT "case", v, time FROM m ORDER BY v' });
  assert.ifError(r.error);
  const got = rows(r.table);
  assert.equal(got.length, cases.length + 1);
  const time = r.table.getChild('time');
  const nanos = (i) => time.data[0].values[i];
  assert.ok(nanos(0) >= before && nanos(0) <= after, 'a line without a timestamp is stamped with the time of the write');
  for (const [i, [, , scale]] of cases.entries()) assert.equal(nanos(i + 1), 1700000000n * scale, `case ${i}`);
});

test('a bad line rejects the whole write with 400 and a JSON body naming it', async (t) => {
  const server = await spawnDevServer();
  t.after(() => server.close());
  assert.equal((await write(server.url, '/api/v3/write_lp?db=d', 'm,host=a v=1i 1')).status, 204);
  const bad = [
    ['m v=1i 2\nm', 2, /missing fields/],
    ['m v=1i 2\nm v=1.5 3', 2, /field "v" of "m" has type integer; this line writes it as float/],
    ['m,v=x w=1 3', 1, /"v" is a field of "m" and cannot be written as a tag/],
    ['m w=NaN', 1, /invalid value "NaN"/],
    ['m w=1 1.5', 1, /invalid timestamp "1.5"/],
    ['m w=9223372036854775808i', 1, /out of the signed 64-bit range/],
    ['m w=-1u', 1, /negative/],
    ['m w="open', 1, /unterminated string/],
    ['m,host= w=1', 1, /tag "host" has an empty value/],
    ['m,Host=b w=1', 1, /differs only in case/],
    ['m w=1 99999999999', 1, /out of range/], // seconds that overflow nanoseconds
  ];
  for (const [body, line, message] of bad) {
    // A good first line ("n") that must not be stored either.
    const res = await write(server.url, '/api/v3/write_lp?db=d&precision=second', `n ok=1 1\n${body}`);
    assert.equal(res.status, 400, body);
    assert.match(res.body.error, new RegExp(`line ${line + 1}`), body);
    const entry = res.body.data.find((e) => e.line_number === line + 1);
    assert.ok(entry, `${body}: ${JSON.stringify(res.body)}`);
    assert.match(entry.error_message, message, body);
    assert.equal(entry.original_line, body.split('\n')[line - 1]);
  }
  // Nothing of the rejected writes was stored: no table "n", and "m" holds its first row only.
  const n = await query(server.url, { database: 'd', query_type: 'sql', sql_query: 'SELECT * FROM n' });
  assert.match(n.error.details, /Table with name n does not exist/);
  const m = await query(server.url, { database: 'd', query_type: 'sql', sql_query: 'SELECT count(*) AS c FROM m' });
  assert.equal(rows(m.table)[0].c, 1n);
  for (const [p, code] of [['/api/v3/write_lp', 400], ['/api/v3/write_lp?db=d&precision=minute', 400], ['/api/v1/write?db=d', 404]]) {
    const res = await write(server.url, p, 'm v=1i');
    assert.equal(res.status, code, p);
    assert.equal(typeof res.body.error, 'string');
  }
});

test('with --token, writes and queries need it', async (t) => {
  const server = await spawnDevServer(['--token', 's3cret']);
  t.after(() => server.close());
  const lp = 'm v=1i 1';
  assert.equal((await write(server.url, '/api/v3/write_lp?db=d', lp)).status, 401);
  assert.equal((await write(server.url, '/api/v2/write?bucket=d', lp, { authorization: 'Token wrong' })).status, 401);
  assert.equal((await write(server.url, '/api/v2/write?bucket=d', lp, { authorization: 'Token s3cret' })).status, 204);
  const ticket = { database: 'd', query_type: 'sql', sql_query: 'SELECT v FROM m' };
  assert.equal((await query(server.url, ticket)).error.code, grpc.status.UNAUTHENTICATED);
  assert.equal((await query(server.url, ticket, 'wrong')).error.code, grpc.status.UNAUTHENTICATED);
  assert.deepEqual(rows((await query(server.url, ticket, 's3cret')).table), [{ v: 1n }]);
});

test('queries bind params, batch at most 8,192 rows and explain their failures', async (t) => {
  const server = await spawnDevServer();
  t.after(() => server.close());
  const lines = [];
  for (let i = 0; i < 20000; i++) lines.push(`cpu,host=h${i % 3} usage=${i / 10},n=${i}i ${i}`);
  assert.equal((await write(server.url, '/api/v3/write_lp?db=metrics', lines.join('\n'))).status, 204);

  const all = await query(server.url, { database: 'metrics', query_type: 'sql', sql_query: 'SELECT * FROM cpu' });
  assert.equal(all.table.numRows, 20000);
  assert.ok(all.batchRows.every((n) => n > 0 && n <= 8192), String(all.batchRows));

  const filtered = await query(server.url, {
    database: 'metrics', params: { host: 'h1', min: '19990' }, query_type: 'sql',
    sql_query: 'SELECT host, n FROM cpu WHERE host = $host AND n >= $min ORDER BY n',
  });
  assert.deepEqual(rows(filtered.table), [{ host: 'h1', n: 19990n }, { host: 'h1', n: 19993n }, { host: 'h1', n: 19996n }, { host: 'h1', n: 19999n }]);

  const agg = await query(server.url, {
    database: 'metrics', query_type: 'sql',
    sql_query: 'SELECT host, count(*) AS points, sum(n) AS total, max(time) AS last FROM cpu GROUP BY host ORDER BY host',
  });
  assert.equal(typeOf(agg.table, 'host'), 'Dictionary<Int32, Utf8>');
  assert.equal(typeOf(agg.table, 'total'), 'Int64');
  assert.equal(typeOf(agg.table, 'last'), 'Timestamp<NANOSECOND, UTC>');
  assert.deepEqual(rows(agg.table).map((r) => [r.host, r.points]), [['h0', 6667n], ['h1', 6667n], ['h2', 6666n]]);

  const empty = await query(server.url, { database: 'metrics', query_type: 'sql', sql_query: 'SELECT * FROM cpu WHERE false' });
  assert.equal(empty.frames, 1, 'an empty result is its schema alone');
  assert.equal(empty.table.numRows, 0);
  assert.equal(empty.table.schema.fields.length, 4);

  const failures = [
    [{ database: 'nope', query_type: 'sql', sql_query: 'SELECT 1' }, grpc.status.NOT_FOUND, /database not found: nope/],
    [{ database: 'metrics', query_type: 'sql', sql_query: 'SELEC 1' }, grpc.status.INVALID_ARGUMENT, /SQL error: Parser Error/],
    [{ database: 'metrics', query_type: 'sql', sql_query: 'SELECT * FROM cpu WHERE host = $host' }, grpc.status.INVALID_ARGUMENT, /\$host has no value/],
    [{ database: 'metrics', query_type: 'zephyxQl', sql_query: 'SELECT 1' }, grpc.status.UNIMPLEMENTED, /query type "zephyxQl"/],
    [{ database: 'metrics', query_type: 'sql', sql_query: 'SELECT INTERVAL 1 DAY AS i' }, grpc.status.INVALID_ARGUMENT, /column "i" has type INTERVAL/],
    ['not json', grpc.status.INVALID_ARGUMENT, /not JSON/],
  ];
  for (const [ticket, code, message] of failures) {
    const r = await query(server.url, ticket);
    assert.ok(r.error, JSON.stringify(ticket));
    assert.equal(r.error.code, code, r.error.details);
    assert.match(r.error.details, message);
  }
});

test('--data keeps tables in a DuckDB file across restarts', async (t) => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'zx-dev-'));
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  const file = path.join(dir, 'dev.duckdb');
  let server = await spawnDevServer(['--data', file]);
  assert.equal((await write(server.url, '/api/v3/write_lp?db=keep', 'm,host=a v=1i,s="x" 5')).status, 204);
  await server.close();
  server = await spawnDevServer(['--data', file]);
  t.after(() => server.close());
  assert.equal((await write(server.url, '/api/v3/write_lp?db=keep', 'm,host=b,dc=z v=2i 6')).status, 204);
  assert.equal((await write(server.url, '/api/v3/write_lp?db=keep', 'm v=2.5 7')).status, 400, 'the field type is remembered');
  const r = await query(server.url, { database: 'keep', query_type: 'sql', sql_query: 'SELECT host, dc, v, s FROM m ORDER BY time' });
  assert.equal(typeOf(r.table, 'host'), 'Dictionary<Int32, Utf8>', 'tags stay tags');
  assert.deepEqual(rows(r.table), [{ host: 'a', dc: null, v: 1n, s: 'x' }, { host: 'b', dc: 'z', v: 2n, s: null }]);
});

test('gzip bodies are stored as their lines; a damaged one is answered 400 and stores nothing', async (t) => {
  const zlib = require('node:zlib');
  const server = await spawnDevServer();
  t.after(() => server.close());
  const body = Array.from({ length: 50 }, (_, i) => `zipped,host=h${i % 3} v=${i}i ${1700000000 + i}`).join('\n');
  const gz = zlib.gzipSync(body);
  const ok = await write(server.url, '/api/v3/write_lp?db=gz&precision=second', gz, { 'content-encoding': 'gzip' });
  assert.equal(ok.status, 204);
  const damaged = Buffer.from(gz);
  damaged[damaged.length - 6] ^= 0xff; // the CRC no longer matches
  const bad = await write(server.url, '/api/v3/write_lp?db=gz&precision=second', damaged, { 'content-encoding': 'gzip' });
  assert.equal(bad.status, 400);
  const truncated = await write(server.url, '/api/v3/write_lp?db=gz&precision=second', gz.subarray(0, 20), { 'content-encoding': 'gzip' });
  assert.equal(truncated.status, 400);
  const { table } = await query(server.url, { database: 'gz', sql_query: 'SELECT count(*) AS n FROM zipped', query_type: 'sql' });
  assert.equal(Number(rows(table)[0].n), 50);
});
