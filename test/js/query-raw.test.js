'use strict';
// The Raw serializer through real queries: every golden stream, served as Flight messages, comes
// back as one IPC stream per batch that apache-arrow and @uwdata/flechette read to the values of
// the original (dictionaries, nested types, custom metadata included); damaged and compressed
// streams end in a clean stream error or in correct values, never in a crash.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const arrow = require('apache-arrow');
const { startFlightServer, scenarioQuery: scenario, collect } = require('../fixtures/harness');
const fd = require('../fixtures/flight-data');
const { ZephyxDbClient, Serializer } = require('../..');

const goldenCorpus = require('../fixtures/golden-corpus');
const corpus = goldenCorpus.integration;
const streams = corpus ? fs.readdirSync(corpus).filter((n) => /^generated_.*\.stream$/.test(n)).sort() : [];

const json = (v) => JSON.stringify(v, (k, x) => (typeof x === 'bigint' ? `${x}n` : x instanceof Map ? [...x] : x));

let flechette;
const readers = {
  'apache-arrow': async (bytes) => {
    const t = arrow.tableFromIPC(bytes);
    return { schema: t.schema.fields.map(String), rows: t.toArray().map(json) };
  },
  flechette: async (bytes) => {
    flechette ??= await import('@uwdata/flechette');
    const t = flechette.tableFromIPC(bytes, { useBigInt: true, useMap: true });
    return { schema: t.schema.fields.map((f) => json(f)), rows: t.toArray().map(json) };
  },
};

// The chunks, read one by one, give the original's schema and, together, its rows.
async function sameAsOriginal(reader, original, chunks) {
  let want;
  try {
    want = await reader(original);
  } catch {
    return false;  // the library cannot read this type at all
  }
  const rows = [];
  for (const c of chunks) {
    const got = await reader(c);
    assert.deepEqual(got.schema, want.schema);
    rows.push(...got.rows);
  }
  assert.deepEqual(rows, want.rows);
  return true;
}

// What a framer of the published format makes of each batch of a stream: the schema, the
// dictionaries in effect (each id's last replacement, in arrival order), the batch, every body at
// a multiple of 64 bytes; null for a stream with delta dictionaries (which are not passed on as
// they came).
function framedBatches(bytes) {
  const out = [];
  let schema;
  const dictionaries = new Map();
  for (const m of fd.splitIpcStream(bytes)) {
    const info = fd.messageInfo(m.header);
    if (info.type === 'Schema') schema = m;
    else if (info.type === 'DictionaryBatch') {
      if (info.isDelta) return null;
      dictionaries.delete(info.id);
      dictionaries.set(info.id, m);
    } else if (info.type === 'RecordBatch') out.push(fd.joinIpcMessages([schema, ...dictionaries.values(), m], { alignment: 64 }));
  }
  return out;
}

// Two batches of a dictionary column (and a plain one), the second's dictionary replacing the
// first's or extending it by a delta, as apache-arrow writes them.
function dictionaryStream(second) {
  const type = new arrow.Dictionary(new arrow.Utf8(), new arrow.Int32(), 0);
  const schema = new arrow.Schema([new arrow.Field('d', type, true), new arrow.Field('n', new arrow.Int32(), true)]);
  const int32 = (values) => arrow.makeData({ type: new arrow.Int32(), length: values.length, nullCount: 0, data: Int32Array.from(values) });
  const batch = (codes, dictionary) => {
    const d = arrow.makeData({ type, length: codes.length, nullCount: 0, data: Int32Array.from(codes), dictionary });
    const children = [d, int32(codes.map((c) => c * 10))];
    return new arrow.RecordBatch(schema, arrow.makeData({ type: new arrow.Struct(schema.fields), length: codes.length, nullCount: 0, children }));
  };
  const first = arrow.vectorFromArray(['a', 'b'], new arrow.Utf8());
  const next = second === 'delta' ? first.concat(arrow.vectorFromArray(['c'], new arrow.Utf8())) : arrow.vectorFromArray(['x', 'y', 'c'], new arrow.Utf8());
  return Buffer.from(arrow.tableToIPC(new arrow.Table([batch([0, 1, 0], first), batch([2, 0], next)]), 'stream'));
}

let flight;
let client;
test.before(async () => {
  flight = await startFlightServer();
  client = new ZephyxDbClient(flight.host, undefined, Serializer.Raw);
});
test.after(() => flight.close());

test('every golden stream reads back through Raw to the original values', { skip: goldenCorpus.skip }, async (t) => {
  assert.ok(streams.length > 0, goldenCorpus.missing || `no golden streams under ${corpus}`);
  for (const name of streams) {
    const original = fs.readFileSync(path.join(corpus, name));
    const { chunks, error } = await collect(client.query(scenario({ corpus: name })));
    assert.equal(error, undefined, `${name}: ${error && error.message}`);
    const batches = (await flight.call('last')).planned;  // messages; at least one per batch
    assert.ok(chunks.length <= batches, name);
    let checked = 0;
    for (const [label, reader] of Object.entries(readers)) {
      if (await sameAsOriginal(reader, original, chunks)) checked++;
      else t.diagnostic(`${name}: ${label} cannot read the original`);
    }
    assert.ok(checked > 0, `${name}: no reader could compare`);
  }
});

test('streams of the JavaScript writers read back the same, dictionary replacement included', async () => {
  flechette ??= await import('@uwdata/flechette');
  const f = flechette;
  const table = f.tableFromArrays(
    { d: ['p', 'q', 'p', null], n: [1, 2, 3, 4], l: [[1], [], null, [2, 3]] },
    { types: { d: f.dictionary(f.utf8(), f.int16()), n: f.int32(), l: f.list(f.int32()) } },
  );
  const fromFlechette = f.tableToIPC(table, { format: 'stream' });
  const a1 = arrow.tableFromArrays({ s: ['x', 'y', 'x'], v: Float64Array.from([1.5, NaN, -0]) });
  const a2 = arrow.tableFromArrays({ s: ['z', 'x'], v: Float64Array.from([Infinity, 2]) });
  const fromArrow = arrow.tableToIPC(a1.concat(a2), 'stream');
  for (const bytes of [fromFlechette, fromArrow]) {
    const { chunks, error } = await collect(client.query(scenario({ ipc: Buffer.from(bytes).toString('base64') })));
    assert.equal(error, undefined);
    assert.ok(await sameAsOriginal(readers['apache-arrow'], bytes, chunks));
    assert.ok(await sameAsOriginal(readers.flechette, bytes, chunks));
  }
});

test('each batch comes out as exactly the bytes of its received messages, framed; deltas are encoded anew with the same values', async () => {
  const cases = [
    // small and empty batches, a batch above 1 MB: messages in one gRPC slice and in many
    ['bench6 of 1, 1000, 0, 8192 and 60000 rows', { generate: { columns: 'bench6', batchRows: [1, 1000, 0, 8192, 60000] } }],
    ['bench24 by flechette, three dictionaries', { generate: { columns: 'bench24', batches: 3, batchRows: 5000, writer: 'flechette' } }],
    ['app metadata in every message', { generate: { columns: 'bench6', batchRows: [3, 9000] }, appMetadata: Buffer.from('meta').toString('base64') }],
    ['a replaced dictionary', { ipc: dictionaryStream('replacement').toString('base64') }],
    ['a delta dictionary', { ipc: dictionaryStream('delta').toString('base64') }],
  ];
  flechette ??= await import('@uwdata/flechette');
  for (const [name, s] of cases) {
    const bytes = s.ipc ? Buffer.from(s.ipc, 'base64') : fd.generateStream(s.generate);
    const { chunks, error } = await collect(client.query(scenario(s)));
    assert.equal(error, undefined, `${name}: ${error && error.message}`);
    const framed = framedBatches(bytes);
    if (framed) {
      assert.equal(chunks.length, framed.length, name);
      chunks.forEach((c, i) => assert.ok(c.equals(framed[i]), `${name}: batch ${i} differs from its framed messages`));
    }
    // Each chunk alone is one stream, and together they read back to the original's rows.
    const want = arrow.tableFromIPC(bytes);
    assert.equal(chunks.length, want.batches.length, name);
    chunks.forEach((c, i) => assert.equal(arrow.tableFromIPC(c).numRows, want.batches[i].numRows, `${name}: batch ${i}`));
    assert.ok(await sameAsOriginal(readers['apache-arrow'], bytes, chunks), name);
    assert.ok(await sameAsOriginal(readers.flechette, bytes, chunks), name);
  }
});

test('damaged messages give a clean stream error after the batches before them', async () => {
  const base = { generate: { columns: ['value:float64', 'message:string', 'count:int64'], batches: 3, batchRows: 20 } };
  let errors = 0;
  for (const at of [0, 1, 2, 3]) {
    for (const part of ['header', 'body']) {
      for (const how of ['truncate', 'garbage', 'zeroes', 'empty']) {
        const { chunks, error } = await collect(client.query(scenario({ ...base, damage: [{ at, [part]: how }] })));
        const where = `${part} ${how} at ${at}`;
        if (error) {
          errors++;
          assert.equal(error.code, 'GenericFailure', where);
          assert.match(error.message, /^Query stream failed: /, where);
          assert.ok(chunks.length <= Math.max(0, at - 1), `${where}: ${chunks.length} chunks`);
        }
        for (const c of chunks) assert.equal(arrow.tableFromIPC(c).numRows, 20, where);
      }
    }
  }
  assert.ok(errors >= 8, `${errors} damaged streams errored`);
  for (const how of ['truncate', 'garbage']) {
    const { error } = await collect(client.query(scenario({ ...base, damage: [{ at: 2, raw: how }] })));
    assert.match(error.message, /^Query stream failed: /);
  }
});

test('a compressed stream errors cleanly or reads back as uncompressed IPC', async () => {
  flechette ??= await import('@uwdata/flechette');
  const f = flechette;
  // A codec whose "compressed" form is the bytes themselves: the stream is marked compressed
  // and every buffer is framed with its length, whatever the decoder then makes of it.
  const codec = { encode: (b) => b, decode: (b) => b };
  f.setCompressionCodec(f.CompressionType.ZSTD, codec);
  const table = f.tableFromArrays({ n: [1, 2, 3], s: ['a', 'bb', null] }, { types: { n: f.int32(), s: f.utf8() } });
  const bytes = f.tableToIPC(table, { format: 'stream', codec: f.CompressionType.ZSTD });
  const { chunks, error } = await collect(client.query(scenario({ ipc: Buffer.from(bytes).toString('base64') })));
  if (error) {
    assert.equal(error.code, 'GenericFailure');
    assert.match(error.message, /^Query stream failed: .*(compress|ZSTD|zstd)/i);
    assert.equal(chunks.length, 0);
  } else {
    // apache-arrow cannot read compressed bodies: reading the chunks proves they are plain.
    const rows = chunks.flatMap((c) => arrow.tableFromIPC(c).toArray().map(json));
    assert.deepEqual(rows, [{ n: 1, s: 'a' }, { n: 2, s: 'bb' }, { n: 3, s: null }].map(json));
  }
});

test('LZ4 and ZSTD compressed streams come out as plain IPC with the same values', async () => {
  flechette ??= await import('@uwdata/flechette');
  const f = flechette;
  const lz4 = require('lz4js');
  const { ZstdCodec } = require('zstd-codec');
  const zstd = await new Promise((resolve) => ZstdCodec.run((z) => resolve(new z.Simple())));
  const words = ['alpha', 'beta', 'gamma'];
  const n = 2000;
  const table = f.tableFromArrays(
    {
      n: Array.from({ length: n }, (_, i) => (i % 7 === 3 ? null : i % 100)),
      s: Array.from({ length: n }, (_, i) => words[i % 3]),
      d: Array.from({ length: n }, (_, i) => words[(i >> 4) % 3]),
    },
    { types: { n: f.int32(), s: f.utf8(), d: f.dictionary(f.utf8(), f.int32()) } },
  );
  const plain = f.tableToIPC(table, { format: 'stream' });
  const want = arrow.tableFromIPC(plain).toArray().map(json);
  const codecs = {
    [f.CompressionType.LZ4_FRAME]: { encode: (b) => lz4.compress(b), decode: (b) => Uint8Array.from(lz4.decompress(b)) },
    [f.CompressionType.ZSTD]: { encode: (b) => zstd.compress(b, 3), decode: (b) => zstd.decompress(b) },
  };
  for (const [type, codec] of Object.entries(codecs)) {
    f.setCompressionCodec(Number(type), codec);
    const bytes = f.tableToIPC(table, { format: 'stream', codec: Number(type) });
    assert.ok(bytes.length < plain.length, 'the stream is really compressed');
    const { chunks, error } = await collect(client.query(scenario({ ipc: Buffer.from(bytes).toString('base64') })));
    assert.equal(error, undefined, error && error.message);
    // apache-arrow cannot read compressed bodies: reading the chunks proves they are plain.
    assert.deepEqual(chunks.flatMap((c) => arrow.tableFromIPC(c).toArray().map(json)), want);
  }
});
