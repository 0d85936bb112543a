'use strict';
// The row builders of lib/rows.js: names are data (hostile names become own data properties,
// the prototype stays Object.prototype) and rows are fast-mode objects at any width.
const test = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');
const { execFileSync } = require('node:child_process');
const fs = require('node:fs');
const { rowBuilders, objectMaker, KINDS, MAX_SHARED_BUILDERS } = require('../../lib/rows');

const HOSTILE = [
  '__proto__', 'constructor', 'toString', 'hasOwnProperty', '', '0', '17', '-1', '1e3', 'a"b', "a'b", 'a`b${x}',
  'line\nbreak', 'para\u2028sep', '\u2029', '}); throw new Error("x"); ({', '\\', '*/', '//', 'k0', 'v0', 'cols',
  'BOOLEANS', 't', 'i', 'next', 'this', 'arguments', 'eval', '\uFFFD', '😀', 'length', 'prototype', 'valueOf',
];

function build(names, kinds, cols, n) {
  const out = [];
  const next = rowBuilders(names)(kinds)(cols, 0, n, out, 0);
  assert.equal(next, n);
  return out;
}

test('every hostile name becomes an own enumerable data property holding its value', () => {
  const cols = [];
  for (let j = 0; j < HOSTILE.length; j++) cols.push([j * 10, j * 10 + 1], undefined);
  const rows = build(HOSTILE, 'A'.repeat(HOSTILE.length), cols, 2);
  for (const [r, row] of rows.entries()) {
    assert.equal(Object.getPrototypeOf(row), Object.prototype);
    assert.equal(Object.keys(row).length, HOSTILE.length);
    HOSTILE.forEach((name, j) => {
      const d = Object.getOwnPropertyDescriptor(row, name);
      assert.ok(d, `own property ${JSON.stringify(name)}`);
      assert.deepEqual(d, { value: j * 10 + r, writable: true, enumerable: true, configurable: true });
    });
  }
  assert.equal(Object.prototype.polluted, undefined);
});

test('a name that Object.prototype comes to hold (a setter, a read-only value) after the builder was made stays an own data property', () => {
  const builder = rowBuilders(['plain', 'later'])('II', 'dd');
  const cols = [new Float64Array([1, 2]), undefined, new Float64Array([3, 4]), undefined];
  for (const held of [
    { set() { throw new Error('the setter ran'); }, get() { return 'inherited'; } },
    { value: 'inherited', writable: false },
  ]) {
    Object.defineProperty(Object.prototype, 'later', { ...held, configurable: true });
    try {
      const rows = [];
      assert.equal(builder(cols, 0, 2, rows, 0), 2);
      rows.forEach((row, r) => {
        assert.equal(Object.getPrototypeOf(row), Object.prototype);
        assert.deepEqual(Object.getOwnPropertyDescriptor(row, 'later'), { value: 3 + r, writable: true, enumerable: true, configurable: true });
        assert.deepEqual(Object.keys(row), ['plain', 'later']);
      });
    } finally {
      delete Object.prototype.later;
    }
  }
  const rows = [];
  builder(cols, 1, 2, rows, 0);
  assert.deepEqual(rows, [{ plain: 2, later: 4 }]);
});

test('value kinds give their values', () => {
  const names = ['n', 'c', 'i', 'f', 'v', 'b', 'd', 'a'];
  const cols = [
    undefined, undefined,
    undefined, 'const',
    new Int32Array([1, -2, 3]), undefined,
    new Float64Array([1.5, NaN, -0]), undefined,
    new Float64Array([NaN, 2, 3]), new Uint8Array([1, 0, 1]),
    new Uint8Array([0, 1, 2]), undefined,
    new Int32Array([1, 0, 2]), ['x', 'y', null],
    [1n, { k: 1 }, [null]], undefined,
  ];
  assert.deepEqual(build(names, 'NCIfVBDA', cols, 3), [
    { n: null, c: 'const', i: 1, f: 1.5, v: NaN, b: false, d: 'y', a: 1n },
    { n: null, c: 'const', i: -2, f: null, v: null, b: true, d: 'x', a: { k: 1 } },
    { n: null, c: 'const', i: 3, f: -0, v: 3, b: null, d: null, a: [null] },
  ]);
});

test('the builders know exactly the column kinds of src/rows/column_kinds.h', () => {
  const header = fs.readFileSync(path.join(__dirname, '..', '..', 'src', 'rows', 'column_kinds.h'), 'utf8');
  const letters = [...header.matchAll(/inline constexpr char k\w+ = '(.)';/g)].map((m) => m[1]);
  const table = [...header.matchAll(/\{kind::(k\w+), "/g)].map((m) => m[1]);
  assert.equal(letters.length, table.length, 'every kind has a row in the table');
  assert.deepEqual([...KINDS].sort(), [...letters].sort());
  for (const k of letters) rowBuilders(['x'])(k); // each compiles
  assert.throws(() => rowBuilders(['x'])('Z'), /unknown column kind/);
  // 'P': values of the rows at hand, from row b on.
  assert.deepEqual(build(['p'], 'P', [['u', 'v'], 4], 6).slice(4), [{ p: 'u' }, { p: 'v' }]);
});

test('runs start and end where asked and append after next', () => {
  const out = ['kept'];
  const next = rowBuilders(['x'])('I')([new Int32Array([5, 6, 7, 8])], 1, 3, out, 1);
  assert.equal(next, 3);
  assert.deepEqual(out, ['kept', { x: 6 }, { x: 7 }]);
});

test('streams of one shape share a builder: same names, kinds and element types; a bounded number are kept', () => {
  const names = ['time', 'v'];
  const builder = rowBuilders(names)('II', 'bd');
  assert.equal(rowBuilders([...names])('II', 'bd'), builder, 'another stream of the same shape');
  for (const [other, kinds, types] of [[['time', 'w'], 'II', 'bd'], [names, 'IA', 'b-'], [names, 'II', 'bi']]) {
    assert.notEqual(rowBuilders(other)(kinds, types), builder, `${other} ${kinds} ${types}`);
  }
  // A shared builder holds no stream's data: rows of two streams, in turns.
  const a = [];
  const b = [];
  builder([new BigInt64Array([1n, 2n]), undefined, new Float64Array([0.5, 1.5])], 0, 1, a, 0);
  rowBuilders(names)('II', 'bd')([new BigInt64Array([7n]), undefined, new Float64Array([9])], 0, 1, b, 0);
  builder([new BigInt64Array([1n, 2n]), undefined, new Float64Array([0.5, 1.5])], 1, 2, a, 1);
  assert.deepEqual(a, [{ time: 1n, v: 0.5 }, { time: 2n, v: 1.5 }]);
  assert.deepEqual(b, [{ time: 7n, v: 9 }]);
  // Past the bound the oldest is made anew.
  for (let k = 0; k < MAX_SHARED_BUILDERS; k++) rowBuilders([`c${k}`])('I', 'd');
  assert.notEqual(rowBuilders(names)('II', 'bd'), builder);
});

test('object makers take names as data too', () => {
  const o = objectMaker(['__proto__', 'a\nb', ''])(1, 2, 3);
  assert.equal(Object.getPrototypeOf(o), Object.prototype);
  assert.deepEqual(Object.entries(o), [['__proto__', 1], ['a\nb', 2], ['', 3]]);
});

test('rows are fast-mode objects at 6, 24 and 200 columns, made by constructor or by literal', () => {
  // A name that Object.prototype holds ('__proto__') makes the builder use object literals.
  const script = `
    const { rowBuilders, objectMaker } = require(${JSON.stringify(path.join(__dirname, '..', '..', 'lib', 'rows.js'))});
    const out = [];
    for (const [n, first] of [[6, '__proto__'], [24, '__proto__'], [200, '__proto__'], [6, 'a'], [24, 'a'], [200, 'a']]) {
      const names = Array.from({ length: n }, (_, j) => j === 0 ? first : j === 1 ? '7' : 'col' + j);
      const cols = [];
      for (let j = 0; j < n; j++) cols.push(new Float64Array([j, j + 0.5]), undefined);
      const rows = [];
      rowBuilders(names)('I'.repeat(n))(cols, 0, 2, rows, 0);
      const o = objectMaker(names)(...names.map((_, j) => j));
      out.push(%HasFastProperties(rows[0]) && %HasFastProperties(rows[1]) && %HasFastProperties(o));
    }
    process.stdout.write(JSON.stringify(out));`;
  const result = execFileSync(process.execPath, ['--allow-natives-syntax', '-e', script]).toString();
  assert.deepEqual(JSON.parse(result), [true, true, true, true, true, true]);
});
