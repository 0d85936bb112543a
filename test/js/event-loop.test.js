'use strict';
// The forms a service needs beside the blocking ones: ZephyxDbClient.connect, queryAsync and
// close, none of which holds the event loop; a stream that gives the event loop turns while
// its rows are ready; waits that end when their worker is terminated; a lazy runtime; nothing
// changed when the module loads. Servers run in child processes (harness.js), so that a
// blocking form in this thread cannot stall them.
const test = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');
const { spawn } = require('node:child_process');
const { Worker } = require('node:worker_threads');
const {
  startFlightServer,
  startServer,
  startBlackHole,
  unusedPort,
  scenarioQuery: scenario,
  collect,
} = require('../fixtures/harness');
const { ZephyxDbClient, Serializer } = require('../..');

const root = path.join(__dirname, '..', '..');
const rows = (batches, batchRows, extra = {}) => ({ generate: { columns: 'bench6', batches, batchRows }, ...extra });

// A 5 ms interval timer that records the largest gap between its ticks.
function ticker() {
  let last = performance.now();
  const t = { ticks: 0, largestGap: 0 };
  const timer = setInterval(() => {
    const at = performance.now();
    t.largestGap = Math.max(t.largestGap, at - last);
    last = at;
    t.ticks++;
  }, 5);
  t.stop = () => {
    clearInterval(timer);
    t.largestGap = Math.max(t.largestGap, performance.now() - last);
    return t;
  };
  return t;
}

function runNode(code, env = {}) {
  return new Promise((resolve) => {
    const child = spawn(process.execPath, ['-e', code], {
      cwd: root,
      env: { ...process.env, ...env },
      stdio: ['ignore', 'pipe', 'pipe'],
    });
    let stdout = '';
    let stderr = '';
    child.stdout.on('data', (d) => (stdout += d));
    child.stderr.on('data', (d) => (stderr += d));
    child.on('exit', (code, signal) => resolve({ code, signal, stdout, stderr }));
  });
}

let flight;
test.before(async () => {
  flight = await startFlightServer();
});
test.after(() => flight.close());

test('connect: a black-hole server rejects at connectTimeout while timers keep firing; the constructor honours it too', async () => {
  const hole = await startBlackHole();
  try {
    const t = ticker();
    const started = performance.now();
    await assert.rejects(ZephyxDbClient.connect(hole.host, null, null, { connectTimeout: 400 }), (err) => {
      assert.equal(err.code, 'GenericFailure');
      assert.match(err.message, /^error connecting to http:\/\/127\.0\.0\.1:\d+: no connection within 400 ms/);
      return true;
    });
    const waited = performance.now() - started;
    t.stop();
    assert.ok(waited >= 390 && waited < 5000, `rejected after ${waited} ms`);
    assert.ok(t.ticks >= 20, `the timer fired ${t.ticks} times`);
    assert.ok(t.largestGap < 250, `largest gap ${t.largestGap} ms`);

    const before = performance.now();
    assert.throws(() => new ZephyxDbClient(hole.host, null, null, { connectTimeout: 300 }), /no connection within 300 ms/);
    assert.ok(performance.now() - before >= 290);
  } finally {
    await hole.close();
  }
});

test('connect: arguments are refused as the constructor refuses them, as a rejection; a connection failure is the same text', async () => {
  const refused = `http://127.0.0.1:${await unusedPort()}`;
  const cases = [
    [],
    [42],
    ['not a url'],
    [flight.host, 'bad\ntoken'],
    [flight.host, null, 'nope'],
    [flight.host, null, null, { connectTimeout: 0 }],
    [flight.host, null, null, { connectTimeout: -1 }],
    [flight.host, null, null, { keepAliveInterval: 'x' }],
    [refused],
  ];
  for (const args of cases) {
    let thrown;
    try {
      new ZephyxDbClient(...args);
    } catch (err) {
      thrown = err;
    }
    assert.ok(thrown, `the constructor refused ${JSON.stringify(args)}`);
    const pending = ZephyxDbClient.connect(...args);
    assert.ok(pending instanceof Promise);
    await assert.rejects(pending, (err) => {
      assert.equal(err.code, thrown.code, JSON.stringify(args));
      assert.equal(err.message.replace(/ \(.*\)$/, ''), thrown.message.replace(/ \(.*\)$/, ''));
      return true;
    });
  }
});

test('connect resolves with a client like the constructor builds; connectTimeout alone keeps the keep-alive defaults', async () => {
  const client = await ZephyxDbClient.connect(flight.host, 'tok', Serializer.Raw, { connectTimeout: 5000 });
  assert.ok(client instanceof ZephyxDbClient);
  const { chunks } = await collect(await client.queryAsync(scenario(rows(2, 3))));
  assert.equal(chunks.length, 2);
  assert.ok(Buffer.isBuffer(chunks[0]));
  assert.equal((await flight.call('last')).authorization, 'Bearer tok');
  await client.close();
});

test('queryAsync: 32 starts are in flight together while the server holds their responses, and resolve as it answers', async () => {
  const client = await ZephyxDbClient.connect(flight.host, null, Serializer.Raw);
  await flight.clear();
  const t = ticker();
  // No response headers until the test ends each call: every start must be in flight at once.
  const starts = Array.from({ length: 32 }, (_, i) => client.queryAsync(scenario({ name: `held${i}`, stallAfter: 0 })));
  const settled = new Set();
  starts.forEach((p, i) => p.then(() => settled.add(i), () => settled.add(i)));
  for (let id = 1; id <= 32; id++) await flight.waitCall(id, { state: 'stalled' });
  assert.equal(settled.size, 0);
  for (let id = 1; id <= 32; id++) await flight.endCall(id);
  const streams = await Promise.all(starts);
  for (const s of streams) assert.deepEqual((await collect(s)).chunks, []);
  t.stop();
  assert.ok(t.ticks > 0);

  // A server 20 ms slow to begin: 32 starts together all resolve, to complete streams.
  const slow = await Promise.all(
    Array.from({ length: 32 }, () => client.queryAsync(scenario(rows(1, 2, { startDelayMs: 20 })))),
  );
  for (const s of slow) assert.equal((await collect(s)).chunks.length, 1);
  await client.close();
});

test('queryAsync: an abort or a timeout during the start rejects and cancels the call; failures reject as query() throws them', async () => {
  const client = await ZephyxDbClient.connect(flight.host, null, Serializer.Raw);
  await flight.clear();
  const controller = new AbortController();
  const pending = client.queryAsync(scenario({ stallAfter: 0 }), { signal: controller.signal });
  await flight.waitCall(1, { state: 'stalled' });
  const reason = new Error('stop now');
  controller.abort(reason);
  await assert.rejects(pending, (err) => err === reason);
  await flight.waitCall(1, { cancelled: true });

  await assert.rejects(client.queryAsync(scenario({ stallAfter: 0 }), { timeout: 200 }), /DeadlineExceeded/);
  const aborted = AbortSignal.abort(new Error('already'));
  await assert.rejects(client.queryAsync(scenario(rows(1, 1)), { signal: aborted }), /already/);

  for (const [payload, options] of [
    [scenario({ status: { code: 7, details: 'denied' } })],
    [{ database: 'd' }],
    [scenario(rows(1, 1)), { timeout: -1 }],
    [scenario(rows(1, 1)), { signal: {} }],
  ]) {
    let thrown;
    try {
      client.query(payload, options);
    } catch (err) {
      thrown = err;
    }
    assert.ok(thrown);
    await assert.rejects(client.queryAsync(payload, options), (err) => {
      assert.equal(err.code, thrown.code);
      assert.equal(err.message, thrown.message);
      return true;
    });
  }
  await client.close();
});

test('close: open streams error ClientClosed and their calls are cancelled, writes in flight settle, later calls fail; idempotent', async () => {
  const server = await startServer();
  try {
    await server.setFlight(rows(3, 2, { stallAfter: 3 }));
    await server.setFlightFor('never begins', { stallAfter: 0 });
    const client = await ZephyxDbClient.connect(server.host, null, Serializer.Raw);
    const open = await client.queryAsync({ database: 'db', query: 'q' });
    const reader = open.getReader();
    await reader.read();
    const pendingStart = client.queryAsync({ database: 'db', query: 'never begins' });
    pendingStart.catch(() => {}); // checked below
    await server.hold(true);
    const write = client.write(['m f=1'], 'db');
    write.catch(() => {}); // awaited below
    while ((await server.heldCount()) < 1) await new Promise((r) => setImmediate(r));

    let closedAt = 0;
    const closing = client.close().then(() => (closedAt = performance.now()));
    await assert.rejects(reader.read(), (err) => err.code === 'ClientClosed' && err.message === 'client closed');
    await assert.rejects(pendingStart, { code: 'ClientClosed' });
    await server.waitFlightCall(1, { cancelled: true });
    assert.throws(() => client.query({ database: 'db', query: 'q' }), { code: 'ClientClosed', message: 'client closed' });
    await assert.rejects(client.queryAsync({ database: 'db', query: 'q' }), { code: 'ClientClosed' });
    await assert.rejects(client.write(['m f=2'], 'db'), { code: 'ClientClosed' });

    assert.equal(closedAt, 0, 'close waits for the write in flight');
    await server.release();
    await write;
    const writtenAt = performance.now();
    await closing;
    assert.ok(closedAt >= writtenAt - 1);
    await client.close();
    await client[Symbol.asyncDispose]();
  } finally {
    await server.close();
  }
});

test('a process whose clients are closed exits at once; require starts no thread; a user GRPC_DNS_RESOLVER is kept', async () => {
  const server = await startServer();
  try {
    await server.setFlight(rows(2, 2));
    const code = `
      const fs = require('node:fs');
      const threads = () => fs.readdirSync('/proc/self/task').length;
      const before = threads();
      const { ZephyxDbClient } = require('.');
      const afterRequire = threads();
      const resolverAtLoad = process.env.GRPC_DNS_RESOLVER;
      (async () => {
        const a = await ZephyxDbClient.connect(process.env.ZX_HOST);
        const b = new ZephyxDbClient(process.env.ZX_HOST);
        for await (const row of a.query({ database: 'db', query: 'q' })) {}
        const left = await b.queryAsync({ database: 'db', query: 'q' });
        await a.write(['m f=1'], 'db');
        await Promise.all([a.close(), b.close()]);
        console.log(JSON.stringify({ before, afterRequire, resolverAtLoad, resolver: process.env.GRPC_DNS_RESOLVER }));
      })();`;
    const started = performance.now();
    const plain = await runNode(code, { ZX_HOST: server.host, GRPC_DNS_RESOLVER: '' });
    assert.equal(plain.code, 0, plain.stderr);
    assert.ok(performance.now() - started < 20000);
    const facts = JSON.parse(plain.stdout);
    assert.equal(facts.afterRequire, facts.before, 'require starts no thread');
    assert.equal(facts.resolverAtLoad, '', 'loading the module changes nothing');
    assert.equal(facts.resolver, 'native', 'an unset resolver becomes native once a client is made');

    const kept = await runNode(code, { ZX_HOST: server.host, GRPC_DNS_RESOLVER: 'native,custom' });
    // An unknown resolver name may keep gRPC from resolving, but it is never overwritten.
    const line = kept.stdout.trim();
    if (line) assert.equal(JSON.parse(line).resolver, 'native,custom');
    else assert.match(kept.stderr + kept.code, /./);
  } finally {
    await server.close();
  }
});

test('the runtime starts with the first client, with ZEPHYXDB_THREADS workers', async () => {
  const code = `
    const fs = require('node:fs');
    const workers = () => fs.readdirSync('/proc/self/task')
      .filter((t) => {
        // A thread that ends while the list is read has no comm any more.
        try { return fs.readFileSync('/proc/self/task/' + t + '/comm', 'utf8').trim() === 'zephyxdb-worker'; } catch { return false; }
      }).length;
    const { ZephyxDbClient } = require('.');
    const before = workers();
    ZephyxDbClient.connect(process.env.ZX_HOST).then(async (c) => {
      console.log(JSON.stringify([before, workers()]));
      await c.close();
    });`;
  for (const [value, expected] of [['1', 1], ['5', 5], ['', 2], ['0', 2], ['lots', 2]]) {
    const r = await runNode(code, { ZX_HOST: flight.host, ZEPHYXDB_THREADS: value });
    assert.equal(r.code, 0, r.stderr);
    assert.deepEqual(JSON.parse(r.stdout), [0, expected], `ZEPHYXDB_THREADS=${value}`);
  }
});

test('one call queue thread drives the queries of every client; it stops with the last environment and starts again with the next', async () => {
  // Only workers load the module: each one's exit is the last environment's.
  const code = `
    const fs = require('node:fs');
    const { Worker } = require('node:worker_threads');
    const named = (name) => fs.readdirSync('/proc/self/task').filter((t) => {
      try { return fs.readFileSync('/proc/self/task/' + t + '/comm', 'utf8').trim() === name; } catch { return false; }
    }).length;
    const src = \`
      const { parentPort } = require('node:worker_threads');
      const { ZephyxDbClient } = require(process.cwd());
      (async () => {
        const clients = [new ZephyxDbClient(process.env.ZX_HOST), await ZephyxDbClient.connect(process.env.ZX_HOST)];
        let rows = 0;
        for (const c of clients) for await (const row of c.query({ database: 'db', query: process.env.ZX_QUERY })) rows++;
        await Promise.all(clients.map(async (c) => { for await (const row of await c.queryAsync({ database: 'db', query: process.env.ZX_QUERY })) rows++; }));
        parentPort.postMessage(rows);
        parentPort.once('message', () => Promise.all(clients.map((c) => c.close())).then(() => parentPort.close()));
      })();\`;
    (async () => {
      const seen = [];
      for (let round = 0; round < 2; round++) {
        const w = new Worker(src, { eval: true });
        const rows = await new Promise((resolve) => w.once('message', resolve));
        seen.push({ rows, queue: named('zephyxdb-grpc'), callbackPool: named('nexting_thread') });
        w.postMessage('done');
        await new Promise((resolve) => w.once('exit', resolve));
        seen.push({ queue: named('zephyxdb-grpc') });
      }
      console.log(JSON.stringify(seen));
    })();`;
  const r = await runNode(code, { ZX_HOST: flight.host, ZX_QUERY: scenario(rows(1, 3)).query });
  assert.equal(r.code, 0, r.stderr);
  const running = { rows: 12, queue: 1, callbackPool: 0 };
  assert.deepEqual(JSON.parse(r.stdout), [running, { queue: 0 }, running, { queue: 0 }]);
});

test('gRPC log lines reach standard error under NODE_DEBUG=zephyxdb, and never without it', async () => {
  const refused = `http://127.0.0.1:${await unusedPort()}`;
  const code = `
    const { ZephyxDbClient } = require('.');
    ZephyxDbClient.connect(process.env.ZX_HOST).catch((e) => console.log(e.message));`;
  const env = { ZX_HOST: refused, GRPC_VERBOSITY: 'debug' };
  const asked = await runNode(code, { ...env, NODE_DEBUG: 'net,zephyxdb' });
  assert.match(asked.stdout, /^error connecting to/);
  assert.match(asked.stderr, new RegExp(`^ZEPHYXDB \\d+: [DIE] `, 'm'));
  const quiet = await runNode(code, { ...env, NODE_DEBUG: 'zephyxdbx' });
  assert.match(quiet.stdout, /^error connecting to/);
  assert.doesNotMatch(quiet.stderr, /ZEPHYXDB|grpc/i);
});

test('a large result read with for await lets timers run, and AbortSignal.timeout ends it', async () => {
  const client = await ZephyxDbClient.connect(flight.host);
  const big = scenario(rows(64, 8192));
  const t = ticker();
  let n = 0;
  for await (const row of await client.queryAsync(big)) if (row !== undefined) n++;
  t.stop();
  assert.equal(n, 64 * 8192);
  assert.ok(t.largestGap < 250, `largest gap ${t.largestGap} ms over ${t.ticks} ticks`);

  // The same through a reader.
  const r = ticker();
  const reader = (await client.queryAsync(big)).getReader();
  let m = 0;
  for (let x = await reader.read(); !x.done; x = await reader.read()) m++;
  r.stop();
  assert.equal(m, n);
  assert.ok(r.largestGap < 250, `reader: largest gap ${r.largestGap} ms`);

  // A result far longer than the timeout (the one above can end within 200 ms on a fast Node).
  const endless = scenario(rows(64, 8192, { repeat: 1000 }));
  const started = performance.now();
  await assert.rejects(
    (async () => {
      for await (const row of client.query(endless, { signal: AbortSignal.timeout(200) })) void row;
    })(),
    { name: 'TimeoutError' },
  );
  assert.ok(performance.now() - started < 3000);
  await client.close();
});

test('many small queries in flight let timers run', async () => {
  // Each query's end starts the next one at once: settling outcomes as they arrive, or freeing
  // thousands of finished queries together when the collector finds them, would hold the
  // event loop for tens of milliseconds at a time.
  const client = await ZephyxDbClient.connect(flight.host);
  const one = scenario(rows(1, 1));
  const t = ticker();
  let left = 3000;
  const lane = async () => {
    while (left-- > 0) {
      let n = 0;
      for await (const row of await client.queryAsync(one)) if (row !== undefined) n++;
      assert.equal(n, 1);
    }
  };
  await Promise.all(Array.from({ length: 64 }, lane));
  t.stop();
  assert.ok(t.largestGap < 100, `largest gap ${t.largestGap} ms over ${t.ticks} ticks`);
  await client.close();
});

test('a worker terminated while it waits in the constructor or in query() ends promptly', async () => {
  const hole = await startBlackHole();
  try {
    const mainClient = await ZephyxDbClient.connect(flight.host, null, Serializer.Raw);
    for (const wait of ['constructor', 'query', 'connect', 'queryAsync']) {
      const source = `
        const { parentPort, workerData } = require('node:worker_threads');
        const { ZephyxDbClient } = require(${JSON.stringify(root)});
        parentPort.postMessage('waiting');
        const payload = { database: 'db', query: workerData.query };
        if (workerData.wait === 'constructor') new ZephyxDbClient(workerData.hole);
        else if (workerData.wait === 'query') new ZephyxDbClient(workerData.flight).query(payload);
        else if (workerData.wait === 'connect') ZephyxDbClient.connect(workerData.hole);
        else ZephyxDbClient.connect(workerData.flight).then((c) => c.queryAsync(payload));`;
      const worker = new Worker(source, {
        eval: true,
        workerData: { wait, hole: hole.host, flight: flight.host, query: scenario({ stallAfter: 0 }).query },
      });
      await new Promise((resolve) => worker.once('message', resolve));
      if (wait.startsWith('query')) await flight.waitCall('last', { state: 'stalled' });
      const started = performance.now();
      await worker.terminate();
      const took = performance.now() - started;
      assert.ok(took < 5000, `${wait}: terminate took ${took} ms`);
      // The environments that stay keep their runtime.
      assert.equal((await collect(await mainClient.queryAsync(scenario(rows(1, 2))))).chunks.length, 1);
    }
    await mainClient.close();
  } finally {
    await hole.close();
  }
});
