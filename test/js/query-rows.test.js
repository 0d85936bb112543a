'use strict';
// Row objects end to end: batches written by @uwdata/flechette and apache-arrow (independent
// writers) are served by the Flight scenario server and read through `client.query` under the
// Unsafe and Library serializers.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const zlib = require('node:zlib');
const { execFileSync } = require('node:child_process');
const fl = require('@uwdata/flechette');
const arrow = require('apache-arrow');
const { ZephyxDbClient, Serializer } = require('../..');
const { startFlightServer } = require('../fixtures/harness');
const goldenCorpus = require('../fixtures/golden-corpus');

const U = '<unsupported type>';
const MICRO = '\u00b5';

function ipcOf(columns, types) {
  return Buffer.from(fl.tableToIPC(fl.tableFromArrays(columns, { types }), { format: 'stream' }));
}

function ticketOf(source) {
  return { database: 'db', query: `scenario:${JSON.stringify(source)}` };
}

// Every chunk of the query; `error` is the stream's error, after the rows before it.
async function readAll(client, source) {
  const rows = [];
  try {
    for await (const row of client.query(ticketOf(source))) rows.push(row);
  } catch (error) {
    return { rows, error };
  }
  return { rows, error: null };
}

// A column `v` of one type under each serializer: the values JavaScript receives, or a failure
// whose message names the column and its type.
const CASES = [
  ['null', fl.nullType(), [null, null], [null, null], [null, null]],
  ['bool', fl.bool(), [true, false, null], [true, false, null], [true, false, null]],
  ['int8', fl.int8(), [-128, 127, null], [-128, 127, null], [-128, 127, null]],
  ['int16', fl.int16(), [-32768, 32767], [-32768, 32767], [-32768, 32767]],
  ['int32', fl.int32(), [-2147483648, null, 7], [-2147483648, null, 7], [-2147483648, null, 7]],
  ['uint8', fl.uint8(), [255, null], [255, null], [255, null]],
  ['uint16', fl.uint16(), [65535], [65535], [65535]],
  ['uint32', fl.uint32(), [4294967295, 0, null], [4294967295, 0, null], [4294967295, 0, null]],
  ['int64 small', fl.int64(), [1n, -2n, null], [1, -2, null], [1, -2, null]],
  ['int64 boundary', fl.int64(),
    [9007199254740991n, -9007199254740991n, 9007199254740993n, -9007199254740992n, null],
    [9007199254740991, -9007199254740991, 9007199254740993n, -9007199254740992n, null],
    [9007199254740991, -9007199254740991, 9007199254740992, -9007199254740992, null]],
  ['int64 large only', fl.int64(), [2n ** 62n, -(2n ** 63n), null], [2n ** 62n, -(2n ** 63n), null],
    [2 ** 62, -(2 ** 63), null]],
  ['uint64', fl.uint64(), [1n, 2n ** 64n - 1n, null], [1, 2n ** 64n - 1n, null], [1n, 2n ** 64n - 1n, null]],
  ['uint64 small', fl.uint64(), [1n, 9007199254740991n], [1, 9007199254740991], [1n, 9007199254740991n]],
  ['float16', fl.float16(), [5.960464477539063e-8, 6.097555160522461e-5, 65504, -0, null],
    [5.960464477539063e-8, 6.097555160522461e-5, 65504, -0, null],
    [5.960464477539063e-8, 6.097555160522461e-5, 65504, -0, null]],
  ['float32', fl.float32(), [0.1, NaN, Infinity, null], [0.10000000149011612, null, null, null],
    [0.10000000149011612, NaN, Infinity, null]],
  ['float64', fl.float64(), [1.5, NaN, -Infinity, null], [1.5, null, null, null], [1.5, NaN, -Infinity, null]],
  ['float64 no nulls', fl.float64(), [1.5, NaN], [1.5, null], [1.5, NaN]],
  ['decimal128', fl.decimal(10, 2, 128), [123.45, -0.05, 1, null], ['123.45', '-0.05', '1.00', null], [U, U, U, U]],
  ['decimal256', fl.decimal(40, 2, 256), [1.5], /column "v" of type decimal256\(40, 2\)/, [U]],
  ['decimal64', fl.decimal(12, 2, 64), [1.5], /column "v" of type decimal64/, [U]],
  ['date32', fl.dateDay(), [86400000, null, -86400000], [1, null, -1], [1, null, -1]],
  ['date64', fl.dateMillisecond(), [86400000, null], [86400000, null], [86400000, null]],
  ['time32 s', fl.timeSecond(), [5, -3, null], [5, -3, null], ['5_s', '-3_s', null]],
  ['time32 ms', fl.timeMillisecond(), [5025], [5025], ['5025_ms']],
  ['time64 us', fl.timeMicrosecond(), [1500000n, null], [1500000, null], [`1500000_${MICRO}s`, null]],
  ['time64 ns', fl.timeNanosecond(), [7n], [7], ['7_ns']],
  ['timestamp ns', fl.timestamp(fl.TimeUnit.NANOSECOND), [1700000000000, 0, null],
    [1700000000000000000n, 0, null], ['1700000000000000000_ns', '0_ns', null]],
  ['timestamp us UTC', fl.timestamp(fl.TimeUnit.MICROSECOND, 'UTC'), [0], [0], [`0_${MICRO}s`]],
  ['timestamp ms utc', fl.timestamp(fl.TimeUnit.MILLISECOND, 'utc'), [-5, null], [-5, null], ['-5_ms', null]],
  ['timestamp s Europe/Berlin', fl.timestamp(fl.TimeUnit.SECOND, 'Europe/Berlin'), [0],
    /column "v" of type timestamp\[s, Europe\/Berlin\]/, ['0_s']],
  ['timestamp +00:00', fl.timestamp(fl.TimeUnit.NANOSECOND, '+00:00'), [0], /\+00:00/, ['0_ns']],
  ['duration s', fl.duration(fl.TimeUnit.SECOND), [-3n, null], [-3, null], ['-3_s', null]],
  ['duration ns', fl.duration(fl.TimeUnit.NANOSECOND), [2n ** 60n], [2n ** 60n], [`${2n ** 60n}_ns`]],
  ['interval', fl.interval(fl.IntervalUnit.YEAR_MONTH), [[1, 2]], /column "v" of type interval/, [U]],
  ['utf8', fl.utf8(), ['a', null, '', 'é😀', 'a longer text than twelve bytes'],
    ['a', null, '', 'é😀', 'a longer text than twelve bytes'], ['a', null, '', 'é😀', 'a longer text than twelve bytes']],
  ['large utf8', fl.largeUtf8(), ['x', null], ['x', null], ['x', null]],
  ['binary all null', fl.binary(), [null, null], [null, null], [U, U]],
  ['binary', fl.binary(), [null, new Uint8Array([1])], /column "v" of type binary: .* row 1/, [U, U]],
  ['fixed size binary', fl.fixedSizeBinary(2), [new Uint8Array([1, 2])], /fixed_size_binary\[2\]/, [U]],
  ['list<int32>', fl.list(fl.int32()), [[1, null, 3], null, []], [[1, null, 3], null, []], [[1, null, 3], null, []]],
  ['list<int8>', fl.list(fl.int8()), [[1, 2, null]], [[1, 2, null]], [[U, U, null]]],
  ['list<float64>', fl.list(fl.float64()), [[1.5, NaN, null]], [[1.5, null, null]], [[1.5, NaN, null]]],
  ['list<uint16>', fl.list(fl.uint16()), [[65535]], [[65535]], [[65535]]],
  ['list<utf8>', fl.list(fl.utf8()), [['a', null]], [['a', null]], [['a', null]]],
  ['list<bool>', fl.list(fl.bool()), [[true, null]], [[true, null]], [[true, null]]],
  ['list<int64>', fl.list(fl.int64()), [[9007199254740993n]], [[9007199254740993n]], [[9007199254740992]]],
  ['list<uint64>', fl.list(fl.uint64()), [[1n]], [[1]], [[U]]],
  ['list<list<int32>>', fl.list(fl.list(fl.int32())), [[[1], null, []]], [[[1], null, []]], [[U, null, U]]],
  ['large list<int64>', fl.largeList(fl.int64()), [[1n, null], []], [[1, null], []], [[1, null], []]],
  ['fixed size list', fl.fixedSizeList(fl.int32(), 3), [[1, 2, 3], null], [[1, 2, 3], null], [[1, 2, 3], null]],
  ['struct', fl.struct({ y: fl.int32(), x: fl.utf8() }), [{ y: 1, x: 'a' }, null, { y: null, x: 'c' }],
    [{ x: 'a', y: 1 }, null, { x: 'c', y: null }], [U, U, U]],
  ['struct of list of struct', fl.struct({ l: fl.list(fl.struct({ b: fl.bool() })) }), [{ l: [{ b: true }, null] }],
    [{ l: [{ b: true }, null] }], [U]],
  ['map', fl.map(fl.utf8(), fl.int64()), [[['k', 1n], ['k', 2n]], null, [['b', null], ['a', 4n]], []],
    [{ k: 2 }, null, { a: 4, b: null }, {}], [U, U, U, U]],
  ['map with __proto__ key', fl.map(fl.utf8(), fl.int32()), [[['__proto__', 1], ['constructor', 2]]],
    [{ ['__proto__']: 1, constructor: 2 }], [U]],
  ['map with int keys', fl.map(fl.int32(), fl.int32()), [[[1, 2]]], /map key of type int32/, [U]],
  ['dictionary int8', fl.dictionary(fl.utf8(), fl.int8()), ['a', null, 'b', 'a'], ['a', null, 'b', 'a'], [U, U, U, U]],
  ['dictionary int16', fl.dictionary(fl.utf8(), fl.int16()), ['a', 'b'], ['a', 'b'], [U, U]],
  ['dictionary uint8', fl.dictionary(fl.utf8(), fl.uint8()), ['x', 'y'], ['x', 'y'], [U, U]],
  ['dictionary uint32', fl.dictionary(fl.utf8(), fl.uint32()), ['x', 'y', 'x'], ['x', 'y', 'x'], [U, U, U]],
  ['dictionary of int64', fl.dictionary(fl.int64(), fl.int32()), [1n], /column "v" of type dictionary/, [U]],
  ['dense union', fl.union(fl.UnionMode.Dense, [fl.int32(), fl.utf8()], [0, 1], (v) => (typeof v === 'number' ? 0 : 1)),
    [1, 'a'], /column "v" of type dense_union/, [U, U]],
  ['run end encoded', fl.runEndEncoded(fl.int32(), fl.utf8()), ['a', 'a', 'b'], /run_end_encoded/, [U, U, U]],
];

const HOSTILE = [
  '__proto__', 'constructor', 'toString', '', '0', '17', 'a"b', "a'b", 'x`${y}`', 'line\nbreak', 'p\u2028q',
  '}); throw new Error(1); ({', '\\', 'é', 'Z', 'cols',
];

test('row serializers through client.query', async (t) => {
  const server = await startFlightServer();
  const clients = {
    unsafe: new ZephyxDbClient(server.host),
    library: new ZephyxDbClient(server.host, null, Serializer.Library),
  };
  t.after(() => server.close());

  await t.test('every type of the table under both serializers', async () => {
    for (const [name, type, values, unsafe, library] of CASES) {
      const ipc = ipcOf({ v: values }, { v: type }).toString('base64');
      for (const [serializer, expected] of [['unsafe', unsafe], ['library', library]]) {
        const { rows, error } = await readAll(clients[serializer], { ipc });
        if (expected instanceof RegExp) {
          assert.ok(error, `${name} under ${serializer}: expected a failure`);
          assert.equal(error.code, 'GenericFailure', `${name}`);
          assert.match(error.message, expected, `${name} under ${serializer}`);
          assert.deepEqual(rows, [], name);
        } else {
          assert.equal(error, null, `${name} under ${serializer}: ${error && error.message}`);
          assert.deepEqual(rows.map((r) => r.v), expected, `${name} under ${serializer}`);
          for (const r of rows) assert.equal(Object.getPrototypeOf(r), Object.prototype);
        }
      }
    }
  });

  await t.test('dictionaries with 64-bit keys (apache-arrow)', async () => {
    for (const Key of [arrow.Int64, arrow.Uint64, arrow.Int32, arrow.Uint16]) {
      const type = new arrow.Dictionary(new arrow.Utf8(), new Key());
      const dictionary = arrow.vectorFromArray(['zero', 'one'], new arrow.Utf8());
      const keys = new Key().ArrayType.from([1, 0, 1].map((k) => (new Key().ArrayType === BigInt64Array || new Key().ArrayType === BigUint64Array ? BigInt(k) : k)));
      const data = arrow.makeData({ type, length: 3, nullCount: 1, data: keys, nullBitmap: Uint8Array.of(0b101), dictionary });
      const ipc = Buffer.from(arrow.tableToIPC(new arrow.Table({ v: arrow.makeVector(data) }), 'stream')).toString('base64');
      const unsafe = await readAll(clients.unsafe, { ipc });
      assert.equal(unsafe.error, null, unsafe.error && unsafe.error.message);
      assert.deepEqual(unsafe.rows.map((r) => r.v), ['one', null, 'one'], String(type));
      const library = await readAll(clients.library, { ipc });
      assert.deepEqual(library.rows.map((r) => r.v), [U, U, U]);
    }
  });

  await t.test('hostile names are own data properties; Unsafe orders by bytes, duplicates keep the later', async () => {
    const names = [...HOSTILE, 'dup'];
    // Two columns named dup: the later one (strings) wins.
    const table = fl.tableFromColumns([
      ...names.map((n, j) => [n, fl.columnFromArray([j, j + 100], fl.int32())]),
      ['dup', fl.columnFromArray(['later', 'later2'], fl.utf8())],
    ]);
    const ipc = Buffer.from(fl.tableToIPC(table, { format: 'stream' })).toString('base64');

    const byteOrder = (a, b) => Buffer.compare(Buffer.from(a), Buffer.from(b));
    const integerLike = (k) => /^(0|[1-9][0-9]*)$/.test(k);
    for (const serializer of ['unsafe', 'library']) {
      const { rows, error } = await readAll(clients[serializer], { ipc });
      assert.equal(error, null, error && error.message);
      assert.equal(rows.length, 2);
      rows.forEach((row, r) => {
        assert.equal(Object.getPrototypeOf(row), Object.prototype);
        HOSTILE.forEach((n, j) => {
          assert.deepEqual(Object.getOwnPropertyDescriptor(row, n),
            { value: j + 100 * r, writable: true, enumerable: true, configurable: true }, `${serializer} ${JSON.stringify(n)}`);
        });
        assert.equal(row.dup, r ? 'later2' : 'later');
        assert.equal(Object.keys(row).length, names.length);
      });
      if (serializer === 'unsafe') {
        const expected = [...names.filter(integerLike).sort((a, b) => a - b), ...[...new Set(names)].filter((k) => !integerLike(k)).sort(byteOrder)];
        assert.deepEqual(Object.keys(rows[0]), expected);
      }
    }
  });

  await t.test('invalid UTF-8 in names and values becomes U+FFFD', async () => {
    // A stream with a column whose name and value bytes are not UTF-8.
    const bad = '\u0001BAD\u0001';
    const bytes = ipcOf({ [bad]: [bad] }, { [bad]: fl.utf8() });
    const marker = Buffer.from(bad);
    for (let at = bytes.indexOf(marker); at >= 0; at = bytes.indexOf(marker, at + 1)) {
      bytes[at] = 0xff;
      bytes[at + 4] = 0xc3;
    }
    for (const serializer of ['unsafe', 'library']) {
      const { rows, error } = await readAll(clients[serializer], { ipc: bytes.toString('base64') });
      assert.equal(error, null, error && error.message);
      assert.deepEqual(rows, [{ '\ufffdBAD\ufffd': '\ufffdBAD\ufffd' }]);
    }
  });

  await t.test('several batches, empty batches, zero columns and sliced data', async () => {
    const whole = new arrow.Table({
      i: arrow.vectorFromArray(Array.from({ length: 10 }, (_, k) => k), new arrow.Int32()),
      s: arrow.vectorFromArray(Array.from({ length: 10 }, (_, k) => `s${k}`), new arrow.Utf8()),
    });
    const { fields } = whole.schema;
    const empty = new arrow.RecordBatch(whole.schema, arrow.makeData({
      type: new arrow.Struct(fields), length: 0, nullCount: 0,
      children: [arrow.makeData({ type: fields[0].type, length: 0, data: new Int32Array(0) }), arrow.vectorFromArray([], fields[1].type).data[0]],
    }));
    // apache-arrow writes a slice with its offsets: string offsets that do not start at 0.
    const batches = [...whole.slice(3, 9).batches, empty, ...whole.slice(0, 2).batches];
    const ipc = Buffer.from(arrow.tableToIPC(new arrow.Table(batches), 'stream')).toString('base64');
    for (const serializer of ['unsafe', 'library']) {
      const { rows, error } = await readAll(clients[serializer], { ipc });
      assert.equal(error, null, error && error.message);
      assert.deepEqual(rows, [3, 4, 5, 6, 7, 8, 0, 1].map((k) => ({ i: k, s: `s${k}` })));
    }
    const none = await readAll(clients.unsafe, { ipc: ipcOf({ v: [] }, { v: fl.int32() }).toString('base64') });
    assert.deepEqual(none, { rows: [], error: null });
  });

  await t.test('a batch that cannot be converted errors the stream after the rows before it', async () => {
    const schema = new arrow.Schema([new arrow.Field('n', new arrow.Int32()), new arrow.Field('blob', new arrow.Binary())]);
    const batch = (ns, blobs) => new arrow.RecordBatch(schema, arrow.makeData({
      type: new arrow.Struct(schema.fields), length: ns.length, nullCount: 0,
      children: [arrow.vectorFromArray(ns, new arrow.Int32()).data[0], arrow.vectorFromArray(blobs, new arrow.Binary()).data[0]],
    }));
    const ipc = Buffer.from(arrow.tableToIPC(new arrow.Table([batch([1, 2], [null, null]), batch([3], [new Uint8Array([9])]), batch([4], [null])]), 'stream')).toString('base64');
    const { rows, error } = await readAll(clients.unsafe, { ipc });
    assert.deepEqual(rows, [{ blob: null, n: 1 }, { blob: null, n: 2 }]);
    assert.ok(error);
    assert.equal(error.code, 'GenericFailure');
    assert.match(error.message, /column "blob" of type binary/);
    const library = await readAll(clients.library, { ipc });
    assert.equal(library.error, null);
    assert.deepEqual(library.rows.map((r) => r.n), [1, 2, 3, 4]);
  });

  await t.test('the generated workloads give the values their writers wrote', async () => {
    for (const writer of ['apache-arrow', 'flechette']) {
      const source = { generate: { columns: 'bench24', batchRows: [300, 8192, 5], writer } };
      const unsafe = await readAll(clients.unsafe, source);
      assert.equal(unsafe.error, null, unsafe.error && unsafe.error.message);
      assert.equal(unsafe.rows.length, 8497);
      const fd = require('../fixtures/flight-data');
      const cols = fd.parseColumns('bench24');
      // Every row, across the batches' ends.
      for (let r = 0; r < unsafe.rows.length; r++) {
        const row = unsafe.rows[r];
        cols.forEach((col, c) => {
          let want = fd.expectedValue(col, c, r);
          if (typeof want === 'bigint' && want >= -(2n ** 53n - 1n) && want <= 2n ** 53n - 1n) want = Number(want);
          if (col.kind === 'float32' && want !== null) want = Math.fround(want);
          assert.deepEqual(row[col.name], want, `${writer} row ${r} ${col.name}`);
        });
      }
      // Every row's text: text reaches JavaScript in pieces of many values, made as rows need them.
      const texts = cols.map((col, c) => [col, c]).filter(([col, c]) => typeof fd.expectedValue(col, c, 1) === 'string');
      assert.ok(texts.length > 0);
      for (let r = 0; r < unsafe.rows.length; r++) {
        for (const [col, c] of texts) assert.equal(unsafe.rows[r][col.name], fd.expectedValue(col, c, r), `${writer} row ${r} ${col.name}`);
      }
      // Read a take at a time: the same rows.
      const batched = [];
      for await (const rows of clients.unsafe.query(ticketOf(source)).batches()) batched.push(...rows);
      assert.deepEqual(batched, unsafe.rows, writer);
      const library = await readAll(clients.library, source);
      assert.equal(library.rows.length, 8497);
      assert.equal(library.rows[1].time, '1700000001000000000_ns');
      assert.equal(library.rows[1].u1, 7n);
    }
  });

  await t.test('every golden stream: Library converts all of it, Unsafe fails exactly the streams it cannot convert', { skip: goldenCorpus.skip }, async () => {
    assert.ok(goldenCorpus.root, goldenCorpus.missing);
    const dir = goldenCorpus.integration;
    const streams = fs.readdirSync(dir).filter((n) => /^generated_.*\.stream$/.test(n));
    assert.ok(streams.length > 20, `golden streams under ${dir}`);
    const unsafeFails = new Set(['binary', 'binary_view', 'datetime', 'decimal256', 'decimal32', 'decimal64', 'dictionary',
      'extension', 'interval', 'interval_mdn', 'large_binary', 'list_view', 'nested_dictionary', 'run_end_encoded', 'union']);
    for (const file of streams) {
      const json = JSON.parse(zlib.gunzipSync(fs.readFileSync(path.join(dir, file.replace(/\.stream$/, '.json.gz')))));
      const total = json.batches.reduce((n, b) => n + b.count, 0);
      const library = await readAll(clients.library, { corpus: file.replace(/\.stream$/, '') });
      assert.equal(library.error, null, `${file}: ${library.error && library.error.message}`);
      assert.equal(library.rows.length, total, file);
      const unsafe = await readAll(clients.unsafe, { corpus: file.replace(/\.stream$/, '') });
      const stem = file.replace(/^generated_|\.stream$/g, '');
      if (unsafeFails.has(stem) && total > 0) {
        assert.ok(unsafe.error, file);
        assert.match(unsafe.error.message, /column ".*" of type /, file);
      } else {
        assert.equal(unsafe.error, null, `${file}: ${unsafe.error && unsafe.error.message}`);
        assert.equal(unsafe.rows.length, total, file);
      }
    }
  });

  await t.test('rows are fast-mode objects at 6 and 24 columns', () => {
    const script = path.join(__dirname, '..', 'fixtures', 'fast-rows-probe.js');
    const out = execFileSync(process.execPath, ['--allow-natives-syntax', script, server.host], { timeout: 60_000 }).toString();
    assert.deepEqual(JSON.parse(out), { unsafe: [true, true], library: [true, true] });
  });
});
