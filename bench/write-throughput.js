'use strict';
// Write throughput: the add-on's `write` against a plain JavaScript peer (node:http with a
// keep-alive agent) posting the same bodies to the same test server.
//
//   node bench/write-throughput.js [linesPerWrite=1000] [writes=2000] [concurrency=32]
//
// The server runs in a child process (test/fixtures/server.js) and answers 204. Reported:
// writes/s and lines/s for each side, and the time the add-on spends on the JavaScript thread
// per write call (argument conversion and spawn only; the request runs in the background).
const http = require('node:http');
const { performance } = require('node:perf_hooks');
const { ZephyxDbClient } = require('..');
const { startServer } = require('../test/fixtures/harness.js');

const linesPerWrite = Number(process.argv[2] || 1000);
const writes = Number(process.argv[3] || 2000);
const concurrency = Number(process.argv[4] || 32);

const lines = Array.from({ length: linesPerWrite }, (_, i) => `cpu,host=server${i % 16},region=eu usage=${(i * 0.37).toFixed(2)},idle=${i}i ${1700000000000000000 + i}`);

async function run(label, writeOnce) {
  let started = 0;
  let syncTime = 0;
  const t0 = performance.now();
  async function lane() {
    while (started < writes) {
      started++;
      const s = performance.now();
      const p = writeOnce();
      syncTime += performance.now() - s;
      await p;
    }
  }
  await Promise.all(Array.from({ length: concurrency }, lane));
  const seconds = (performance.now() - t0) / 1000;
  console.log(
    `${label.padEnd(10)} ${(writes / seconds).toFixed(0).padStart(7)} writes/s  ${((writes * linesPerWrite) / seconds / 1e6).toFixed(2).padStart(6)} M lines/s` +
      `  JS-thread time per call ${((syncTime / writes) * 1000).toFixed(1)} µs`,
  );
}

(async () => {
  const server = await startServer();
  try {
    const client = new ZephyxDbClient(server.host, 'bench');
    const agent = new http.Agent({ keepAlive: true, maxSockets: concurrency });
    const url = new URL(`${server.host}/api/v3/write_lp?db=bench&precision=nanosecond`);
    const peer = () =>
      new Promise((resolve, reject) => {
        const body = lines.join('\n');
        const req = http.request(
          { agent, method: 'POST', host: url.hostname, port: url.port, path: url.pathname + url.search,
            headers: { authorization: 'Token bench', 'content-type': 'text/plain; charset=utf-8', 'content-length': Buffer.byteLength(body) } },
          (res) => {
            res.resume();
            res.on('end', () => (res.statusCode === 204 ? resolve() : reject(new Error(String(res.statusCode)))));
          },
        );
        req.on('error', reject);
        req.end(body);
      });
    console.log(`${writes} writes of ${linesPerWrite} lines (${Buffer.byteLength(lines.join('\n'))} bytes), ${concurrency} in flight`);
    for (let round = 0; round < 2; round++) {
      await run('add-on', () => client.write(lines, 'bench'));
      await run('node:http', peer);
    }
    agent.destroy();
  } finally {
    await server.close();
  }
})();
