'use strict';
// Raw delivery: record batches per second that reach a `for await` consumer as standalone Arrow
// IPC buffers (schema, dictionaries, the batch, end marker), the add-on's Raw serializer against
// @grpc/grpc-js reading the same DoGet and framing each batch the same way in JavaScript. Both
// read from one Flight server (test/fixtures/flight-server.js, a child process); no values are
// decoded, so the figures are the cost of transport and framing. Beside them: memcpy (one
// Buffer copied into another, as many bytes as a run delivers, in batch-sized pieces) and the CPU
// time of this process (every thread) and its minor page faults per byte delivered (medians).
//
//   node bench/query-raw.js [--batches N] [--runs N] [--columns bench6|bench24]
const { performance } = require('node:perf_hooks');
const { startFlightServer } = require('../test/fixtures/harness');
const { flightClient, ticketFor } = require('../test/fixtures/flight-client');
const fd = require('../test/fixtures/flight-data');
const { ZephyxDbClient, Serializer } = require('..');

function args(argv) {
  const o = { batches: 1000, runs: 3, columns: 'bench6' };
  for (let i = 0; i < argv.length; i += 2) o[argv[i].replace(/^--/, '')] = argv[i + 1];
  o.batches = Number(o.batches);
  o.runs = Number(o.runs);
  return o;
}

async function addonRaw(host, query) {
  const client = new ZephyxDbClient(host, undefined, Serializer.Raw);
  let batches = 0;
  let bytes = 0;
  for await (const buf of client.query({ database: 'db', query })) {
    batches++;
    bytes += buf.length;
  }
  return { batches, bytes };
}

async function grpcJs(host, query) {
  const c = flightClient(host);
  let schema;
  const dictionaries = new Map();
  let batches = 0;
  let bytes = 0;
  for await (const { header, body } of c.doGet(ticketFor(query))) {
    const { type } = fd.messageInfo(header);
    const m = { header, body };
    if (type === 'Schema') schema = m;
    else if (type === 'DictionaryBatch') dictionaries.set(dictionaries.size, m);
    else if (type === 'RecordBatch') {
      const buf = fd.joinIpcMessages([schema, ...dictionaries.values(), m]);
      batches++;
      bytes += buf.length;
    }
  }
  c.close();
  return { batches, bytes };
}

async function main() {
  const o = args(process.argv.slice(2));
  const server = await startFlightServer();
  const query = 'bench raw';
  await server.setFor(query, { generate: { columns: o.columns, batches: 64, batchRows: 8192 }, repeat: Math.ceil(o.batches / 64), takeBatches: o.batches });
  const contenders = { 'grpc-js + framing': grpcJs, 'add-on Raw': addonRaw };
  console.log(`${o.batches} batches of 8,192 rows (${o.columns}), Node ${process.version}, best of ${o.runs} after a warm-up`);
  console.log('contender              batches/s   MB/s   M rows/s   CPU ns/byte   minor faults/MB   runs (MB/s)');
  const cpuPerByte = {};
  let bytesPerRun = 0;
  for (const [name, run] of Object.entries(contenders)) {
    await run(server.host, query);
    let best = Infinity;
    let result;
    const rates = [];
    const cpu = [];
    const faults = [];
    for (let r = 0; r < o.runs; r++) {
      const f0 = process.resourceUsage().minorPageFault;
      const c0 = process.cpuUsage();
      const t0 = performance.now();
      result = await run(server.host, query);
      const seconds = (performance.now() - t0) / 1000;
      const used = process.cpuUsage(c0);
      faults.push(((process.resourceUsage().minorPageFault - f0) * 1e6) / result.bytes);
      best = Math.min(best, seconds);
      rates.push(result.bytes / seconds / 1e6);
      cpu.push(((used.user + used.system) * 1000) / result.bytes);
    }
    if (result.batches !== o.batches) throw new Error(`${name}: ${result.batches} batches`);
    bytesPerRun = result.bytes;
    cpu.sort((a, b) => a - b);
    cpuPerByte[name] = cpu[cpu.length >> 1];
    faults.sort((a, b) => a - b);
    console.log(`${name.padEnd(20)} ${(o.batches / best).toFixed(0).padStart(10)} ${(result.bytes / best / 1e6).toFixed(0).padStart(6)} ${((o.batches * 8192) / best / 1e6).toFixed(2).padStart(10)} ${cpuPerByte[name].toFixed(3).padStart(13)} ${faults[faults.length >> 1].toFixed(0).padStart(17)}   ${rates.map((x) => x.toFixed(0)).join(' ')}`);
  }
  const piece = Math.ceil(bytesPerRun / o.batches);
  const from = Buffer.alloc(piece, 1);
  const to = Buffer.allocUnsafe(piece);
  let bestCopy = Infinity;
  for (let r = 0; r < o.runs + 1; r++) {
    const t0 = performance.now();
    for (let i = 0; i < o.batches; i++) from.copy(to, 0, 0, piece);
    bestCopy = Math.min(bestCopy, (performance.now() - t0) / 1000);
  }
  console.log(`${'memcpy'.padEnd(20)} ${''.padStart(10)} ${(bytesPerRun / bestCopy / 1e6).toFixed(0).padStart(6)}`);
  const names = Object.keys(contenders);
  console.log(`CPU per byte: add-on Raw ${(cpuPerByte[names[1]] / cpuPerByte[names[0]]).toFixed(2)}× grpc-js framing`);
  await server.close();
}

main().catch((err) => {
  console.error(err);
  process.exit(1);
});
