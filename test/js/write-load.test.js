'use strict';
// Writes under load over kept-alive connections that a real HTTP server (Node's) closes as soon
// as they idle, so that requests keep meeting connections at the moment they close: every
// write must resolve, and every line must reach the server.
const test = require('node:test');
const assert = require('node:assert/strict');
const { ZephyxDbClient } = require('../..');
const { startServer } = require('../fixtures/harness.js');

let server;
test.before(async () => {
  server = await startServer();
});
test.after(() => server.close());

test('waves of writes over connections the server closes when idle all resolve, every line delivered', async () => {
  const client = new ZephyxDbClient(server.host);
  const batch = Array.from({ length: 2000 }, (_, i) => `big,host=h${i % 7} f=${i}`);
  const waves = [1, 2, 5, 1, 50, 1];
  for (const keepAlive of [1, 5]) {
    await server.clearRecords();
    await server.setKeepAliveTimeout(keepAlive);
    const before = (await server.records()).httpConnections;
    const sent = [];
    const settled = [];
    for (let round = 0; round < 60; round++) {
      const n = waves[round % waves.length];
      const wave = [];
      for (let i = 0; i < n; i++) {
        const id = `${keepAlive}.${round}.${i}`;
        sent.push(id);
        // Small bodies and large ones (gzip-compressed and plain), as the writes of a service mix them.
        const lines = i % 10 === 3 ? [`m id="${id}"`, ...batch] : [`m id="${id}"`];
        const options = i % 2 ? { gzip: false, noSync: true } : undefined;
        wave.push(client.write(lines, 'db', options).then(() => 'ok', (err) => `${err.code} ${err.cause?.message ?? err.message}`));
      }
      settled.push(...(await Promise.all(wave)));
    }
    assert.deepEqual(settled.filter((s) => s !== 'ok'), [], `keepAliveTimeout ${keepAlive} ms`);
    const { http, httpConnections } = await server.records();
    const received = new Set(http.map((r) => /id="([^"]+)"/.exec(r.body)?.[1]));
    assert.deepEqual(sent.filter((id) => !received.has(id)), []);
    assert.ok(httpConnections - before > 10, `the server closed idle connections (${httpConnections - before} opened)`);
  }
  await server.setKeepAliveTimeout(60_000);
});
