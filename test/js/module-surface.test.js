'use strict';
// The exported surface and the calling convention shared by every member.
const test = require('node:test');
const assert = require('node:assert/strict');
const { Worker } = require('node:worker_threads');
const path = require('node:path');
const addon = require('../..');

const { Point, PointValues, Value, Serializer, PointFieldType, QueryType, TimeUnitV2, TimeUnitV3 } = addon;

test('exports exactly the ten names', () => {
  assert.deepEqual(Object.keys(addon).sort(), [
    'Point', 'PointFieldType', 'PointValues', 'QueryType', 'Serializer', 'TimeUnitV2', 'TimeUnitV3', 'Value',
    'ZephyxDbClient', 'ZephyxDbError',
  ]);
});

test('enumeration objects hold their keys and string values in order', () => {
  const expected = [
    [Serializer, { Unsafe: 'unsafe', Library: 'library', Raw: 'raw' }],
    [PointFieldType, { Float: 'float', Integer: 'integer', UInteger: 'uinteger', String: 'string', Boolean: 'boolean' }],
    [QueryType, { Sql: 'sql', ZephyxQl: 'zephyxql', FlightSql: 'flight_sql' }],
    [TimeUnitV2, { Second: 's', Millisecond: 'ms', Microsecond: 'us', Nanosecond: 'ns' }],
    [TimeUnitV3, { Second: 'second', Millisecond: 'millisecond', Microsecond: 'microsecond', Nanosecond: 'nanosecond' }],
  ];
  for (const [actual, values] of expected) {
    assert.deepEqual(Object.entries(actual), Object.entries(values));
    const d = Object.getOwnPropertyDescriptor(actual, Object.keys(values)[0]);
    assert.deepEqual([d.writable, d.enumerable, d.configurable], [true, true, true]);
  }
});

test('class members sit on the prototype, fromMeasurement on the constructor', () => {
  const pointMembers = [
    'getBooleanField', 'getFieldNames', 'getFieldType', 'getFloatField', 'getIntField', 'getStringField', 'getTag',
    'getUintegerField', 'hasFields', 'measurement', 'removeField', 'removeTag', 'setBooleanField', 'setFields',
    'setFloatField', 'setIntField', 'setStringField', 'setTag', 'setUintegerField', 'tagNames', 'timestamp',
    'toLineProtocol',
  ];
  assert.deepEqual(Object.getOwnPropertyNames(Point.prototype).sort(), ['constructor', ...pointMembers].sort());
  const valuesMembers = [
    'getBooleanField', 'getField', 'getFieldNames', 'getFieldType', 'getFloatField', 'getIntField', 'getStringField',
    'getTag', 'getUintegerField', 'hasFields', 'measurement', 'removeField', 'removeTag', 'setBooleanField',
    'setField', 'setFields', 'setFloatField', 'setIntField', 'setStringField', 'setTag', 'setTimestamp',
    'setUintegerField', 'tagNames', 'timestamp',
  ];
  assert.deepEqual(Object.getOwnPropertyNames(PointValues.prototype).sort(), ['constructor', ...valuesMembers].sort());
  for (const cls of [Point, PointValues]) {
    assert.equal(Object.hasOwn(cls.prototype, 'fromMeasurement'), false);
    const d = Object.getOwnPropertyDescriptor(cls, 'fromMeasurement');
    assert.deepEqual([d.writable, d.enumerable, d.configurable], [false, false, false]);
    const m = Object.getOwnPropertyDescriptor(cls.prototype, 'getTag');
    assert.deepEqual([m.writable, m.enumerable, m.configurable], [true, true, true]);
  }
  assert.equal(typeof Object.getOwnPropertyDescriptor(Point.prototype, 'timestamp').set, 'function');
  assert.equal(Object.getOwnPropertyDescriptor(PointValues.prototype, 'timestamp').set, undefined);
  assert.equal(Object.getOwnPropertyDescriptor(Point.prototype, 'tagNames').set, undefined);
});

test('Value cannot be constructed and throws without a code', () => {
  assert.deepEqual(Object.getOwnPropertyNames(Value.prototype), ['constructor']);
  for (const make of [() => new Value(), () => Value()]) {
    assert.throws(make, (err) => {
      assert.equal(err.message, 'Class contains no `constructor`, can not new it!');
      assert.equal('code' in err, false);
      return true;
    });
  }
});

test('methods called on a foreign receiver name the native type', () => {
  const cases = [
    [Point.prototype.getTag, {}, 'Point'],
    [PointValues.prototype.getTag, new Point('m'), 'PointValues'],
    [Point.prototype.toLineProtocol, new PointValues('m'), 'Point'],
    [Object.getOwnPropertyDescriptor(Point.prototype, 'measurement').get, Object.create(Point.prototype), 'Point'],
  ];
  for (const [fn, receiver, type] of cases) {
    assert.throws(() => fn.call(receiver, 'a'), {
      code: 'InvalidArg',
      message: `Failed to unwrap exclusive reference of \`${type}\` type from napi value`,
    });
  }
  if (addon.ZephyxDbClient) {
    let result;
    assert.throws(() => {
      result = addon.ZephyxDbClient.prototype.write.call({}, ['a'], 'db');
    }, { code: 'InvalidArg', message: 'Failed to unwrap exclusive reference of `ZephyxDBClient` type from napi value' });
    assert.equal(result, undefined);
  }
});

test('objects wrapped by another add-on are refused, never trusted', () => {
  // All add-ons of an environment share the wrap slot; this one stores plain data there.
  const foreign = require('../../build/test-addons/foreign_wrap.node');
  const { query } = addon.ZephyxDbClient.prototype;
  const members = [[addon.ZephyxDbClient.prototype.write, 'ZephyxDBClient'], [Point.prototype.getTag, 'Point'],
    [PointValues.prototype.getTag, 'PointValues'],
    [function queryOn() { return query.call(this, { database: 'db', query: 'q' }); }, 'ZephyxDBClient']];
  for (const [fn, type] of members) {
    const receiver = foreign.wrap({});
    let result;
    assert.throws(() => { result = fn.call(receiver, ['m f=1'], 'db'); }, {
      code: 'InvalidArg',
      message: `Failed to unwrap exclusive reference of \`${type}\` type from napi value`,
    });
    assert.equal(result, undefined);
    // A receiver that inherits from a real instance is not one either.
    assert.throws(() => fn.call(Object.create(receiver), ['m f=1'], 'db'), { code: 'InvalidArg' });
  }
});

test('a native constructor called without new throws and wraps nothing', () => {
  const { ZephyxDbClient } = addon;
  // Nothing listens there: the call must fail before any connection is attempted.
  for (const call of [() => ZephyxDbClient('http://127.0.0.1:9'), () => ZephyxDbClient.call({}, 'http://127.0.0.1:9'),
    () => Reflect.apply(ZephyxDbClient, globalThis, [])]) {
    assert.throws(call, {
      code: 'InvalidArg',
      message: "Class constructor ZephyxDbClient cannot be invoked without 'new'",
    });
  }
  assert.throws(() => ZephyxDbClient.prototype.write.call(globalThis, ['m f=1'], 'db'), {
    code: 'InvalidArg',
    message: 'Failed to unwrap exclusive reference of `ZephyxDBClient` type from napi value',
  });
  // A subclass constructs through new: these get as far as connecting (nothing listens there).
  class Client extends ZephyxDbClient {}
  for (const make of [() => new Client('http://127.0.0.1:9'),
    () => Reflect.construct(ZephyxDbClient, ['http://127.0.0.1:9'], Client)]) {
    assert.throws(make, { code: 'GenericFailure', message: /^error connecting/ });
  }
});

test('string conversion failures describe the offending value', () => {
  const p = new Point('m');
  const named = function namedFn() {};
  const cases = [
    [42, 'StringExpected', 'Number 42 '],
    [1.5, 'StringExpected', 'Number 1.5 '],
    [true, 'StringExpected', 'Boolean true '],
    [10n, 'StringExpected', 'BigInt 10 '],
    [{ a: 1 }, 'StringExpected', 'Object {"a":1}'],
    [[1, 'x'], 'StringExpected', 'Object [1,"x"]'],
    [() => 1, 'StringExpected', 'function anonymous(..) '],
    [named, 'StringExpected', 'function namedFn(..) '],
    [undefined, 'StringExpected', 'Undefined'],
    [null, 'StringExpected', 'Null'],
    [Symbol('s'), 'StringExpected', 'Symbol'],
  ];
  for (const [value, code, description] of cases) {
    assert.throws(() => p.getTag(value), (err) => {
      assert.equal(err.code, code);
      assert.ok(err.message.includes(description), `${err.message} should include ${description}`);
      return true;
    });
  }
  // Missing arguments read as undefined.
  assert.throws(() => p.setTag('a'), { code: 'StringExpected', message: /Undefined/ });
  assert.throws(() => p.setFloatField('f', 'x'), { code: 'NumberExpected', message: /String/ });
  assert.throws(() => p.setBooleanField('f', 1), { code: 'BooleanExpected', message: /Number 1 / });
});

test('exceptions raised while converting reach the caller unchanged', () => {
  const p = new Point('m');
  const getterError = new RangeError('getter');
  const throwing = Object.defineProperty({}, 'f', { enumerable: true, get() { throw getterError; } });
  assert.throws(() => p.setFields(throwing), (err) => err === getterError);
  const proxy = new Proxy({}, { ownKeys() { throw getterError; } });
  assert.throws(() => p.setFields(proxy), (err) => err === getterError);
  assert.throws(() => p.toLineProtocol(undefined, new Proxy({ a: 'x' }, { get() { throw getterError; } })),
    (err) => err === getterError);
  assert.equal(p.hasFields(), false);
});

test('values that JSON cannot show are still described, with a code', () => {
  const { ZephyxDbClient } = addon;
  const circular = {};
  circular.self = circular;
  const revocable = Proxy.revocable({}, {});
  revocable.revoke();
  const cases = [
    [circular, 'Object'],
    [{ a: 1n }, 'Object'],
    [revocable.proxy, 'Object'],
    [{ toJSON() { throw new Error('from toJSON'); } }, 'Object'],
    [new Proxy({}, { get() { throw new Error('trap'); } }), 'Object'],
    [Object.defineProperty(() => {}, 'name', { get() { throw new Error('name'); } }), 'function anonymous(..) '],
  ];
  for (const [value, description] of cases) {
    assert.throws(() => new ZephyxDbClient(value), {
      code: 'StringExpected',
      message: `Failed to convert JavaScript value \`${description}\` into native type \`String\``,
    });
  }
  // A user's JSON.stringify that throws changes nothing either.
  const stringify = JSON.stringify;
  JSON.stringify = () => { throw new Error('replaced'); };
  try {
    assert.throws(() => new ZephyxDbClient({ a: 1 }), { code: 'StringExpected', message: /value `Object` into/ });
  } finally {
    JSON.stringify = stringify;
  }
});

test('descriptions are bounded and otherwise exactly the JSON text', () => {
  const { ZephyxDbClient } = addon;
  const described = (value) => {
    try {
      new ZephyxDbClient(value);
    } catch (err) {
      assert.equal(err.code, 'StringExpected');
      return /^Failed to convert JavaScript value `(.*)` into native type `String`$/s.exec(err.message)[1];
    }
    assert.fail('no error');
  };
  const huge = new Array(1e7).fill(7);
  const values = [
    { a: 1, b: [true, null, 'x'], c: { d: 'é' } },
    Array.from({ length: 340 }, (_, i) => i), // 1,020 bytes of JSON: shown whole
    Array.from({ length: 341 }, (_, i) => i),
    Object.fromEntries(Array.from({ length: 300 }, (_, i) => [`k${i}`, i])),
    { s: 'x'.repeat(5000) },
    { s: '\n"'.repeat(2000) },
    'é'.repeat(3000).split(''),
    new Uint8Array(1e6),
    huge,
    [[huge], { deeper: [huge] }],
    { a: huge, b: huge },
  ];
  for (const value of values) {
    const json = JSON.stringify(value);
    const bytes = Buffer.from(json);
    let expected = json;
    if (bytes.length > 1024) {
      let end = 1024;
      while ((bytes[end] & 0xc0) === 0x80) end--;
      expected = `${bytes.subarray(0, end).toString()}...`;
    }
    assert.equal(described(value), `Object ${expected}`);
  }
  assert.equal(described(10n ** 5000n), `BigInt ${String(10n ** 5000n).slice(0, 1024)}... `);
  const longName = Object.defineProperty(() => {}, 'name', { value: 'f'.repeat(1e6) });
  assert.equal(described(longName), `function ${'f'.repeat(1024)}...(..) `);
  // A text quoted from the caller is bounded the same way.
  assert.throws(() => new addon.ZephyxDbClient('http://127.0.0.1:9', null, 'é'.repeat(1e6)), {
    code: 'InvalidArg',
    message: `value \`${'é'.repeat(512)}...\` does not match any variant of enum \`Serializer\``,
  });
});

test('bad arguments of every kind throw an Error with a code, never crash', () => {
  for (const Cls of [PointValues]) {
    const v = new Cls('m');
    for (const name of Object.getOwnPropertyNames(Cls.prototype)) {
      const d = Object.getOwnPropertyDescriptor(Cls.prototype, name);
      const fn = name === 'constructor' ? null : d.value || d.get;
      for (const a of [undefined, null, 1, 'a', {}, Symbol('s'), 1n, new Proxy({}, { get() { throw new Error('trap'); } })]) {
        for (const b of [undefined, null, 2, 'b', [], -1n]) {
          try {
            if (fn) fn.call(v, a, b, a);
            else new Cls(a, b);
          } catch (err) {
            assert.ok(err instanceof Error);
            assert.ok(typeof err.code === 'string' || err.message === 'trap', `${name}: ${err.message}`);
          }
        }
      }
    }
  }
  const p = new Point('m');
  const values = [undefined, null, 0, -1, NaN, Infinity, 2n ** 70n, '', 'abc', {}, [], Symbol('k'),
    () => {}, new Proxy({}, {}), Object.create(null)];
  for (const name of Object.getOwnPropertyNames(Point.prototype)) {
    if (name === 'constructor') continue;
    const d = Object.getOwnPropertyDescriptor(Point.prototype, name);
    const fn = d.value || d.set || d.get;
    for (const a of values) {
      for (const b of values) {
        try {
          fn.call(p, a, b);
        } catch (err) {
          assert.ok(err instanceof Error, `${name} threw a non-Error`);
          assert.equal(typeof err.code, 'string', `${name} threw without code: ${err.message}`);
        }
      }
    }
  }
  const huge = 'x'.repeat(64 << 20);
  const h = new Point('m');
  h.setTag(huge, huge);
  h.setStringField(huge, huge);
  const line = h.toLineProtocol(undefined, { [huge]: huge });
  assert.ok(line.startsWith(`m,${huge}=${huge}`) && line.includes(`${huge}="${huge}"`));
});

test('the module registers in worker threads', async () => {
  const code = `
    const { parentPort } = require('node:worker_threads');
    const m = require(${JSON.stringify(path.join(__dirname, '..', '..'))});
    const p = new m.Point('w');
    p.setIntField('i', 1);
    p.timestamp = 2;
    parentPort.postMessage([p.toLineProtocol(), Object.keys(m).length]);
  `;
  const results = await Promise.all([0, 1, 2].map(() => new Promise((resolve, reject) => {
    const w = new Worker(code, { eval: true });
    w.once('message', resolve);
    w.once('error', reject);
  })));
  for (const r of results) assert.deepEqual(r, ['w i=1i 2', Object.keys(addon).length]);
});

test('every symbol of the add-on resolves in Node when bound at load (RTLD_NOW)', () => {
  // Node loads add-ons lazily, so a symbol that nothing defines would fail only at its first
  // call: a fresh process loads this one with every symbol bound at once.
  const { execFileSync } = require('node:child_process');
  const file = path.join(__dirname, '..', '..', 'build', 'Release', 'zephyxdb_client.node');
  const script = `const os = require('node:os'); const m = { exports: {} };
    process.dlopen(m, ${JSON.stringify(file)}, os.constants.dlopen.RTLD_NOW);
    process.stdout.write(typeof m.exports.ZephyxDbClient);`;
  assert.equal(execFileSync(process.execPath, ['-e', script], { encoding: 'utf8' }), 'function');
});
