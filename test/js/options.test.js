'use strict';
// Option objects and enumerations as arguments: field order, required fields, `undefined`
// versus `null`, and the " on {Object}.{field}" suffix of conversion failures.
const test = require('node:test');
const assert = require('node:assert/strict');
const { ZephyxDbClient } = require('../..');
const { startServer } = require('../fixtures/harness.js');

test('write options and precision are read field by field', async (t) => {
  const server = await startServer();
  t.after(() => server.close());
  const client = new ZephyxDbClient(server.host);
  const bad = [
    [{}, 'InvalidArg', 'Missing field `gzip`'],
    [{ noSync: true, precision: { type: 'V2', field0: 's' } }, 'InvalidArg', 'Missing field `gzip`'],
    [{ gzip: 'yes' }, 'BooleanExpected', / on WriteOptions\.gzip$/],
    [{ gzip: true, noSync: null }, 'BooleanExpected', / on WriteOptions\.noSync$/],
    [{ gzip: true, precision: { type: 'V4', field0: 's' } }, 'InvalidArg', /^Unknown variant `V4`/],
    [{ gzip: true, precision: { field0: 's' } }, 'InvalidArg', /^Missing field `type`/],
    [{ gzip: true, precision: { type: 'V3' } }, 'InvalidArg', /^Missing field `field0`/],
    [{ gzip: true, precision: { type: 2, field0: 's' } }, 'StringExpected', / on Precision\.type/],
    [{ gzip: true, precision: { type: 'V2', field0: 'second' } }, 'InvalidArg',
      /^value `second` does not match any variant of enum `TimeUnitV2`/],
    [{ gzip: true, precision: { type: 'V3', field0: 's' } }, 'InvalidArg',
      /^value `s` does not match any variant of enum `TimeUnitV3`/],
    [{ gzip: true, precision: null }, 'ObjectExpected', /WriteOptions\.precision/],
    [{ gzip: true, headers: { a: 1 } }, 'StringExpected', / on WriteOptions\.headers$/],
    [{ gzip: true, defaultTags: { a: true } }, 'StringExpected', / on WriteOptions\.defaultTags$/],
    // Maps must be objects: null, strings (entries "0", "1", ...) and other values are refused.
    ...[null, 'ab', 5, true, Symbol('s'), () => {}].flatMap((v) => [
      [{ gzip: true, headers: v }, 'ObjectExpected', /^Failed to convert JavaScript value `.*` into native type `Object` on WriteOptions\.headers$/],
      [{ gzip: true, defaultTags: v }, 'ObjectExpected', / on WriteOptions\.defaultTags$/],
    ]),
    // The first failing field ends the reading: gzip is read before noSync.
    [{ gzip: 1, noSync: 'x' }, 'BooleanExpected', / on WriteOptions\.gzip$/],
  ];
  for (const [options, code, message] of bad) {
    let returned;
    assert.throws(() => { returned = client.write(['m f=1'], 'db', options); }, { code, message },
      JSON.stringify(options));
    assert.equal(returned, undefined);
  }
  // Accepted forms: undefined fields are absent, unknown properties ignored, primitives read
  // as objects without fields.
  await client.write(['m f=1'], 'db', { gzip: true, noSync: undefined, extra: 1 });
  await client.write(['m f=1'], 'db', null, null);
  const { http } = await server.records();
  assert.deepEqual(http.map((r) => r.url), [
    '/api/v2/write?bucket=db&precision=nanosecond',
    '/api/v3/write_lp?db=db&precision=nanosecond',
  ]);
  for (const params of [null, 'ab', 5, Symbol('s'), () => {}]) {
    assert.throws(() => client.query({ database: 'db', query: 'q', params }),
      { code: 'ObjectExpected', message: / on QueryPayload\.params$/ });
  }
  assert.throws(() => client.query({ database: 'db', query: 'q', params: { a: 1 } }),
    { code: 'StringExpected', message: / on QueryPayload\.params$/ });
  // Maps are the own enumerable string-keyed properties: inherited ones, a polluted
  // Object.prototype included, add nothing.
  const headers = Object.create({ inherited: 'no' }, {
    own: { value: 'yes', enumerable: true },
    hidden: { value: 'no', enumerable: false },
    [Symbol('s')]: { value: 'no', enumerable: true },
  });
  Object.prototype.polluted = 'no';
  let written;
  try {
    written = client.write(['m f=1'], 'db', { gzip: false, headers, defaultTags: {} });
  } finally {
    delete Object.prototype.polluted;
  }
  await written;
  const sent = (await server.records()).http.at(-1).headers;
  assert.equal(sent.own, 'yes');
  for (const name of ['inherited', 'hidden', 'polluted']) assert.equal(sent[name], undefined, name);
  const getterError = new Error('getter');
  assert.throws(() => client.write([], 'db', { get gzip() { throw getterError; } }), (e) => e === getterError);
  assert.throws(() => client.write(['a', 2], 'db'), { code: 'StringExpected', message: /Number 2 / });
  assert.throws(() => client.write('a', 'db'), { code: 'InvalidArg', message: 'Given napi value is not an array' });
  assert.throws(() => client.write(['a']), { code: 'StringExpected', message: /`Undefined`/ });
  assert.throws(() => client.write(['a'], 'db', undefined, 7), { code: 'StringExpected', message: /Number 7 / });
});

test('constructor arguments fail before any connection is attempted', () => {
  // Nothing listens on this address: a conversion failure must come first.
  const host = 'http://127.0.0.1:9';
  const cases = [
    [[], 'StringExpected', /`Undefined`/],
    [[42], 'StringExpected', /Number 42 /],
    [[host, 5], 'StringExpected', /Number 5 /],
    [[host, null, 'Raw'], 'InvalidArg', 'value `Raw` does not match any variant of enum `Serializer`'],
    [[host, null, 1], 'StringExpected', /^Failed to convert napi value into enum `Serializer`\. StringExpected, /],
    [[host, null, null, { keepAliveInterval: 'x' }], 'NumberExpected', / on FlightOptions\.keepAliveInterval$/],
    [[host, null, null, { keepAliveTimeout: null }], 'NumberExpected', / on FlightOptions\.keepAliveTimeout$/],
    [[host, null, null, { adaptiveWindow: 1 }], 'BooleanExpected', / on FlightOptions\.adaptiveWindow$/],
    // Keep-alive seconds outside 0..2^32-1 are refused, not wrapped (-1 would be 136 years,
    // 2^32 would turn keep-alive off).
    ...[-1, -0.5 - 1, NaN, Infinity, -Infinity, 2 ** 32, 1e300].flatMap((v) => [
      [[host, null, null, { keepAliveInterval: v }], 'InvalidArg',
        /^Value `Number .* ` is outside the unsigned 32-bit integer range on FlightOptions\.keepAliveInterval$/],
      [[host, null, null, { keepAliveInterval: 1, keepAliveTimeout: v }], 'InvalidArg',
        / on FlightOptions\.keepAliveTimeout$/],
    ]),
    // The whole range is accepted: these fail only at connecting.
    [[host, null, null, { keepAliveInterval: 2 ** 32 - 1, keepAliveTimeout: 0.5 }], 'GenericFailure', /^error connecting/],
    [[host, 'bad\r\ntoken'], 'InvalidArg', /./],
    [[host, 'tab\tis\u0001bad'], 'InvalidArg', /./],
    // Hosts that would send writes to another path than the one the caller wrote.
    [[`${host}\u0000.example`], 'InvalidArg', /^Invalid host `http:\/\/127\.0\.0\.1:9\\x00\.example`: .*control/],
    [[`${host}/\n`], 'InvalidArg', /control character/],
    [[`${host}\u0085`], 'InvalidArg', /control character/],
    [[`${host}\u007f`], 'InvalidArg', /control character/],
    [[`${host}/?db=other`], 'InvalidArg', /query \(`\?`\)/],
    [[`${host}#x`], 'InvalidArg', /fragment \(`#`\)/],
    [[`${host}\u0000`, 5], 'StringExpected', /Number 5 /],
  ];
  for (const [args, code, message] of cases) {
    assert.throws(() => new ZephyxDbClient(...args), { code, message }, JSON.stringify(args));
  }
});
