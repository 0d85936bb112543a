'use strict';
// The receive window's trade-off: the add-on's fixed window per stream (the default) against
// gRPC's adaptive windows (`adaptiveWindow: true`): rows per second of one large query through
// a proxy that delays every chunk by half a round trip, and the peak RSS of many open streams
// that are not read. All served by the Flight scenario test server (a child process).
//
//   npm run bench:query-window -- [--node PATH] [--rtt 0,2,10,40] [--rows N] [--unread N] [--rounds N]
//
//   --rtt LIST    round trips in ms added by the proxy (default 0,2,10,40; 0: the proxy alone)
//   --rows N      rows of the query read through the proxy (default 1,000,000 × 6 columns)
//   --unread N    open streams left unread for the memory figure (default 50; 0 skips)
//   --rounds N    rounds (default 3), each running every case once in new child processes, in
//                 turn; the median and range of the rounds are shown
const path = require('node:path');
const net = require('node:net');
const { spawn, fork } = require('node:child_process');
const { performance } = require('node:perf_hooks');

const MODES = { fixed: undefined, adaptive: { adaptiveWindow: true } };
const BATCH_ROWS = 8192;

function parseArgs(argv) {
  const opts = { node: process.execPath, rtt: [0, 2, 10, 40], rows: 1_000_000, unread: 50, rounds: 3, child: null, proxy: null };
  for (let i = 0; i < argv.length; i++) {
    const a = argv[i];
    const next = () => argv[++i];
    if (a === '--node') opts.node = path.resolve(next());
    else if (a === '--rtt') opts.rtt = next().split(',').map(Number);
    else if (a === '--rows') opts.rows = Number(next());
    else if (a === '--unread') opts.unread = Number(next());
    else if (a === '--rounds') opts.rounds = Number(next());
    else if (a === '--child') opts.child = JSON.parse(next());
    else if (a === '--proxy') opts.proxy = JSON.parse(next());
    else throw new Error(`unknown argument ${a}`);
  }
  return opts;
}

// A TCP proxy (its own process) that holds every chunk for half the round trip each way.
function proxy({ port, rttMs }) {
  const server = net.createServer((client) => {
    const upstream = net.connect(port, '127.0.0.1');
    const pipe = (from, to) => {
      from.on('data', (d) => (rttMs > 0 ? setTimeout(() => to.destroyed || to.write(d), rttMs / 2) : to.write(d)));
      from.on('end', () => setTimeout(() => to.end(), rttMs / 2));
      from.on('error', () => to.destroy());
    };
    client.setNoDelay(true);
    upstream.setNoDelay(true);
    pipe(client, upstream);
    pipe(upstream, client);
  });
  server.listen(0, '127.0.0.1', () => process.send(server.address().port));
}

async function startProxy(port, rttMs) {
  const child = fork(__filename, ['--proxy', JSON.stringify({ port, rttMs })]);
  const proxyPort = await new Promise((resolve) => child.once('message', resolve));
  return { host: `http://127.0.0.1:${proxyPort}`, close: () => child.kill() };
}

// One query read to its end (after a warm-up one): rows per second.
async function child({ host, query, rows, flightOptions }) {
  const { ZephyxDbClient } = require('..');
  const client = await ZephyxDbClient.connect(host, undefined, undefined, flightOptions);
  let best = 0;
  for (let run = 0; run < 2; run++) {
    const t0 = performance.now();
    let n = 0;
    for await (const row of await client.queryAsync({ database: 'bench', query })) if (row) n++;
    if (n !== rows) throw new Error(`${host} ${JSON.stringify(flightOptions)} run ${run}: ${n} rows instead of ${rows}`);
    if (run > 0) best = rows / ((performance.now() - t0) / 1000);
  }
  await client.close();
  return { rowsPerSec: best };
}

function runChild(opts, spec) {
  return new Promise((resolve, reject) => {
    const c = spawn(opts.node, [__filename, '--child', JSON.stringify(spec)], { stdio: ['ignore', 'pipe', 'inherit'] });
    let out = '';
    c.stdout.on('data', (d) => (out += d));
    c.on('error', reject);
    c.on('exit', (code) => (code === 0 ? resolve(JSON.parse(out)) : reject(new Error(`child exited with ${code}`))));
  });
}

// Peak RSS of `count` streams of large results left unread, once the server is held back.
async function unreadPeak(opts, server, flightOptions, count) {
  const runner = path.join(__dirname, '..', 'test', 'fixtures', 'unread-streams-run.js');
  const scenario = { generate: { columns: 'bench6', batches: 1, batchRows: 16384 }, repeat: 200 };
  const query = { database: 'bench', query: `scenario:${JSON.stringify(scenario)}` };
  await server.clear();
  const c = fork(runner, { execPath: opts.node, stdio: ['ignore', 'inherit', 'inherit', 'ipc'] });
  const ask = (msg) => new Promise((resolve) => (c.once('message', resolve), c.send(msg)));
  try {
    await ask({ open: { host: server.host, query, count, flightOptions } });
    for (let id = 1; id <= count; id++) await server.waitCall(id, { blocked: true, quietMs: 300 }, 120_000);
    return (await ask({ measure: true })).peakMB;
  } finally {
    c.kill();
  }
}

const median = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  return s.length % 2 ? s[s.length >> 1] : (s[s.length / 2 - 1] + s[s.length / 2]) / 2;
};
const fmt = (n, d = 2) => (Number.isFinite(n) ? n.toFixed(d) : '-');

async function main() {
  const opts = parseArgs(process.argv.slice(2));
  if (opts.proxy) return proxy(opts.proxy);
  if (opts.child) {
    process.stdout.write(JSON.stringify(await child(opts.child)));
    process.exit(0);
  }
  const { startFlightServer } = require('../test/fixtures/harness');
  const server = await startFlightServer();
  const batches = Math.ceil(opts.rows / BATCH_ROWS);
  const rows = batches * BATCH_ROWS;
  // Given inline (the memory figure clears the server's scenarios).
  const scenario = { generate: { columns: 'bench6', batches: Math.min(batches, 64), batchRows: BATCH_ROWS }, repeat: Math.ceil(batches / 64), takeBatches: batches };
  const query = `scenario:${JSON.stringify(scenario)}`;
  const proxies = new Map();
  try {
    for (const rtt of opts.rtt) proxies.set(rtt, await startProxy(server.port, rtt));
    const rates = new Map();
    const peaks = new Map();
    for (let round = 0; round < opts.rounds; round++) {
      for (const rtt of opts.rtt) {
        for (const [mode, flightOptions] of Object.entries(MODES)) {
          const r = await runChild(opts, { host: proxies.get(rtt).host, query, rows, flightOptions });
          const key = `${rtt} ${mode}`;
          rates.set(key, [...(rates.get(key) || []), r.rowsPerSec]);
        }
      }
      if (opts.unread > 0) {
        for (const [mode, flightOptions] of Object.entries(MODES)) {
          peaks.set(mode, [...(peaks.get(mode) || []), await unreadPeak(opts, server, flightOptions, opts.unread)]);
        }
      }
    }
    console.log(`${rows.toLocaleString('en')} rows × 6 columns through a delaying proxy; ${opts.rounds} rounds, medians and ranges`);
    console.log(`${'round trip'.padEnd(12)}${'fixed M rows/s'.padStart(22)}${'adaptive M rows/s'.padStart(22)}`);
    const cell = (xs) => `${fmt(median(xs) / 1e6, 3)} (${fmt(Math.min(...xs) / 1e6)}–${fmt(Math.max(...xs) / 1e6)})`;
    for (const rtt of opts.rtt) {
      console.log(`${`${rtt} ms`.padEnd(12)}${cell(rates.get(`${rtt} fixed`)).padStart(22)}${cell(rates.get(`${rtt} adaptive`)).padStart(22)}`);
    }
    if (opts.unread > 0) {
      const mb = (xs) => `${fmt(median(xs), 0)} (${fmt(Math.min(...xs), 0)}–${fmt(Math.max(...xs), 0)})`;
      console.log(`peak RSS MB of ${opts.unread} unread streams: fixed ${mb(peaks.get('fixed'))}, adaptive ${mb(peaks.get('adaptive'))}`);
    }
  } finally {
    for (const p of proxies.values()) p.close();
    await server.close();
  }
}

main().catch((err) => {
  console.error(err);
  process.exit(1);
});
