'use strict';
// The Arrow layer against the golden integration corpus and two independent Arrow readers.
//
// For every generated_*.stream: our decoder (through build/arrow_tool dump) must give the values
// of its .json.gz description; re-encoding every batch with our encoder must give streams that
// apache-arrow and @uwdata/flechette read to the same values as the original stream, and that
// our decoder reads back identically.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const zlib = require('node:zlib');
const { execFileSync } = require('node:child_process');
const arrow = require('apache-arrow');

const root = path.join(__dirname, '..', '..');
const tool = process.env.ZX_ARROW_TOOL || path.join(root, 'build', 'arrow_tool');
const goldenCorpus = require('../fixtures/golden-corpus');
const corpus = goldenCorpus.integration;
const streams = corpus ? fs.readdirSync(corpus).filter((n) => /^generated_.*\.stream$/.test(n)).sort() : [];

// JSON.parse, keeping integers beyond double precision exact (as strings).
function parseExact(text) {
  return JSON.parse(text.replace(/([[:,]\s*)(-?\d{16,})(?=\s*[,\]}])/g, '$1"$2"'));
}

function runTool(...args) {
  return execFileSync(tool, args, { maxBuffer: 1 << 28 }).toString();
}

function normType(t) {
  const out = { ...t };
  if (out.name === 'decimal' && out.bitWidth === undefined) out.bitWidth = 128;
  return out;
}

// Custom metadata is a map: writers may store its pairs in any order.
const sortedKv = (md) => [...(md || [])].sort((x, y) => (x.key < y.key ? -1 : x.key > y.key ? 1 : 0));

// Writers may number dictionaries their own way (Arrow C++ gives every dictionary-encoded field
// its own id, even where the description shares one) and give map entries the canonical names
// "entries", "key", "value": `ids` collects the (expected id, actual id) of every encoded
// field, and names below a map are not compared.
function compareField(exp, act, where, ids, underMap = false) {
  if (!underMap) assert.equal(act.name, exp.name, `${where}: name`);
  assert.equal(act.nullable, exp.nullable, `${where}: nullable`);
  assert.deepEqual(normType(act.type), normType(exp.type), `${where}: type`);
  assert.equal(Boolean(act.dictionary), Boolean(exp.dictionary), `${where}: dictionary encoding`);
  if (exp.dictionary) {
    const { id: expId, ...expRest } = exp.dictionary;
    const { id: actId, ...actRest } = act.dictionary;
    assert.deepEqual(actRest, expRest, `${where}: dictionary`);
    ids.push({ expId, actId, field: exp });
  }
  assert.deepEqual(sortedKv(act.metadata), sortedKv(exp.metadata), `${where}: metadata`);
  assert.equal(act.children.length, exp.children.length, `${where}: children`);
  const map = underMap || exp.type.name === 'map';
  exp.children.forEach((c, i) => compareField(c, act.children[i], `${where}.${c.name}`, ids, map));
}

function sameValue(field, e, a) {
  if (field.type.name === 'floatingpoint' && !field.dictionary) {
    if (field.type.precision === 'SINGLE') return Math.fround(Number(e)) === Math.fround(Number(a));
    if (field.type.precision === 'HALF') return Math.abs(Number(e) - Number(a)) <= 1e-3 * Math.max(1, Math.abs(Number(e)));
    return Number(e) === Number(a);
  }
  return JSON.stringify(e) === JSON.stringify(a);
}

// One column of the integration JSON against our dump of it. The values of null slots are not
// part of the data (writers zero them or leave anything there), so DATA is compared where valid.
function compareColumn(field, exp, act, where, underMap = false) {
  if (!underMap) assert.equal(act.name, exp.name, `${where}: name`);
  assert.equal(act.count, exp.count, `${where}: count`);
  for (const key of new Set([...Object.keys(exp), ...Object.keys(act)])) {
    if (key === 'name' || key === 'count' || key === 'children') continue;
    const e = exp[key];
    const a = act[key];
    if ((key === 'OFFSET') && exp.count === 0 && (e || []).length <= 1 && (a || []).length <= 1) continue;
    assert.ok(Array.isArray(e) && Array.isArray(a), `${where}: ${key} present in only one side`);
    assert.equal(a.length, e.length, `${where}: ${key} length`);
    for (let i = 0; i < e.length; i++) {
      if (key === 'DATA' && exp.VALIDITY && exp.VALIDITY[i] === 0) continue;
      const ok = key === 'DATA' ? sameValue(field, e[i], a[i]) : JSON.stringify(e[i]) === JSON.stringify(a[i]);
      assert.ok(ok, `${where}: ${key}[${i}] expected ${JSON.stringify(e[i])}, got ${JSON.stringify(a[i])}`);
    }
  }
  const ec = exp.children || [];
  const ac = act.children || [];
  assert.equal(ac.length, ec.length, `${where}: children`);
  const map = underMap || field.type.name === 'map';
  ec.forEach((c, i) => compareColumn(field.children[i], c, ac[i], `${where}.${c.name}`, map));
}

function compareDump(exp, act, name) {
  assert.equal(act.schema.fields.length, exp.schema.fields.length, `${name}: field count`);
  const ids = [];
  exp.schema.fields.forEach((f, i) => compareField(f, act.schema.fields[i], `${name}:${f.name}`, ids));
  assert.deepEqual(sortedKv(act.schema.metadata), sortedKv(exp.schema.metadata), `${name}: schema metadata`);
  assert.equal(act.batches.length, exp.batches.length, `${name}: batch count`);
  exp.batches.forEach((b, k) => {
    assert.equal(act.batches[k].count, b.count, `${name}: batch ${k} row count`);
    b.columns.forEach((c, i) => compareColumn(exp.schema.fields[i], c, act.batches[k].columns[i], `${name}[${k}].${c.name}`));
  });
  // Dictionaries: the last one of each id, compared field by field.
  const last = (list) => new Map((list || []).map((d) => [d.id, d.data]));
  const ed = last(exp.dictionaries);
  const ad = last(act.dictionaries);
  for (const { expId, actId, field } of ids) {
    const want = ed.get(expId);
    const mine = ad.get(actId);
    assert.ok(want && mine, `${name}: dictionary ${expId}/${actId} missing`);
    assert.equal(mine.count, want.count, `${name}: dictionary ${expId} length`);
    const { name: _, ...expColumn } = want.columns[0];
    const { name: __, ...actColumn } = mine.columns[0];
    compareColumn(field, { name: '', ...expColumn }, { name: '', ...actColumn }, `${name}:dict${expId}`);
  }
}

// A library-neutral, content-only form of a value read by a JavaScript Arrow library.
function plain(v, depth = 0) {
  if (depth > 40) throw new Error('value nested too deeply');
  if (v === null || v === undefined) return null;
  if (typeof v === 'bigint') return `${v}n`;
  if (typeof v === 'number') return Number.isNaN(v) ? 'NaN' : v;
  if (typeof v !== 'object') return v;
  if (v instanceof Date) return `date:${v.getTime()}`;
  if (ArrayBuffer.isView(v)) return Array.from(v, (x) => plain(x, depth + 1));
  if (v instanceof Map) return [...v].map(([k, x]) => [plain(k, depth + 1), plain(x, depth + 1)]);
  if (Array.isArray(v)) return v.map((x) => plain(x, depth + 1));
  if (typeof v.toArray === 'function' && typeof v.get === 'function' && 'length' in v) {
    const out = [];
    for (let i = 0; i < v.length; i++) out.push(plain(v.get(i), depth + 1));
    return out;
  }
  if (typeof v.toJSON === 'function') return plain(v.toJSON(), depth + 1);
  if (typeof v[Symbol.iterator] === 'function') return [...v].map((x) => plain(x, depth + 1));
  return Object.fromEntries(Object.entries(v).map(([k, x]) => [k, plain(x, depth + 1)]));
}

function arrowJsRows(bytes) {
  const t = arrow.tableFromIPC(bytes);
  const schema = t.schema.fields.map((f) => [f.name, String(f.type), f.nullable, [...f.metadata]]);
  const cols = t.schema.fields.map((_, i) => {
    const c = t.getChildAt(i);
    const out = [];
    for (let r = 0; r < t.numRows; r++) out.push(plain(c.get(r)));
    return out;
  });
  return { schema, metadata: [...t.schema.metadata], numRows: t.numRows, cols };
}

let flechette;
async function flechetteRows(bytes) {
  flechette ??= await import('@uwdata/flechette');
  const t = flechette.tableFromIPC(bytes, { useBigInt: true, useDate: false, useMap: true });
  const schema = t.schema.fields.map((f) => [f.name, JSON.stringify(plain(f.type)), f.nullable, plain(f.metadata)]);
  const cols = t.children.map((c) => {
    const out = [];
    for (let r = 0; r < t.numRows; r++) out.push(plain(c.at(r)));
    return out;
  });
  return { schema, metadata: plain(t.schema.metadata), numRows: t.numRows, cols };
}

// Our per-batch streams, concatenated in the JavaScript form, equal the whole original stream.
async function readerAgrees(name, reader, original, reencoded, perBatch) {
  let want;
  try {
    want = await reader(original);
  } catch (e) {
    return `cannot read the original: ${e.message}`;  // the library lacks the type; nothing to compare
  }
  const got = await reader(reencoded);
  assert.deepEqual(got, want, `${name}: whole stream`);
  let row = 0;
  for (const bytes of perBatch) {
    const part = await reader(bytes);
    assert.deepEqual(part.schema, want.schema, `${name}: batch stream schema`);
    part.cols.forEach((c, i) => assert.deepEqual(c, want.cols[i].slice(row, row + part.numRows), `${name}: batch stream values`));
    row += part.numRows;
  }
  assert.equal(row, want.numRows, `${name}: rows of the batch streams`);
  return 'ok';
}

// The per-batch streams of `arrow_tool reencode`, in batch order.
function batchFiles(dir) {
  return fs.readdirSync(dir)
    .filter((n) => n.startsWith('batch-'))
    .sort((a, b) => parseInt(a.slice(6), 10) - parseInt(b.slice(6), 10))
    .map((n) => fs.readFileSync(path.join(dir, n)));
}

test('golden corpus is present', { skip: goldenCorpus.skip }, () => {
  assert.ok(streams.length > 0, goldenCorpus.missing || `no generated_*.stream under ${corpus}`);
  assert.ok(fs.existsSync(tool), `${tool} is not built`);
});

for (const name of streams) {
  const base = name.replace(/\.stream$/, '');
  test(`decodes ${base} value for value`, () => {
    const expected = parseExact(zlib.gunzipSync(fs.readFileSync(path.join(corpus, `${base}.json.gz`))).toString());
    const actual = parseExact(runTool('dump', path.join(corpus, name)));
    compareDump(expected, actual, base);
  });

  test(`re-encodes ${base} readably for our decoder and both JavaScript readers`, async (t) => {
    const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'zx-arrow-'));
    try {
      const src = path.join(corpus, name);
      runTool('reencode', src, dir);
      const all = path.join(dir, 'all.arrows');
      const perBatch = batchFiles(dir);

      // Our decoder: identical dump, schema and dictionaries included.
      const original = parseExact(runTool('dump', src));
      assert.deepEqual(parseExact(runTool('dump', all)).batches, original.batches);
      const again = parseExact(runTool('dump', all));
      compareDump(original, again, `${base} re-encoded`);

      // Every message of our output is 64-byte aligned and the stream ends with the marker.
      const bytes = fs.readFileSync(all);
      assert.deepEqual([...bytes.subarray(bytes.length - 8)], [255, 255, 255, 255, 0, 0, 0, 0]);
      assert.equal(bytes.length % 64, 8);

      const originalBytes = fs.readFileSync(src);
      const a = await readerAgrees('apache-arrow', arrowJsRows, originalBytes, bytes, perBatch);
      const f = await readerAgrees('flechette', flechetteRows, originalBytes, bytes, perBatch);
      if (a !== 'ok' || f !== 'ok') t.diagnostic(`${base}: apache-arrow ${a}; flechette ${f}`);
    } finally {
      fs.rmSync(dir, { recursive: true, force: true });
    }
  });
}

// Streams written by the two JavaScript libraries: our decoder reads them (dictionary
// replacement, 8-byte alignment, run-end encoding, maps included) and our re-encoding reads back
// to the same values in both libraries.
async function producerStreams() {
  flechette ??= await import('@uwdata/flechette');
  const f = flechette;
  const fromFlechette = f.tableFromArrays({
    i: [1, 2, null, 4],
    big: [1n, null, 9007199254740993n, -5n],
    s: ['a', null, 'ccc', ''],
    l: [[1, 2], null, [], [3]],
    st: [{ x: 1, y: 'a' }, null, { x: 3, y: 'c' }, { x: 4, y: null }],
    d: ['p', 'q', 'p', null],
    ts: [0, 1700000000000, null, -1],
    r: ['run', 'run', 'run', 'other'],
    dec: [1.25, -3.5, null, 0],
    m: [new Map([['k', 1]]), null, new Map(), new Map([['a', 2], ['b', 3]])],
  }, {
    types: {
      i: f.int32(), big: f.int64(), s: f.utf8(), l: f.list(f.int32()), st: f.struct({ x: f.int32(), y: f.utf8() }),
      d: f.dictionary(f.utf8(), f.int16()), ts: f.timestamp(f.TimeUnit.MILLISECOND, 'UTC'),
      r: f.runEndEncoded(f.int32(), f.utf8()), dec: f.decimal(10, 2), m: f.map(f.utf8(), f.int32()),
    },
  });
  const t1 = arrow.tableFromArrays({ n: Int32Array.from([1, 2, 3]), s: ['x', 'y', 'x'], f: Float64Array.from([1.5, NaN, -0]) });
  const t2 = arrow.tableFromArrays({ n: Int32Array.from([4, 5]), s: ['z', 'x'], f: Float64Array.from([Infinity, 2]) });
  return {
    flechette: f.tableToIPC(fromFlechette, { format: 'stream' }),
    'apache-arrow': arrow.tableToIPC(t1.concat(t2), 'stream'),
  };
}

test('reads and re-encodes streams of other producers', async (t) => {
  const streams = await producerStreams();
  for (const [producer, bytes] of Object.entries(streams)) {
    const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'zx-arrow-'));
    try {
      const src = path.join(dir, 'original.arrows');
      fs.writeFileSync(src, bytes);
      const original = parseExact(runTool('dump', src));
      assert.ok(original.batches.length > 0, producer);
      runTool('reencode', src, dir);
      const all = path.join(dir, 'all.arrows');
      assert.deepEqual(parseExact(runTool('dump', all)).batches, original.batches, producer);
      const perBatch = batchFiles(dir);
      const reencoded = fs.readFileSync(all);
      const a = await readerAgrees('apache-arrow', arrowJsRows, Buffer.from(bytes), reencoded, perBatch);
      const fl = await readerAgrees('flechette', flechetteRows, Buffer.from(bytes), reencoded, perBatch);
      assert.equal(producer === 'flechette' ? fl : a, 'ok', `${producer} reads its own stream`);
      t.diagnostic(`${producer}: apache-arrow ${a}; flechette ${fl}`);
    } finally {
      fs.rmSync(dir, { recursive: true, force: true });
    }
  }
});
