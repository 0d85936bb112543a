'use strict';
// Query delivery: rows per second that reach a `for await` consumer, for the add-on's
// serializers against pure-JavaScript peers, all reading the same result from the same Flight
// server (a child process: --server).
//
//   npm run bench:query -- [--node PATH] [--node-arg FLAG] [--server native|grpc-js] [--rounds N] [--runs N]
//                          [--rows6 N] [--rows24 N] [--only a,b] [--flight JSON]
//
//   --server S    native (default where it is built): bench/flight-server.cc sends the batches,
//                 prepared once, from gRPC's C++ threads; grpc-js: the scenario test server
//                 (test/fixtures/flight-server.js), one JavaScript thread, whose 0.5–1 GB/s
//                 bound a fast contender would meet (test/fixtures/native-flight-server.js)

//   --node PATH   run the contenders under this Node binary (default: the one running this
//                 script), e.g. node_modules/node24/bin/node
//   --node-arg FLAG   a flag for the contenders' Node (repeatable), e.g. --max-semi-space-size=16
//   --rounds N    rounds (default 3): each round runs every contender once, in a new child
//                 process, so that a busy spell of a shared machine falls on all of them; the
//                 contenders that run on several threads (the add-on's, with its decoder and
//                 gRPC's threads, and V8's parallel collections) suffer most from such spells,
//                 so a third round keeps one of them from deciding a figure
//   --runs N      timed runs per contender and round, after one warm-up (default 2); the best
//                 of all rounds is reported, with the highest peak RSS
//   --rows6 N / --rows24 N   rows of the two workloads (default 1,000,000 and 200,000; 0 skips)
//   --only LIST   contenders to run (names as printed)
//   --flight J    the add-on clients' flight options, as JSON (e.g. '{"adaptiveWindow":true}')
//   --read all    the consumer reads every property of every row (default: one property, so
//                 that the figures are the cost of delivery; `all` adds the cost of reading
//                 the objects, which shows objects that are slow to read)
//
// Workloads, in batches of 8,192 rows written by apache-arrow: 6 columns (timestamp,
// dictionary tag, string, float64, int64, boolean) and 24 mixed columns (test/fixtures/
// flight-data.js: columnSets). Contenders, each in a child process of its own so that its peak
// RSS is its own:
//   arrow        @grpc/grpc-js DoGet, apache-arrow's stream reader, plain row objects built
//                from the columns' toArray() (arrow-get: from batch.get(i).toJSON()); an async
//                generator yields each row
//   flechette    the same DoGet, each batch decoded by @uwdata/flechette, table.toArray()
//   floor        a ReadableStream whose pull enqueues up to 100 prebuilt objects: the cost of
//                the stream itself, with nothing read from the network
//   compute      the compute floor: plain JavaScript building the rows `unsafe` gives (same
//                keys, order and values) from columns already decoded (typed arrays, codes
//                into a table of strings, an array of strings), 8,192 rows at a time; nothing
//                read from the network, no stream. Read as arrays of rows, as `batches` is
//   unsafe, library   the add-on's query stream of row objects (when `query` exists)
//   batches      the `unsafe` stream read as arrays of rows (stream.batches())
//   raw          the add-on's query stream of Arrow IPC buffers, decoded by apache-arrow into
//                rows as `arrow` does
// Columns: rows per second of the best run, relative to the peers, and, where Node tells it, the
// CPU time of the JavaScript thread per row in that run ("JS ns/row": what the contender costs
// that thread, unlike rows per second not stretched by waits and by other processes on the
// machine).
// The consumer counts the rows and reads one property of each (or all: --read all); it reads
// every contender with `for await` over what the contender returns: the query streams
// themselves, async generators for the peers.
const path = require('node:path');
const { spawn } = require('node:child_process');
const { performance } = require('node:perf_hooks');
const { ipcStream } = require('../test/fixtures/ipc-framing');
const { rowMaker, arrowRows, flechetteRows } = require('./peer-rows');

const CONTENDERS = ['arrow', 'arrow-get', 'flechette', 'floor', 'compute', 'unsafe', 'batches', 'library', 'raw'];
// Contenders whose items are arrays of rows.
const BATCHED = new Set(['compute', 'batches']);
const BATCH_ROWS = 8192;

function parseArgs(argv) {
  const opts = { node: process.execPath, nodeArgs: [], server: undefined, rounds: 3, runs: 2, rows6: 1_000_000, rows24: 200_000, only: null, child: null, read: 'one', flight: undefined };
  for (let i = 0; i < argv.length; i++) {
    const a = argv[i];
    const next = () => argv[++i];
    if (a === '--node') opts.node = path.resolve(next());
    else if (a === '--node-arg') opts.nodeArgs.push(next());
    else if (a === '--server') opts.server = next();
    else if (a === '--runs') opts.runs = Number(next());
    else if (a === '--rounds') opts.rounds = Number(next());
    else if (a === '--rows6') opts.rows6 = Number(next());
    else if (a === '--rows24') opts.rows24 = Number(next());
    else if (a === '--only') opts.only = next().split(',');
    else if (a === '--read') opts.read = next();
    else if (a === '--flight') opts.flight = JSON.parse(next());
    else if (a === '--child') opts.child = JSON.parse(next());
    else throw new Error(`unknown argument ${a}`);
  }
  return opts;
}

// The scenario of a workload: every batch of 8,192 rows but the last, generated once by the
// server. Beyond 256 batches (a memory check with millions of rows, say) the rows are rounded up
// to whole batches and 64 distinct batches are sent over and over (the values repeat too).
function workload(columns, rows) {
  const full = Math.floor(rows / BATCH_ROWS);
  const rest = rows % BATCH_ROWS;
  if (full <= 256) {
    const sizes = Array.from({ length: full }, () => BATCH_ROWS);
    if (rest) sizes.push(rest);
    return { rows, scenario: { generate: { columns, batchRows: sizes } } };
  }
  const batches = full + (rest ? 1 : 0);
  return {
    rows: batches * BATCH_ROWS,
    scenario: { generate: { columns, batches: 64, batchRows: BATCH_ROWS }, repeat: Math.ceil(batches / 64), takeBatches: batches },
  };
}

// ---- the contenders (child process) --------------------------------------------------------------
const peers = {
  async *arrow(ctx) {
    yield* arrowRows(ctx.flight.doGet(ctx.ticket));
  },
  async *'arrow-get'(ctx) {
    const arrow = require('apache-arrow');
    const reader = await arrow.RecordBatchReader.from(ipcStream(ctx.flight.doGet(ctx.ticket)));
    for await (const batch of reader) {
      for (let i = 0; i < batch.numRows; i++) yield batch.get(i).toJSON();
    }
  },
  async *flechette(ctx) {
    yield* flechetteRows(ctx.flight.doGet(ctx.ticket));
  },
  async *floor(ctx) {
    const rows = ctx.prebuilt;
    let next = 0;
    const stream = new ReadableStream({
      pull(controller) {
        const end = Math.min(ctx.rows, next + 100);
        for (; next < end; next++) controller.enqueue(rows[next % rows.length]);
        if (next >= ctx.rows) controller.close();
      },
    });
    yield* stream;
  },
  async *compute(ctx) {
    const [time, codes, tags, message, value, count, ok] = ctx.decoded;
    const n = time.length;
    for (let done = 0; done < ctx.rows; done += n) {
      const rows = new Array(Math.min(n, ctx.rows - done));
      for (let i = 0; i < rows.length; i++) {
        rows[i] = { count: count[i], message: message[i], ok: ok[i] === 1, tag: tags[codes[i]], time: time[i], value: value[i] };
      }
      yield rows;
    }
  },
  // The add-on's streams are read as they are, not through a generator of our own.
  unsafe(ctx) {
    return ctx.client('unsafe').query({ database: 'bench', query: ctx.query });
  },
  batches(ctx) {
    return ctx.client('unsafe').query({ database: 'bench', query: ctx.query }).batches();
  },
  library(ctx) {
    return ctx.client('library').query({ database: 'bench', query: ctx.query });
  },
  async *raw(ctx) {
    const arrow = require('apache-arrow');
    for await (const buffer of ctx.client('raw').query({ database: 'bench', query: ctx.query })) {
      for (const batch of arrow.tableFromIPC(buffer).batches) {
        const make = rowMaker(batch);
        for (let i = 0; i < batch.numRows; i++) yield make(i);
      }
    }
  },
};


// The 6 columns of one batch as a decoder leaves them, values as the server makes them.
function decodedColumns() {
  const fd = require('../test/fixtures/flight-data');
  const cols = fd.parseColumns('bench6');
  const at = (name) => cols.findIndex((c) => c.name === name);
  const value = (name, r) => fd.expectedValue(cols[at(name)], at(name), r);
  const n = BATCH_ROWS;
  const time = new BigInt64Array(n);
  const codes = new Int32Array(n);
  const message = new Array(n);
  const values = new Float64Array(n);
  const count = new Float64Array(n);
  const ok = new Uint8Array(n);
  const tags = [];
  for (let r = 0; r < n; r++) {
    time[r] = value('time', r);
    const tag = value('tag', r);
    if (!tags.includes(tag)) tags.push(tag);
    codes[r] = tags.indexOf(tag);
    message[r] = value('message', r);
    values[r] = value('value', r);
    count[r] = Number(value('count', r));
    ok[r] = value('ok', r) ? 1 : 0;
  }
  return [time, codes, tags, message, values, count, ok];
}

// CPU time of this (the JavaScript) thread in µs, where Node tells it (22 and 24 here, not 20):
// what a contender costs the JavaScript thread, whatever the machine's other threads do.
function threadCpu() {
  if (typeof process.threadCpuUsage !== 'function') return NaN;
  const { user, system } = process.threadCpuUsage();
  return user + system;
}

async function child({ name, host, query, rows, runs, columns, read, flight }) {
  // Each child loads only what its contender uses (the add-on's contenders neither gRPC for
  // JavaScript nor the fixtures), so that its heap and peak RSS are its own.
  const ctx = { host, query, rows };
  if (['unsafe', 'batches', 'library', 'raw'].includes(name)) {
    const { ZephyxDbClient } = require('..');
    if (typeof ZephyxDbClient.prototype.query !== 'function') return { name, skipped: 'the add-on has no query yet' };
    const clients = {};
    ctx.client = (serializer) => (clients[serializer] = clients[serializer] || new ZephyxDbClient(host, 'bench', serializer, flight));
  } else if (name === 'floor') {
    const fd = require('../test/fixtures/flight-data');
    const cols = fd.parseColumns(columns);
    ctx.prebuilt = Array.from({ length: BATCH_ROWS }, (_, r) => {
      const row = {};
      cols.forEach((col, c) => {
        row[col.name] = fd.expectedValue(col, c, r);
      });
      return row;
    });
  } else if (name === 'compute') {
    if (columns !== 'bench6') return { name, skipped: 'for the 6 columns only' };
    ctx.decoded = decodedColumns();
  } else {
    const { flightClient, ticketFor } = require('../test/fixtures/flight-client');
    ctx.ticket = ticketFor(query, 'bench');
    ctx.flight = flightClient(host, { token: 'bench' });
  }
  let best = Infinity;
  let seen = 0;
  let keysRead = 0;
  let bestCpu = NaN;
  for (let run = 0; run <= runs; run++) {
    const cpu0 = threadCpu();
    const t0 = performance.now();
    let n = 0;
    let keys = null;
    let key = null;
    if (BATCHED.has(name)) {
      for await (const rows of peers[name](ctx)) {
        for (let r = 0; r < rows.length; r++) {
          const row = rows[r];
          if (keys === null) {
            keys = read === 'all' ? Object.keys(row) : [];
            key = Object.keys(row)[0];
          }
          if (row[key] !== undefined) keysRead++;
          for (let k = 0; k < keys.length; k++) if (row[keys[k]] !== undefined) keysRead++;
        }
        n += rows.length;
      }
    } else {
      for await (const row of peers[name](ctx)) {
        if (keys === null) {
          keys = read === 'all' ? Object.keys(row) : [];
          key = Object.keys(row)[0];
        }
        if (row[key] !== undefined) keysRead++;
        for (let k = 0; k < keys.length; k++) if (row[keys[k]] !== undefined) keysRead++;
        n++;
      }
    }
    const ms = performance.now() - t0;
    if (run > 0 && ms < best) {
      best = ms;
      bestCpu = threadCpu() - cpu0;
    }
    seen = n;
  }
  if (ctx.flight) ctx.flight.close();
  if (seen !== rows) throw new Error(`${name} delivered ${seen} rows instead of ${rows}`);
  return { name, rowsPerSec: rows / (best / 1000), ms: best, jsNsPerRow: (bestCpu * 1000) / rows, maxRssMB: process.resourceUsage().maxRSS / 1024, keysRead };
}

// ---- the parent ------------------------------------------------------------------------------------
function runChild(node, nodeArgs, spec) {
  return new Promise((resolve, reject) => {
    const p = spawn(node, [...nodeArgs, __filename, '--child', JSON.stringify(spec)], { stdio: ['ignore', 'pipe', 'inherit'] });
    let out = '';
    p.stdout.on('data', (d) => (out += d));
    p.on('error', reject);
    p.on('exit', (code) => {
      const line = out.trim().split('\n').pop();
      if (code !== 0 || !line) {
        resolve({ name: spec.name, failed: `exit code ${code}` });
        return;
      }
      resolve(JSON.parse(line));
    });
  });
}

function fmt(n, digits = 2) {
  return Number.isFinite(n) ? n.toFixed(digits) : '-';
}

function printTable(title, results) {
  const by = Object.fromEntries(results.map((r) => [r.name, r]));
  const rate = (n) => (by[n] && by[n].rowsPerSec) || NaN;
  console.log(`\n${title}`);
  console.log(`${'contender'.padEnd(11)}${'M rows/s'.padStart(10)}${'× arrow'.padStart(10)}${'× flechette'.padStart(13)}${'time/floor'.padStart(12)}${'× compute'.padStart(11)}${'JS ns/row'.padStart(11)}${'peak RSS MB'.padStart(13)}`);
  for (const r of results) {
    if (r.skipped || r.failed) {
      console.log(`${r.name.padEnd(11)}  ${r.skipped || r.failed}`);
      continue;
    }
    const arrowBest = Math.max(rate('arrow'), Number.isFinite(rate('arrow-get')) ? rate('arrow-get') : -Infinity);
    console.log(
      `${r.name.padEnd(11)}${fmt(r.rowsPerSec / 1e6, 3).padStart(10)}${fmt(r.rowsPerSec / arrowBest).padStart(10)}` +
        `${fmt(r.rowsPerSec / rate('flechette')).padStart(13)}${fmt(rate('floor') / r.rowsPerSec).padStart(12)}` +
        `${fmt(r.rowsPerSec / rate('compute')).padStart(11)}${fmt(r.jsNsPerRow, 0).padStart(11)}${fmt(r.maxRssMB, 0).padStart(13)}`,
    );
  }
}

async function main() {
  const opts = parseArgs(process.argv.slice(2));
  if (opts.child) {
    const result = await child(opts.child);
    process.stdout.write(`${JSON.stringify(result)}\n`);
    return;
  }
  const { startBenchServer } = require('../test/fixtures/native-flight-server');
  const { flightClient, ticketFor } = require('../test/fixtures/flight-client');
  const workloads = [
    { columns: 'bench6', rows: opts.rows6, title: `${workload('bench6', opts.rows6).rows.toLocaleString('en')} rows × 6 columns` },
    { columns: 'bench24', rows: opts.rows24, title: `${workload('bench24', opts.rows24).rows.toLocaleString('en')} rows × 24 columns` },
  ]
    .filter((w) => w.rows > 0)
    .map((w) => ({ ...w, ...workload(w.columns, w.rows), query: `${w.columns} ${w.rows}` }));
  const t0 = performance.now();
  const server = await startBenchServer(opts.server, Object.fromEntries(workloads.map((w) => [w.query, w.scenario])));
  console.log(`served by the ${server.kind} Flight server${server.note ? ` (${server.note})` : ''}, started in ${fmt((performance.now() - t0) / 1000, 1)} s${opts.flight ? `; the add-on's flight options ${JSON.stringify(opts.flight)}` : ''}`);
  try {
    const version = await new Promise((resolve) => {
      const p = spawn(opts.node, ['--version'], { stdio: ['ignore', 'pipe', 'inherit'] });
      let v = '';
      p.stdout.on('data', (d) => (v += d));
      p.on('exit', () => resolve(v.trim()));
    });
    console.log(`contenders under Node ${version} (${[opts.node, ...opts.nodeArgs].join(' ')}); best of ${opts.rounds} rounds of ${opts.runs} runs after a warm-up; the consumer reads ${opts.read === 'all' ? 'every property' : 'one property'} of each row; the server under Node ${process.version}`);
    for (const w of workloads) {
      const { query } = w;
      // one read here so that the server has made (and cached) the batches before any timing
      const flight = flightClient(server.host);
      const t0 = performance.now();
      for await (const m of flight.doGet(ticketFor(query, 'bench'))) void m;
      flight.close();
      console.log(`(${w.title}: batches made and served once in ${fmt((performance.now() - t0) / 1000, 1)} s)`);
      const names = CONTENDERS.filter((name) => !opts.only || opts.only.includes(name));
      const best = new Map();
      for (let round = 0; round < opts.rounds; round++) {
        for (const name of names) {
          const r = await runChild(opts.node, opts.nodeArgs, { name, host: server.host, query, rows: w.rows, runs: opts.runs, columns: w.columns, read: opts.read, flight: opts.flight });
          const prev = best.get(name);
          if (!prev || prev.skipped || prev.failed) best.set(name, r);
          else if (!r.skipped && !r.failed) {
            best.set(name, { ...(r.rowsPerSec > prev.rowsPerSec ? r : prev), maxRssMB: Math.max(r.maxRssMB, prev.maxRssMB) });
          }
        }
      }
      printTable(w.title, names.map((name) => best.get(name)));
    }
  } finally {
    await server.close();
  }
}

main().catch((err) => {
  console.error(err);
  process.exit(1);
});
