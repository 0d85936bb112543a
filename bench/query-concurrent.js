'use strict';
// Many queries at once: Q queries of R rows each, all started together and all read to their
// end at the same time, through the add-on (Unsafe and Library rows) beside the pure-JavaScript
// peers, all served by one Flight server (a child process: --server). What is measured is
// the rows per second of the whole set (from the first start to the last row) and the peak
// resident size of the process that read them.
//
//   npm run bench:query-concurrent -- [--node PATH] [--server native|grpc-js] [--queries Q] [--rows R]
//                                     [--rounds N] [--runs N] [--only a,b]
//
//   --server S    native (default where it is built): bench/flight-server.cc, the batches sent
//                 from memory by gRPC's C++ threads; grpc-js: the scenario test server, one
//                 JavaScript thread (test/fixtures/native-flight-server.js)

//   --node PATH   run the contenders under this Node binary (default: the one running this)
//   --queries Q   queries at once (default 50)
//   --rows R      rows of each query (default 100,000, in batches of 8,192: bench/query.js)
//   --rounds N    rounds (default 5): each runs every contender once, in turn, in a new child
//                 process (so that its peak RSS is its own and a busy spell of a shared
//                 machine falls on all of them); the median and range of the rounds are shown
//   --runs N      timed runs per contender and round, after one warm-up (default 2); a round
//                 counts its best run, and the peak RSS of the whole child
//   --only LIST   contenders to run (names as printed)
//
// Contenders:
//   unsafe, library   the add-on's queryAsync() streams of row objects, one client
//   arrow        @grpc/grpc-js DoGet, apache-arrow's stream reader, plain row objects built from
//                the columns' toArray(), one gRPC client
//   flechette    the same DoGet, each batch decoded by @uwdata/flechette, table.toArray()
// Every query is read with for await by a consumer of its own, which counts the rows and reads
// one property of each; the queries run interleaved on the one JavaScript thread.
const path = require('node:path');
const fs = require('node:fs');
const { spawn } = require('node:child_process');
const { performance } = require('node:perf_hooks');
const { arrowRows, flechetteRows } = require('./peer-rows');

const CONTENDERS = ['unsafe', 'library', 'arrow', 'flechette'];
const BATCH_ROWS = 8192;

function parseArgs(argv) {
  const opts = { node: process.execPath, server: undefined, queries: 50, rows: 100_000, rounds: 5, runs: 2, only: null, child: null };
  for (let i = 0; i < argv.length; i++) {
    const a = argv[i];
    const next = () => argv[++i];
    if (a === '--node') opts.node = path.resolve(next());
    else if (a === '--server') opts.server = next();
    else if (a === '--queries') opts.queries = Number(next());
    else if (a === '--rows') opts.rows = Number(next());
    else if (a === '--rounds') opts.rounds = Number(next());
    else if (a === '--runs') opts.runs = Number(next());
    else if (a === '--only') opts.only = next().split(',');
    else if (a === '--child') opts.child = JSON.parse(next());
    else throw new Error(`unknown argument ${a}`);
  }
  return opts;
}

function scenarioFor(rows) {
  const sizes = Array.from({ length: Math.floor(rows / BATCH_ROWS) }, () => BATCH_ROWS);
  if (rows % BATCH_ROWS) sizes.push(rows % BATCH_ROWS);
  return { generate: { columns: 'bench6', batchRows: sizes } };
}

// ---- the contenders (child process) ------------------------------------------------------------

// The contender's rows of one query, as an async iterable.
function makeSource(name, host) {
  if (name === 'unsafe' || name === 'library') {
    const { ZephyxDbClient, Serializer } = require('..');
    const client = new ZephyxDbClient(host, 'bench', name === 'unsafe' ? Serializer.Unsafe : Serializer.Library);
    return { rows: (query) => client.queryAsync({ database: 'bench', query }), close: () => client.close() };
  }
  const { flightClient, ticketFor } = require('../test/fixtures/flight-client');
  const flight = flightClient(host, { token: 'bench' });
  const close = () => flight.close();
  const rows = name === 'arrow' ? arrowRows : flechetteRows;
  return { rows: (query) => rows(flight.doGet(ticketFor(query, 'bench'))), close };
}

async function readAll(rows) {
  let n = 0;
  let key = null;
  let seen = 0;
  for await (const row of await rows) {
    if (key === null) key = Object.keys(row)[0];
    if (row[key] !== undefined) seen++;
    n++;
  }
  return seen === n ? n : -1;
}

async function child({ name, host, query, queries, rows, runs }) {
  const source = makeSource(name, host);
  let best = Infinity;
  for (let run = 0; run <= runs; run++) {
    const t0 = performance.now();
    const counts = await Promise.all(Array.from({ length: queries }, () => readAll(source.rows(query))));
    const ms = performance.now() - t0;
    for (const n of counts) if (n !== rows) throw new Error(`${name}: a query delivered ${n} rows instead of ${rows}`);
    if (run > 0) best = Math.min(best, ms);
  }
  await source.close();
  const status = fs.readFileSync('/proc/self/status', 'utf8');
  const peakMB = Number(/VmHWM:\s+(\d+)/.exec(status)[1]) / 1024;
  return { name, rowsPerSec: (queries * rows) / (best / 1000), ms: best, peakMB };
}

// ---- the parent ------------------------------------------------------------------------------
function runChild(opts, spec) {
  return new Promise((resolve, reject) => {
    const c = spawn(opts.node, [__filename, '--child', JSON.stringify(spec)], { stdio: ['ignore', 'pipe', 'inherit'] });
    let out = '';
    c.stdout.on('data', (d) => (out += d));
    c.on('error', reject);
    c.on('exit', (code) => {
      const line = out.trim().split('\n').pop();
      if (code !== 0 || !line) resolve({ name: spec.name, failed: `exit code ${code}` });
      else resolve(JSON.parse(line));
    });
  });
}

const median = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  return s.length % 2 ? s[s.length >> 1] : (s[s.length / 2 - 1] + s[s.length / 2]) / 2;
};
const fmt = (n, digits = 2) => (Number.isFinite(n) ? n.toFixed(digits) : '-');
const range = (xs, digits, scale = 1) => `${fmt(Math.min(...xs) * scale, digits)}–${fmt(Math.max(...xs) * scale, digits)}`;

async function main() {
  const opts = parseArgs(process.argv.slice(2));
  if (opts.child) {
    process.stdout.write(`${JSON.stringify(await child(opts.child))}\n`);
    process.exit(0);
  }
  const { startBenchServer } = require('../test/fixtures/native-flight-server');
  const { flightClient, ticketFor } = require('../test/fixtures/flight-client');
  const query = `concurrent ${opts.rows}`;
  const server = await startBenchServer(opts.server, { [query]: scenarioFor(opts.rows) });
  console.log(`served by the ${server.kind} Flight server${server.note ? ` (${server.note})` : ''}`);
  try {
    const version = await new Promise((resolve) => {
      const p = spawn(opts.node, ['--version'], { stdio: ['ignore', 'pipe', 'inherit'] });
      let v = '';
      p.stdout.on('data', (d) => (v += d));
      p.on('exit', () => resolve(v.trim()));
    });
    // One read here, so that the server has made (and cached) the batches before any timing.
    const flight = flightClient(server.host);
    for await (const m of flight.doGet(ticketFor(query, 'bench'))) void m;
    flight.close();
    console.log(
      `${opts.queries} queries × ${opts.rows.toLocaleString('en')} rows × 6 columns at once, read to their end; ` +
        `contenders under Node ${version}; ${opts.rounds} interleaved rounds of the best of ${opts.runs} runs after a warm-up`,
    );
    const names = CONTENDERS.filter((name) => !opts.only || opts.only.includes(name));
    const results = new Map(names.map((name) => [name, []]));
    for (let round = 0; round < opts.rounds; round++) {
      for (const name of names) {
        const spec = { name, host: server.host, query, queries: opts.queries, rows: opts.rows, runs: opts.runs };
        const r = await runChild(opts, spec);
        if (r.failed) console.log(`${name}: ${r.failed}`);
        else results.get(name).push(r);
      }
    }
    // The leanest and the fastest of the peers (NaN when none ran).
    const peers = ['arrow', 'flechette'].filter((n) => results.get(n)?.length).map((n) => results.get(n));
    const peerRss = peers.length ? Math.min(...peers.map((rs) => median(rs.map((r) => r.peakMB)))) : NaN;
    const peerRate = peers.length ? Math.max(...peers.map((rs) => median(rs.map((r) => r.rowsPerSec)))) : NaN;
    console.log(`${'contender'.padEnd(11)}${'M rows/s'.padStart(10)}${'range'.padStart(13)}${'× best peer'.padStart(13)}${'peak RSS MB'.padStart(13)}${'range'.padStart(11)}${'× leanest peer'.padStart(16)}`);
    for (const name of names) {
      const rs = results.get(name);
      if (!rs.length) continue;
      const rates = rs.map((r) => r.rowsPerSec);
      const peaks = rs.map((r) => r.peakMB);
      console.log(
        `${name.padEnd(11)}${fmt(median(rates) / 1e6, 3).padStart(10)}${range(rates, 2, 1e-6).padStart(13)}${fmt(median(rates) / peerRate).padStart(13)}` +
          `${fmt(median(peaks), 0).padStart(13)}${range(peaks, 0).padStart(11)}${fmt(median(peaks) / peerRss).padStart(16)}`,
      );
    }
  } finally {
    await server.close();
  }
}

main().catch((err) => {
  console.error(err);
  process.exit(1);
});
