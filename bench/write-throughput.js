'use strict';
// Write throughput of the add-on's `write` beside undici (a pool of 32 keep-alive connections,
// the same bound as the add-on's) posting the same bodies to the same server, in one run:
//
//   1-line writes, 1,000 in flight          writes/s, p50/p99 latency, CPU per 1k writes
//   5,000-line writes, 8 in flight          lines/s, p50/p99 latency, CPU per 1k writes
//     gzip (the default: bodies of 1,000 bytes and more go out compressed), then gzip: false
//
// undici sends plain bodies in every workload; the compression ratio of the batch is printed.
//
//   npm run bench:write [-- --rounds 3 --small 60000 --batch 600]
//
// `--small 0` or `--batch 0` leaves those workloads out.
//
// Both sides get an array of lines and must put them on the wire joined by line feeds. The
// server (bench/write-server.js) runs in child processes and answers 204. Rounds alternate
// between the two sides; the figures are medians over the rounds. CPU is this process's user
// plus system time (every thread: the add-on's I/O thread counts).
const { fork } = require('node:child_process');
const path = require('node:path');
const { performance } = require('node:perf_hooks');
const zlib = require('node:zlib');
const undici = require('undici');
const { ZephyxDbClient } = require('..');

function option(name, fallback) {
  const i = process.argv.indexOf(`--${name}`);
  return i > 0 ? Number(process.argv[i + 1]) : fallback;
}
const rounds = option('rounds', 3);
const smallWrites = option('small', 60000);
const batchWrites = option('batch', 600);

const line = (i) => `cpu,host=server${i % 16},region=eu usage=${(i * 0.37).toFixed(2)},idle=${i}i ${1700000000000000000 + i}`;
const batch = Array.from({ length: 5000 }, (_, i) => line(i));

async function startServer() {
  const child = fork(path.join(__dirname, 'write-server.js'), [], { stdio: ['ignore', 'inherit', 'inherit', 'ipc'] });
  const { port } = await new Promise((resolve, reject) => {
    child.once('message', resolve);
    child.once('exit', (code) => reject(new Error(`bench server exited with ${code}`)));
  });
  return { host: `http://127.0.0.1:${port}`, close: () => child.disconnect() };
}

// Runs `total` writes with `inFlight` outstanding at any time; returns rate, latency and CPU.
async function measure(total, inFlight, writeOnce) {
  const latencies = new Float64Array(total);
  let started = 0;
  const cpu0 = process.cpuUsage();
  const t0 = performance.now();
  async function lane() {
    while (started < total) {
      const i = started++;
      const s = performance.now();
      await writeOnce(i);
      latencies[i] = performance.now() - s;
    }
  }
  await Promise.all(Array.from({ length: inFlight }, lane));
  const seconds = (performance.now() - t0) / 1000;
  const cpu = process.cpuUsage(cpu0);
  latencies.sort();
  return {
    perSecond: total / seconds,
    p50: latencies[Math.floor(total * 0.5)],
    p99: latencies[Math.floor(total * 0.99)],
    cpuPer1k: ((cpu.user + cpu.system) / 1000 / total) * 1000,
  };
}

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const range = (xs, d) => `${Math.min(...xs).toFixed(d)}–${Math.max(...xs).toFixed(d)}`;

(async () => {
  const server = await startServer();
  try {
    const client = new ZephyxDbClient(server.host, 'bench');
    const pool = new undici.Pool(server.host, { connections: 32, pipelining: 1, keepAliveTimeout: 60_000 });
    const pathAndQuery = '/api/v3/write_lp?db=bench&precision=nanosecond';
    const headers = { authorization: 'Token bench', 'content-type': 'text/plain; charset=utf-8' };
    const undiciWrite = async (lines) => {
      const res = await pool.request({ method: 'POST', path: pathAndQuery, headers, body: lines.join('\n') });
      await res.body.dump();
      if (res.statusCode !== 204) throw new Error(`status ${res.statusCode}`);
    };

    const workloads = [
      {
        name: '1-line writes, 1,000 in flight',
        unit: 'writes/s',
        total: smallWrites,
        inFlight: 1000,
        scale: 1,
        addon: (i) => client.write([line(i)], 'bench'),
        peer: (i) => undiciWrite([line(i)]),
      },
      {
        name: '5,000-line writes, gzip',
        unit: 'M lines/s',
        total: batchWrites,
        inFlight: 8,
        scale: batch.length / 1e6,
        addon: () => client.write(batch, 'bench'),
        peer: () => undiciWrite(batch),
      },
      {
        name: '5,000-line writes, no gzip',
        unit: 'M lines/s',
        total: batchWrites,
        inFlight: 8,
        scale: batch.length / 1e6,
        addon: () => client.write(batch, 'bench', { gzip: false, noSync: true }),
        peer: () => undiciWrite(batch),
      },
    ].filter((w) => w.total > 0); // `--small 0` or `--batch 0` leaves a workload out
    const plain = Buffer.byteLength(batch.join('\n'));
    const packed = zlib.gzipSync(batch.join('\n'), { level: 1 }).length;
    console.log(`batch body ${plain} bytes, ${packed} gzip-compressed by Node's zlib at level 1 (ratio ${(plain / packed).toFixed(1)}:1)`);

    // Warm-up: connections opened, code compiled.
    for (const w of workloads) {
      const warm = w.scale === 1 ? 5000 : 40;
      await measure(warm, w.inFlight, w.addon);
      await measure(warm, w.inFlight, w.peer);
    }

    const fmt = (x, d = 1) => x.toFixed(d).padStart(9);
    console.log(`node ${process.version}, ${rounds} rounds, medians (rate and CPU ranges over the rounds after them; the ratio's ranges pair each round with undici's next)`);
    console.log(`${'workload'.padEnd(32)} ${'side'.padEnd(8)} ${'rate'.padStart(9)} ${'unit'.padEnd(10)} ${'p50 ms'.padStart(9)} ${'p99 ms'.padStart(9)} ${'CPU ms/1k'.padStart(9)}  ranges: rate, CPU`);
    for (const w of workloads) {
      const results = { addon: [], peer: [] };
      for (let r = 0; r < rounds; r++) {
        results.addon.push(await measure(w.total, w.inFlight, w.addon));
        results.peer.push(await measure(w.total, w.inFlight, w.peer));
      }
      const summary = {};
      for (const side of ['addon', 'peer']) {
        const rs = results[side];
        summary[side] = {
          rate: median(rs.map((x) => x.perSecond * w.scale)),
          p50: median(rs.map((x) => x.p50)),
          p99: median(rs.map((x) => x.p99)),
          cpu: median(rs.map((x) => x.cpuPer1k)),
        };
        const s = summary[side];
        const rateRange = range(rs.map((x) => x.perSecond * w.scale), w.scale === 1 ? 0 : 2);
        const cpuRange = range(rs.map((x) => x.cpuPer1k), 1);
        console.log(`${w.name.padEnd(32)} ${(side === 'addon' ? 'add-on' : 'undici').padEnd(8)} ${fmt(s.rate, w.scale === 1 ? 0 : 2)} ${w.unit.padEnd(10)} ${fmt(s.p50)} ${fmt(s.p99)} ${fmt(s.cpu)}  ${rateRange}, ${cpuRange}`);
      }
      const a = summary.addon;
      const p = summary.peer;
      const paired = (f) => results.addon.map((x, r) => f(x) / f(results.peer[r]));
      const ratioRanges = `${range(paired((x) => x.perSecond), 2)}, ${range(paired((x) => x.cpuPer1k), 2)}`;
      console.log(`${''.padEnd(32)} ${'ratio'.padEnd(8)} ${fmt(a.rate / p.rate, 2)}× ${''.padEnd(9)} ${fmt(a.p50 / p.p50, 2)} ${fmt(a.p99 / p.p99, 2)} ${fmt(a.cpu / p.cpu, 2)}  ${ratioRanges}`);
    }
    await pool.close();
  } finally {
    server.close();
  }
})().catch((err) => {
  console.error(err);
  process.exit(1);
});
