'use strict';
// Small queries: the time of one query from its call to its last row, for 1-row and 100-row
// results run one after another (p50, p99), and the throughput of 32 queries kept in flight
// (queries per second, p99), through the add-on's query() and queryAsync() beside the
// pure-JavaScript peers, all served by one Flight server (a child process, below). Each figure
// comes with the CPU time per query: the contender's process.cpuUsage() (user plus system, every
// thread of its process: the add-on's gRPC and worker threads count) over the queries, divided
// by their number, and, where Node has process.threadCpuUsage(), the part of it spent on the
// JavaScript thread, which a Node service needs for everything else. The server's own CPU per
// query (all its threads) and the share of its busiest thread follow, to show whether it held
// the contenders back.
//
//   npm run bench:query-latency -- [--node PATH] [--server native|grpc-js] [--queries N] [--rounds N]
//                                  [--in-flight 32,64,96] [--only a,b]
//
//   --server S     native (default where it is built): bench/flight-server.cc, answers prepared
//                  in memory sent from gRPC's C++ threads; grpc-js: the scenario test server,
//                  one JavaScript thread, which caps the queries per second that any client
//                  can show (test/fixtures/native-flight-server.js)
//   --in-flight L  the numbers of queries kept in flight (default 32)

//   --node PATH    run the contenders under this Node binary (default: the one running this)
//   --queries N    queries per measurement (default 3000), after a warm-up of N/10
//   --rounds N     rounds (default 3): each runs every contender once in a new child process,
//                  in turn; each figure is the median of the rounds, with their range
//   --only LIST    contenders to run (names as printed)
//
// Contenders: query (the add-on's blocking start), queryAsync (its promise of the stream),
// arrow (@grpc/grpc-js DoGet + apache-arrow's reader, plain row objects), flechette (the same
// DoGet, each batch decoded by @uwdata/flechette). Every query reads all its rows with
// for await; the rows are objects of the 6 columns of bench/query.js.
const path = require('node:path');
const { spawn } = require('node:child_process');
const { ipcPieces } = require('../test/fixtures/ipc-framing');

// The two results, by the query text that the server answers with them.
const QUERIES = { 1: 'latency 1 row', 100: 'latency 100 rows' };
const STREAMS = Object.fromEntries(Object.entries(QUERIES).map(([rows, q]) => [q, { generate: { columns: 'bench6', batches: 1, batchRows: Number(rows) } }]));

const CONTENDERS = ['query', 'queryAsync', 'arrow', 'flechette'];

function parseArgs(argv) {
  const opts = { node: process.execPath, server: undefined, queries: 3000, rounds: 3, inFlight: [32], only: null, child: null };
  for (let i = 0; i < argv.length; i++) {
    const a = argv[i];
    const next = () => argv[++i];
    if (a === '--node') opts.node = path.resolve(next());
    else if (a === '--server') opts.server = next();
    else if (a === '--in-flight') opts.inFlight = next().split(',').map(Number);
    else if (a === '--queries') opts.queries = Number(next());
    else if (a === '--rounds') opts.rounds = Number(next());
    else if (a === '--only') opts.only = next().split(',');
    else if (a === '--child') opts.child = JSON.parse(next());
    else throw new Error(`unknown argument ${a}`);
  }
  return opts;
}

// ---- the contenders (child process) ------------------------------------------------------------

function makeRunner(name, host) {
  if (name === 'query' || name === 'queryAsync') {
    const { ZephyxDbClient } = require('..');
    const client = new ZephyxDbClient(host, 'bench');
    if (name === 'query') {
      return async (query) => {
        let n = 0;
        for await (const row of client.query({ database: 'bench', query })) if (row) n++;
        return n;
      };
    }
    if (typeof client.queryAsync !== 'function') return null;
    return async (query) => {
      let n = 0;
      for await (const row of await client.queryAsync({ database: 'bench', query })) if (row) n++;
      return n;
    };
  }
  const { flightClient, ticketFor } = require('../test/fixtures/flight-client');
  const flight = flightClient(host, { token: 'bench' });
  if (name === 'arrow') {
    const arrow = require('apache-arrow');
    return async (query) => {
      const chunks = [];
      for await (const m of flight.doGet(ticketFor(query, 'bench'))) {
        if (m.header.length) chunks.push(...ipcPieces(m));
      }
      let n = 0;
      for (const batch of arrow.tableFromIPC(Buffer.concat(chunks)).batches) {
        const names = batch.schema.fields.map((f) => f.name);
        const columns = names.map((_, c) => batch.getChildAt(c).toArray());
        for (let i = 0; i < batch.numRows; i++) {
          const row = {};
          for (let c = 0; c < names.length; c++) row[names[c]] = columns[c][i];
          if (row) n++;
        }
      }
      return n;
    };
  }
  const fl = require('@uwdata/flechette');
  return async (query) => {
    const chunks = [];
    for await (const m of flight.doGet(ticketFor(query, 'bench'))) {
      if (m.header.length) chunks.push(Buffer.concat([...ipcPieces(m)]));
    }
    let n = 0;
    for (const row of fl.tableFromIPC(chunks).toArray()) if (row) n++;
    return n;
  };
}

function percentile(sorted, p) {
  return sorted[Math.min(sorted.length - 1, Math.floor((sorted.length * p) / 100))];
}

// CPU time (µs) per query since `from` (cpuStart()): `cpu` of every thread of this process,
// `js` of the JavaScript thread (null where Node cannot tell).
const threadCpu = typeof process.threadCpuUsage === 'function' ? () => process.threadCpuUsage() : () => null;
function cpuStart() {
  return { all: process.cpuUsage(), js: threadCpu() };
}
function cpuPerQuery(from, count) {
  const used = process.cpuUsage(from.all);
  const js = from.js === null ? null : process.threadCpuUsage(from.js);
  return { cpu: (used.user + used.system) / count, js: js === null ? null : (js.user + js.system) / count };
}

async function sequential(run, query, rows, count) {
  const times = [];
  const cpu0 = cpuStart();
  for (let i = 0; i < count; i++) {
    const t0 = performance.now();
    const n = await run(query);
    times.push(performance.now() - t0);
    if (n !== rows) throw new Error(`expected ${rows} rows, got ${n}`);
  }
  const cpu = cpuPerQuery(cpu0, count);
  times.sort((a, b) => a - b);
  return { p50: percentile(times, 50), p99: percentile(times, 99), ...cpu };
}

async function inFlight(run, query, rows, count, width) {
  const times = [];
  let started = 0;
  const cpu0 = cpuStart();
  const t0 = performance.now();
  const lane = async () => {
    while (started < count) {
      started++;
      const q0 = performance.now();
      const n = await run(query);
      times.push(performance.now() - q0);
      if (n !== rows) throw new Error(`expected ${rows} rows, got ${n}`);
    }
  };
  await Promise.all(Array.from({ length: width }, lane));
  const seconds = (performance.now() - t0) / 1000;
  const cpu = cpuPerQuery(cpu0, count);
  times.sort((a, b) => a - b);
  return { qps: count / seconds, p99: percentile(times, 99), ...cpu };
}

async function child({ name, host, queries, inFlight: widths }) {
  const run = makeRunner(name, host);
  if (!run) return { name, skipped: 'no queryAsync in this build' };
  const one = QUERIES[1];
  const hundred = QUERIES[100];
  const warm = Math.max(50, Math.floor(queries / 10));
  await sequential(run, one, 1, warm);
  await sequential(run, hundred, 100, warm);
  const result = {
    name,
    queries: 2 * warm + (2 + widths.length) * queries,
    one: await sequential(run, one, 1, queries),
    hundred: await sequential(run, hundred, 100, queries),
  };
  for (const w of widths) result[`flight${w}`] = await inFlight(run, one, 1, queries, w);
  return result;
}

// ---- the parent ------------------------------------------------------------------------------
function runChild(opts, name, host) {
  return new Promise((resolve, reject) => {
    const spec = JSON.stringify({ name, host, queries: opts.queries, inFlight: opts.inFlight });
    const c = spawn(opts.node, [__filename, '--child', spec], { stdio: ['ignore', 'pipe', 'inherit'] });
    let out = '';
    c.stdout.on('data', (d) => (out += d));
    c.on('exit', (code) => {
      if (code !== 0) reject(new Error(`${name} exited with ${code}`));
      else resolve(JSON.parse(out));
    });
  });
}

async function main() {
  const opts = parseArgs(process.argv.slice(2));
  if (opts.child) {
    process.stdout.write(JSON.stringify(await child(opts.child)));
    process.exit(0);
  }
  const { startBenchServer, cpuBetween } = require('../test/fixtures/native-flight-server');
  const server = await startBenchServer(opts.server, STREAMS);
  const names = opts.only || CONTENDERS;
  const results = Object.fromEntries(names.map((n) => [n, []]));
  try {
    for (let round = 0; round < opts.rounds; round++) {
      for (const name of names) {
        const before = server.cpu();
        const r = await runChild(opts, name, server.host);
        if (!r.skipped) {
          const used = cpuBetween(before, server.cpu());
          r.server = { cpu: used.cpu / r.queries, cores: used.cores, busiest: used.busiestShare * 100 };
        }
        results[name].push(r);
      }
    }
  } finally {
    await server.close();
  }
  const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
  // "median [min–max]" of one figure over the rounds.
  const figure = (rs, pick, digits, width) => {
    const xs = rs.map(pick);
    const m = median(xs).toFixed(digits);
    const range = opts.rounds > 1 ? ` [${Math.min(...xs).toFixed(digits)}–${Math.max(...xs).toFixed(digits)}]` : '';
    return `${m}${range}`.padEnd(width);
  };
  const nodeName = opts.node === process.execPath ? process.version : path.relative(process.cwd(), opts.node);
  console.log(`Node ${nodeName}, ${opts.queries} queries per figure, medians [ranges] of ${opts.rounds} rounds`);
  console.log(`served by the ${server.kind} Flight server${server.note ? ` (${server.note})` : ''}`);
  console.log(
    'times in ms, CPU in µs per query (CPU: all threads of the contender\'s process; JS CPU: its JavaScript thread)',
  );
  const sections = [
    ['1 row, one after another', 'one', ['p50', 3], ['p99', 3]],
    ['100 rows, one after another', 'hundred', ['p50', 3], ['p99', 3]],
    ...opts.inFlight.map((w) => [`1 row, ${w} in flight`, `flight${w}`, ['qps', 0], ['p99', 3]]),
  ];
  for (const [title, key, a, b] of sections) {
    console.log(`\n${title}`);
    console.log(`${'contender'.padEnd(12)} ${a[0].padEnd(24)} ${b[0].padEnd(24)} ${'CPU'.padEnd(24)} JS CPU`);
    for (const name of names) {
      const rs = results[name];
      if (rs[0].skipped) {
        console.log(`${name.padEnd(12)} skipped: ${rs[0].skipped}`);
        continue;
      }
      const js = rs[0][key].js === null ? '–' : figure(rs, (r) => r[key].js, 0, 0);
      console.log(
        `${name.padEnd(12)} ${figure(rs, (r) => r[key][a[0]], a[1], 24)} ${figure(rs, (r) => r[key][b[0]], b[1], 24)} ${figure(rs, (r) => r[key].cpu, 0, 24)} ${js}`,
      );
    }
  }
  // Over each contender's whole run (warm-up and every section): the server's CPU per query, the
  // cores it kept busy, and the share of the wall time its busiest thread ran (near 100: a limit).
  console.log(`\nthe ${server.kind} server, while each contender ran`);
  console.log(`${'contender'.padEnd(12)} ${'CPU µs/query'.padEnd(24)} ${'cores busy'.padEnd(24)} ${'busiest thread %'.padEnd(24)}`);
  for (const name of names) {
    const rs = results[name];
    if (rs[0].skipped) continue;
    console.log(`${name.padEnd(12)} ${figure(rs, (r) => r.server.cpu, 1, 24)} ${figure(rs, (r) => r.server.cores, 2, 24)} ${figure(rs, (r) => r.server.busiest, 0, 24)}`);
  }
}

main().catch((err) => {
  console.error(err);
  process.exit(1);
});
