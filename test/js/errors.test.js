'use strict';
// Every error the module raises is a ZephyxDbError: those made by the add-on (argument
// conversions, write outcomes, query start and stream failures) and those of the JavaScript
// layer (query options, point members), each with its code, and status, body or cause where the
// failure has them.
const test = require('node:test');
const assert = require('node:assert/strict');
const { Worker } = require('node:worker_threads');
const { ZephyxDbClient, ZephyxDbError, Point, PointValues, Value } = require('../..');
const { startServer, scenarioQuery, collect, unusedPort } = require('../fixtures/harness');

let server;
let client;
test.before(async () => {
  server = await startServer();
  client = new ZephyxDbClient(server.host, 'token');
});
test.after(() => server.close());

function assertModuleError(err, code) {
  assert.ok(err instanceof ZephyxDbError, `${err && err.stack}`);
  assert.ok(err instanceof Error);
  assert.equal(err.name, 'ZephyxDbError');
  assert.equal(err.code, code);
  return true;
}

test('the class: an Error subclass that takes code, status, body and cause', () => {
  const cause = new ZephyxDbError('underneath', { code: 'GenericFailure' });
  const err = new ZephyxDbError('Unknown', { code: 'GenericFailure', status: 400, body: 'bad line', cause });
  assert.deepEqual(
    { ...err },
    { code: 'GenericFailure', status: 400, body: 'bad line', cause },
  );
  assert.equal(err.message, 'Unknown');
  assert.equal(String(err), 'ZephyxDbError: Unknown');
  assert.deepEqual(Object.keys(new ZephyxDbError('plain')), []);
  assert.match(err.stack, /^ZephyxDbError: Unknown\n/);
});

test('argument errors, native and JavaScript, are ZephyxDbErrors', async () => {
  const cases = [
    [() => new ZephyxDbClient(42), 'StringExpected'],
    [() => new ZephyxDbClient(server.host, 'to\nken'), 'InvalidArg'],
    [() => ZephyxDbClient(server.host), 'InvalidArg'],
    [() => client.query({ database: 'db' }), 'InvalidArg'],
    [() => client.query({ database: 'db', query: 'q' }, { timeout: -1 }), 'InvalidArg'],
    [() => client.query({ database: 'db', query: 'q' }, { signal: {} }), 'InvalidArg'],
    [() => client.query({ database: 'db', query: 'q', params: 'x' }), 'ObjectExpected'],
  ];
  for (const [make, code] of cases) assert.throws(make, (err) => assertModuleError(err, code));
  await assert.rejects(client.write(['m v=1'], 'db', { gzip: false, headers: { 'content-length': '1' } }), (err) =>
    assertModuleError(err, 'InvalidArg'),
  );
  await assert.rejects(async () => client.write([1], 'db'), (err) => assertModuleError(err, 'StringExpected'));
});

test('a write rejected by the server carries status and body', async () => {
  await server.setResponse({ status: 400, body: 'unable to parse' });
  await assert.rejects(client.write(['m v='], 'db'), (err) => {
    assertModuleError(err, 'GenericFailure');
    assert.equal(err.message, 'Unknown');
    assert.equal(err.status, 400);
    assert.equal(err.body, 'unable to parse');
    return true;
  });
  await server.setResponse({ status: 204 });
});

test('a write whose connection breaks is Cancelled, with a ZephyxDbError cause', async () => {
  await server.setResponse({ status: 204, destroy: true });
  await assert.rejects(client.write(['m v=1'], 'db'), (err) => {
    assertModuleError(err, 'Cancelled');
    assert.equal(err.message, '');
    assertModuleError(err.cause, 'GenericFailure');
    return true;
  });
  await server.setResponse({ status: 204 });
});

test('a client that cannot connect throws a ZephyxDbError', async () => {
  const port = await unusedPort();
  assert.throws(
    () => new ZephyxDbClient(`http://127.0.0.1:${port}`),
    (err) => assertModuleError(err, 'GenericFailure') && err.message.startsWith('error connecting'),
  );
});

test('a query refused at its start, and a stream failing later, raise ZephyxDbErrors', async () => {
  assert.throws(
    () => client.query(scenarioQuery({ status: { code: 5, details: 'no such database' } })),
    (err) => assertModuleError(err, 'GenericFailure') && /NotFound: no such database/.test(err.message),
  );
  const stream = client.query(
    scenarioQuery({ generate: { columns: 'bench6', batches: 3, batchRows: 10 }, takeBatches: 2, status: { code: 13, details: 'boom' } }),
  );
  const { chunks, error } = await collect(stream);
  assert.equal(chunks.length, 20);
  assertModuleError(error, 'GenericFailure');
  assert.match(error.message, /^Query stream failed: .*boom/);
});

test('point errors, from JavaScript checks and from native conversions, are ZephyxDbErrors', () => {
  const p = new Point('m');
  p.setFloatField('f', 1);
  const cases = [
    [() => p.getIntField('f'), 'GenericFailure'],
    [() => p.removeField('none'), 'GenericFailure'],
    [() => p.setIntField('i', 1.5e300), 'InvalidArg'],
    [() => p.setTag('t', 1), 'StringExpected'],
    [() => p.setFields({ x: 1n }), 'InvalidArg'],
    [() => p.setTag('t', 'a\nb') || p.toLineProtocol(), 'InvalidArg'],
    [() => new PointValues('m').setField('n', 1, 'decimal'), 'InvalidArg'],
    [() => Point('m'), 'InvalidArg'],
    [() => Point.prototype.getTag.call({}, 'a'), 'InvalidArg'],
  ];
  for (const [make, code] of cases) assert.throws(make, (err) => assertModuleError(err, code));
  assert.throws(() => new Value(), (err) => err instanceof ZephyxDbError && !('code' in err));
});

test('each worker thread has its own class, and the add-on raises that one', async () => {
  const worker = new Worker(
    `const { parentPort } = require('node:worker_threads');
     const { ZephyxDbClient, ZephyxDbError, Point } = require(${JSON.stringify(require.resolve('../..'))});
     const seen = [];
     for (const make of [() => new ZephyxDbClient(1), () => new Point('m').setTag('t', 1)]) {
       try { make(); } catch (err) { seen.push(err instanceof ZephyxDbError && err.code); }
     }
     parentPort.postMessage(seen);`,
    { eval: true },
  );
  const [seen] = await Promise.all([
    new Promise((resolve, reject) => worker.once('message', resolve).once('error', reject)),
    new Promise((resolve) => worker.once('exit', resolve)),
  ]);
  assert.deepEqual(seen, ['StringExpected', 'StringExpected']);
});
