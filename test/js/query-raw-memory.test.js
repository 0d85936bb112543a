'use strict';
// Raw Buffers are external Buffers over blocks that the client reuses from batch to batch: a
// Buffer keeps its bytes after its stream has ended, through collections, and while later
// queries reuse the blocks of Buffers dropped before it; and queries one after another hold no
// more memory than one of them (a block goes back when its Buffer is collected).
const test = require('node:test');
const assert = require('node:assert/strict');
const v8 = require('node:v8');
const vm = require('node:vm');
const arrow = require('apache-arrow');
const { startFlightServer, scenarioQuery: scenario, collect } = require('../fixtures/harness');
const { ZephyxDbClient, Serializer } = require('../..');

v8.setFlagsFromString('--expose-gc');
const gc = vm.runInNewContext('gc');
const turn = () => new Promise((resolve) => setImmediate(resolve));
// Dropped Buffers collected and their finalizers run (Node runs them from the event loop).
async function settle() {
  for (let i = 0; i < 3; i++) {
    gc();
    await turn();
  }
}

let flight;
let client;
test.before(async () => {
  flight = await startFlightServer();
  client = new ZephyxDbClient(flight.host, undefined, Serializer.Raw);
});
test.after(() => flight.close());

test('a Buffer keeps its bytes after its stream, through collections and while later queries reuse blocks', async () => {
  const kept = [];
  for (let q = 0; q < 8; q++) {
    // Rows differ from query to query, so a block written again under a kept Buffer shows.
    const { chunks, error } = await collect(client.query(scenario({ generate: { columns: 'bench6', batches: 6, batchRows: 8000 + q } })));
    assert.equal(error, undefined);
    assert.equal(chunks.length, 6);
    kept.push({ chunk: chunks[q % 6], copy: Buffer.from(chunks[q % 6]), rows: 8000 + q });
    chunks.length = 0;  // the others go back, to be reused by the next query
    await settle();
  }
  for (const { chunk, copy, rows } of kept) {
    assert.ok(chunk.equals(copy));
    assert.equal(arrow.tableFromIPC(chunk).numRows, rows);
  }
});

test('queries one after another hold no more memory than one of them', async () => {
  // 64 batches of 8,192 six-column rows: some 29 MB a query.
  const s = scenario({ generate: { columns: 'bench6', batches: 8, batchRows: 8192 }, repeat: 8 });
  const run = async () => {
    let bytes = 0;
    for await (const c of client.query(s)) bytes += c.length;
    return bytes;
  };
  for (let i = 0; i < 3; i++) await run();
  await settle();
  const before = process.memoryUsage.rss();
  let bytes = 0;
  for (let i = 0; i < 20; i++) bytes += await run();
  await settle();
  const grown = process.memoryUsage.rss() - before;
  assert.ok(bytes > 500e6, `${bytes} bytes delivered`);
  // Blocks kept for reuse go when the last query ends, and those of Buffers collected later
  // are unmapped at once; Buffers never given back would be the whole 500 MB.
  assert.ok(grown < 64 * 2 ** 20, `RSS grew by ${(grown / 2 ** 20).toFixed(0)} MB over 20 queries`);
});
