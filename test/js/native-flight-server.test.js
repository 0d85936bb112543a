'use strict';
// The benchmarks' native Flight server (bench/flight-server.cc through
// test/fixtures/native-flight-server.js): what it sends is what apache-arrow wrote, to the
// add-on and to a plain @grpc/grpc-js client alike; it refuses a ticket it does not know, and it
// never outlives the process that started it.
const test = require('node:test');
const assert = require('node:assert/strict');
const { spawn } = require('node:child_process');
const arrow = require('apache-arrow');
const { ZephyxDbClient, Serializer } = require('../..');
const { startNativeFlightServer, nativeServerBuilt, nativeServerBinary } = require('../fixtures/native-flight-server');
const { flightClient, ticketFor } = require('../fixtures/flight-client');
const fd = require('../fixtures/flight-data');

const skip = nativeServerBuilt() ? false : `the native Flight server is not built (${nativeServerBinary}): npm run build`;

// Query texts that the two clients' ticket encoders escape differently: the server must find
// the same text in both.
const SPECS = {
  'bench24 3×70': { columns: 'bench24', batches: 3, batchRows: 70 },
  'SELECT "q" FROM t\\x WHERE s = \'é\u{1f600}\'\n\tAND x < 1': { columns: 'bench6', batches: 2, batchRows: [5, 0] },
  'empty': { columns: 'bench6', batches: 0 },
};
const rowsOf = (table) => table.toArray().map((r) => JSON.stringify(r.toJSON(), (_, v) => (typeof v === 'bigint' ? `${v}n` : v)));

function isRunning(pid) {
  try {
    process.kill(pid, 0);
    return true;
  } catch {
    return false;
  }
}

async function waitGone(pid) {
  for (let i = 0; i < 500 && isRunning(pid); i++) await new Promise((resolve) => setTimeout(resolve, 20));
  return !isRunning(pid);
}

test('native Flight server', { skip }, async (t) => {
  const streams = Object.fromEntries(Object.entries(SPECS).map(([q, generate]) => [q, { generate }]));
  streams['repeated'] = { generate: { columns: 'bench6', batches: 2, batchRows: 8192 }, repeat: 3 };
  const server = await startNativeFlightServer(streams);
  const grpcJs = flightClient(server.host, { token: 'bench' });
  const client = new ZephyxDbClient(server.host, 'bench', Serializer.Raw);
  t.after(async () => {
    grpcJs.close();
    client.close();
    await server.close();
  });

  await t.test('both clients read back what apache-arrow wrote', async () => {
    for (const [query, spec] of Object.entries(SPECS)) {
      const source = fd.generateStream(spec);
      const messages = [];
      for await (const m of grpcJs.doGet(ticketFor(query, 'bench'))) messages.push(m);
      assert.ok(fd.joinIpcMessages(messages).equals(source), `grpc-js: ${query}`);
      const batches = [];
      for await (const buffer of client.query({ database: 'bench', query })) batches.push(...arrow.tableFromIPC(buffer).batches);
      const want = arrow.tableFromIPC(source);
      assert.deepEqual(rowsOf(new arrow.Table(want.schema, batches)), rowsOf(want), `add-on: ${query}`);
    }
    // a batch sent again and again (stored once) arrives each time
    let rows = 0;
    for await (const buffer of client.query({ database: 'bench', query: 'repeated' })) rows += arrow.tableFromIPC(buffer).numRows;
    assert.equal(rows, 6 * 8192);
  });

  await t.test('an unknown ticket ends with NOT_FOUND', async () => {
    await assert.rejects(async () => {
      for await (const m of grpcJs.doGet(ticketFor('SELECT nothing', 'bench'))) void m;
    }, (err) => err.code === 5 && /unknown ticket: SELECT nothing/.test(err.details));
    await assert.rejects(async () => {
      for await (const b of client.query({ database: 'bench', query: 'SELECT nothing' })) void b;
    }, /NotFound: unknown ticket: SELECT nothing/);
  });
});

test('native Flight server ends with the process that started it', { skip }, async () => {
  // A parent that starts one and is then killed: it cannot close() it.
  const script = `
    const { startNativeFlightServer } = require(${JSON.stringify(require.resolve('../fixtures/native-flight-server'))});
    startNativeFlightServer({ q: { generate: { columns: 'bench6', batchRows: 1 } } }).then((s) => {
      console.log(s.pid);
      setInterval(() => {}, 1000);
    });`;
  const parent = spawn(process.execPath, ['-e', script], { stdio: ['ignore', 'pipe', 'inherit'] });
  const pid = await new Promise((resolve, reject) => {
    let out = '';
    parent.stdout.on('data', (d) => {
      out += d;
      if (out.includes('\n')) resolve(Number(out.trim()));
    });
    parent.once('exit', (code) => reject(new Error(`the parent exited (${code}) first`)));
  });
  assert.ok(isRunning(pid));
  parent.kill('SIGKILL');
  assert.ok(await waitGone(pid), `server ${pid} outlived its parent`);

  // close() ends it too
  const server = await startNativeFlightServer({});
  await server.close();
  assert.equal(isRunning(server.pid), false);
});
