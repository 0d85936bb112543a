'use strict';
// Raw delivery: record batches per second that reach a `for await` consumer as standalone Arrow
// IPC buffers (schema, dictionaries, the batch, end marker), the add-on's Raw serializer against
// @grpc/grpc-js reading the same DoGet and framing each batch the same way in JavaScript. Both
// read from one Flight server (a child process: --server); no values are decoded, so the
// figures are the cost of transport and framing. Beside them: memcpy (as many bytes as a run
// delivers, in batch-sized pieces, into one Buffer and into a new Buffer per piece), the CPU
// time of this process (every thread) per byte and its minor page faults per MB delivered.
// Rounds interleave the contenders, so that a busy spell of the shared machine falls on both.
// The server's own CPU per byte (all its threads; not counted in the contenders') and the share
// of the wall time its busiest thread ran follow.
//
//   node bench/query-raw.js [--server native|grpc-js] [--batches N] [--runs N] [--columns bench6|bench24]
//                           [--flight JSON]
//
//   --flight J   the add-on client's flight options, as JSON (e.g. '{"adaptiveWindow":true}')
//   --server S   native (default where it is built): bench/flight-server.cc sends the batches
//                from memory on gRPC's C++ threads; grpc-js: the scenario test server, one
//                JavaScript thread that delivers well below memcpy's rate
//                (test/fixtures/native-flight-server.js)
const { performance } = require('node:perf_hooks');
const { startBenchServer, cpuBetween } = require('../test/fixtures/native-flight-server');
const { flightClient, ticketFor } = require('../test/fixtures/flight-client');
const fd = require('../test/fixtures/flight-data');
const { ZephyxDbClient, Serializer } = require('..');

function args(argv) {
  const o = { batches: 1000, runs: 5, columns: 'bench6', server: undefined, flight: undefined };
  for (let i = 0; i < argv.length; i += 2) o[argv[i].replace(/^--/, '')] = argv[i + 1];
  o.batches = Number(o.batches);
  o.runs = Number(o.runs);
  if (o.flight !== undefined) flightOptions = JSON.parse(o.flight);
  return o;
}

let flightOptions;

// Each contender keeps one client for the whole run, as a service keeps its client.
const clients = new Map();
function kept(host, make) {
  if (!clients.has(make)) clients.set(make, make(host));
  return clients.get(make);
}
const makeAddon = (host) => new ZephyxDbClient(host, undefined, Serializer.Raw, flightOptions);

async function addonRaw(host, query) {
  const client = kept(host, makeAddon);
  let batches = 0;
  let bytes = 0;
  for await (const buf of client.query({ database: 'db', query })) {
    batches++;
    bytes += buf.length;
  }
  return { batches, bytes };
}

async function grpcJs(host, query) {
  const c = kept(host, flightClient);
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
  return { batches, bytes };
}

// One timed run: MB/s, CPU ns per byte (this process, every thread), minor page faults per MB.
async function timed(run, host, query) {
  const f0 = process.resourceUsage().minorPageFault;
  const c0 = process.cpuUsage();
  const t0 = performance.now();
  const result = await run(host, query);
  const seconds = (performance.now() - t0) / 1000;
  const used = process.cpuUsage(c0);
  return {
    result,
    rate: result.bytes / seconds / 1e6,
    cpu: ((used.user + used.system) * 1000) / result.bytes,
    faults: ((process.resourceUsage().minorPageFault - f0) * 1e6) / result.bytes,
  };
}

// Copies of `bytes` bytes in batch-sized pieces, as MB/s: into one Buffer again and again (the
// copy alone, in cache), or into a new Buffer per piece (what a delivery of fresh Buffers costs
// at least: the copy, the allocation and its pages).
function memcpy(bytes, batches, fresh) {
  const piece = Math.ceil(bytes / batches);
  const from = Buffer.alloc(piece, 1);
  const to = Buffer.allocUnsafe(piece);
  const t0 = performance.now();
  const kept = [];
  for (let i = 0; i < batches; i++) {
    if (fresh) {
      const b = Buffer.allocUnsafeSlow(piece);
      from.copy(b, 0, 0, piece);
      kept.push(b);
      if (kept.length > 16) kept.shift();
    } else from.copy(to, 0, 0, piece);
  }
  return (piece * batches) / ((performance.now() - t0) / 1000) / 1e6;
}

const median = (xs) => [...xs].sort((a, b) => a - b)[xs.length >> 1];
const range = (xs, digits) => `${Math.min(...xs).toFixed(digits)}-${Math.max(...xs).toFixed(digits)}`;

async function main() {
  const o = args(process.argv.slice(2));
  const query = 'bench raw';
  const server = await startBenchServer(o.server, {
    [query]: { generate: { columns: o.columns, batches: 64, batchRows: 8192 }, repeat: Math.ceil(o.batches / 64), takeBatches: o.batches },
  });
  const contenders = { 'grpc-js + framing': grpcJs, 'add-on Raw': addonRaw };
  const names = Object.keys(contenders);
  console.log(`${o.batches} batches of 8,192 rows (${o.columns}), Node ${process.version}, ${o.runs} interleaved rounds after a warm-up: medians (ranges)`);
  console.log(`served by the ${server.kind} Flight server${server.note ? ` (${server.note})` : ''}${flightOptions ? `; the add-on's flight options ${JSON.stringify(flightOptions)}` : ''}`);
  for (const name of names) await contenders[name](server.host, query);
  const runs = Object.fromEntries(names.map((n) => [n, []]));
  const copies = { hot: [], fresh: [] };
  let bytesPerRun = 0;
  for (let r = 0; r < o.runs; r++) {
    for (const name of names) {
      const before = server.cpu();
      const t = await timed(contenders[name], server.host, query);
      const used = cpuBetween(before, server.cpu());
      t.serverCpu = (used.cpu * 1000) / t.result.bytes;
      t.serverBusiest = used.busiestShare * 100;
      if (t.result.batches !== o.batches) throw new Error(`${name}: ${t.result.batches} batches`);
      bytesPerRun = t.result.bytes;
      runs[name].push(t);
    }
    copies.hot.push(memcpy(bytesPerRun, o.batches, false));
    copies.fresh.push(memcpy(bytesPerRun, o.batches, true));
  }
  console.log('contender              MB/s (range)              M rows/s CPU ns/byte (range)   minor faults/MB');
  const cpuPerByte = {};
  const rate = {};
  for (const name of names) {
    const rs = runs[name];
    rate[name] = median(rs.map((t) => t.rate));
    cpuPerByte[name] = median(rs.map((t) => t.cpu));
    const rows = (rate[name] * 1e6 * o.batches * 8192) / bytesPerRun / 1e6;
    console.log(`${name.padEnd(20)} ${rate[name].toFixed(0).padStart(6)} (${range(rs.map((t) => t.rate), 0)})`.padEnd(43) +
      `${rows.toFixed(2).padStart(8)} ${cpuPerByte[name].toFixed(3).padStart(10)} (${range(rs.map((t) => t.cpu), 2)})`.padEnd(34) +
      `${median(rs.map((t) => t.faults)).toFixed(0).padStart(8)}`);
  }
  const hot = median(copies.hot);
  const fresh = median(copies.fresh);
  console.log(`${'memcpy'.padEnd(20)} ${hot.toFixed(0).padStart(6)} (${range(copies.hot, 0)})   into one Buffer, in cache`);
  console.log(`${'memcpy, new Buffers'.padEnd(20)} ${fresh.toFixed(0).padStart(6)} (${range(copies.fresh, 0)})   a new Buffer per batch`);
  for (const name of names) {
    const rs = runs[name];
    console.log(`server while ${name}: CPU ${median(rs.map((t) => t.serverCpu)).toFixed(3)} ns/byte (${range(rs.map((t) => t.serverCpu), 2)}), busiest thread ${median(rs.map((t) => t.serverBusiest)).toFixed(0)}% of the wall time`);
  }
  const raw = names[1];
  console.log(`add-on Raw: ${(rate[raw] / hot).toFixed(3)}× memcpy, ${(rate[raw] / fresh).toFixed(3)}× memcpy into new Buffers; CPU per byte ${(cpuPerByte[raw] / cpuPerByte[names[0]]).toFixed(2)}× grpc-js framing`);
  for (const c of clients.values()) c.close();
  await server.close();
}

main().catch((err) => {
  console.error(err);
  process.exit(1);
});
