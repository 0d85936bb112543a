#!/usr/bin/env node
'use strict';
// The client's whole job in one run: build points, write them in batches, query them back with
// SQL through each serializer, and print what came back with the time of each step.
//
//   npm run demo                               against a development server started for the run
//   npm run demo -- HOST [TOKEN] [DATABASE]    against a real server (e.g. http://127.0.0.1:8181)
//
// HOST, TOKEN and DATABASE may also come from ZEPHYX_HOST, ZEPHYX_TOKEN and ZEPHYX_DATABASE.
// Every run tags its points with a run id and its queries select that run only, so a real
// server's other data is left out of the results.
const { ZephyxDbClient, Point, Serializer } = require('..');
const { tableFromIPC } = require('apache-arrow');
const { spawnDevServer } = require('./dev-server/spawn.js');

const POINTS = 6000;
const BATCH = 1000;
const HOSTS = ['alpha', 'bravo', 'charlie', 'delta'];
const REGIONS = ['eu-west', 'us-east'];

function elapsed(start) {
  return Number(process.hrtime.bigint() - start) / 1e6;
}

function step(label, ms, count, unit) {
  const rate = count && ms > 0 ? `, ${Math.round((count / ms) * 1000).toLocaleString('en-US')} ${unit}/s` : '';
  console.log(`  ${label.padEnd(44)} ${ms.toFixed(1).padStart(8)} ms${count !== undefined ? `  ${String(count).padStart(6)} ${unit}` : ''}${rate}`);
}

// A short table of row objects: the given columns, values shown as text.
function printTable(rows, columns) {
  const text = (v) => {
    if (v === null || v === undefined) return '';
    if (typeof v === 'number' && !Number.isInteger(v)) return v.toFixed(3);
    return String(v);
  };
  const cells = rows.map((r) => columns.map((c) => text(r[c])));
  const widths = columns.map((c, i) => Math.max(c.length, ...cells.map((row) => row[i].length)));
  const line = (values) => `    ${values.map((v, i) => v.padEnd(widths[i])).join('  ')}`;
  console.log(line(columns));
  console.log(line(widths.map((w) => '-'.repeat(w))));
  for (const row of cells) console.log(line(row));
}

// Points with several tag sets and every field kind, one second apart per host.
function buildPoints(run, start) {
  const points = [];
  for (let i = 0; i < POINTS; i++) {
    const host = HOSTS[i % HOSTS.length];
    const p = new Point('demo_cpu');
    p.setTag('run', run);
    p.setTag('host', host);
    p.setTag('region', REGIONS[Math.floor(i / 8) % REGIONS.length]);
    p.setFloatField('usage', Math.round((20 + 60 * Math.abs(Math.sin(i / 50)) + (i % 7)) * 100) / 100);
    p.setIntField('processes', 100 + (i % 150));
    p.setUintegerField('free_bytes', 18446744073709551000n - BigInt(i));
    p.setBooleanField('healthy', i % 13 !== 0);
    p.setStringField('status', i % 13 === 0 ? 'degraded "disk"' : 'ok');
    p.timestamp = start + BigInt(Math.floor(i / HOSTS.length)) * 1000000000n;
    points.push(p);
  }
  return points;
}

async function readAll(stream) {
  const chunks = [];
  for await (const chunk of stream) chunks.push(chunk);
  return chunks;
}

async function main() {
  const args = process.argv.slice(2).filter((a) => a !== '--local');
  let host = args[0] || process.env.ZEPHYX_HOST;
  const token = args[1] || process.env.ZEPHYX_TOKEN || undefined;
  const database = args[2] || process.env.ZEPHYX_DATABASE || 'demo';
  let server;
  console.log('zephyxdb-client demo\n');
  if (!host) {
    const t = process.hrtime.bigint();
    server = await spawnDevServer();
    host = server.url;
    step(`development server started at ${host}`, elapsed(t));
  }
  try {
    await run(host, token, database);
  } finally {
    if (server) await server.close();
  }
}

async function run(host, token, database) {
  const run = `r${Date.now().toString(36)}`;
  const start = (BigInt(Date.now()) - BigInt(POINTS / HOSTS.length) * 1000n) * 1000000n;

  let t = process.hrtime.bigint();
  const points = buildPoints(run, start);
  const lines = points.map((p) => p.toLineProtocol());
  step('points built and rendered as line protocol', elapsed(t), lines.length, 'points');
  console.log(`    e.g. ${lines[0]}`);

  t = process.hrtime.bigint();
  // connect() establishes each channel off the JavaScript thread: the three connect at once.
  const [unsafe, library, raw] = await Promise.all(
    [Serializer.Unsafe, Serializer.Library, Serializer.Raw].map((s) => ZephyxDbClient.connect(host, token, s)),
  );
  const clients = { [Serializer.Unsafe]: unsafe, [Serializer.Library]: library, [Serializer.Raw]: raw };
  step('three clients connected (one per serializer)', elapsed(t));
  try {
    await writeAndQuery(clients, lines, database, run);
  } finally {
    // Releases the channels and the HTTP connections; the process exits at once afterwards.
    await Promise.all(Object.values(clients).map((c) => c.close()));
  }
}

async function writeAndQuery(clients, lines, database, run) {
  let t;

  t = process.hrtime.bigint();
  const writer = clients[Serializer.Unsafe];
  for (let i = 0; i < lines.length; i += BATCH) await writer.write(lines.slice(i, i + BATCH), database);
  step(`written in batches of ${BATCH} to "${database}"`, elapsed(t), lines.length, 'lines');

  const filter = {
    database,
    query: 'SELECT time, host, region, usage, processes, healthy, status FROM demo_cpu WHERE run = $run AND host = $host ORDER BY time',
    params: { run, host: 'bravo' },
  };
  // Library turns dictionary-encoded columns (tags) into "<unsupported type>": the aggregate
  // casts its tag to text so every serializer shows it.
  const aggregate = {
    database,
    query: `SELECT CAST(host AS VARCHAR) AS host_name, count(*) AS points, avg(usage) AS avg_usage,
                   max(processes) AS max_processes, sum(CASE WHEN healthy THEN 0 ELSE 1 END) AS unhealthy
            FROM demo_cpu WHERE run = $run GROUP BY host ORDER BY host_name`,
    params: { run },
  };

  console.log('\nQueries (SQL with parameters; the times include the server\'s own work):');
  const results = {};
  for (const serializer of [Serializer.Unsafe, Serializer.Library, Serializer.Raw]) {
    const client = clients[serializer];
    for (const [name, payload] of [['filter', filter], ['aggregate', aggregate]]) {
      t = process.hrtime.bigint();
      const chunks = await readAll(await client.queryAsync(payload));
      let rows = chunks;
      if (serializer === Serializer.Raw) {
        // Each chunk is a complete Arrow IPC stream holding one record batch.
        rows = chunks.flatMap((buffer) => tableFromIPC(buffer).toArray().map((r) => r.toJSON()));
      }
      step(`${serializer.padEnd(7)} ${name === 'filter' ? 'filter (host = $host)' : 'aggregate per host'}`, elapsed(t), rows.length, 'rows');
      results[`${serializer} ${name}`] = { rows, chunks };
    }
  }

  const unsafeFilter = results['unsafe filter'].rows;
  console.log(`\nFilter, first 5 of ${unsafeFilter.length} rows (Unsafe; time arrives as a BigInt of nanoseconds):`);
  const iso = (ns) => new Date(Number(ns / 1000000n)).toISOString();
  printTable(unsafeFilter.slice(0, 5).map((r) => ({ ...r, time: iso(r.time) })), ['time', 'host', 'region', 'usage', 'processes', 'healthy', 'status']);

  console.log('\nAggregate per host (Library):');
  printTable(results['library aggregate'].rows, ['host_name', 'points', 'avg_usage', 'max_processes', 'unhealthy']);

  const raw = results['raw filter'];
  const schema = tableFromIPC(raw.chunks[0]).schema;
  console.log(`\nRaw: ${raw.chunks.length} Arrow IPC buffer(s) for the filter, read with apache-arrow; columns:`);
  console.log(`    ${schema.fields.map((f) => `${f.name}: ${f.type}`).join(', ')}`);

  const same = ['filter', 'aggregate'].every((q) => {
    const counts = ['unsafe', 'library', 'raw'].map((s) => results[`${s} ${q}`].rows.length);
    return counts.every((c) => c === counts[0]);
  });
  const expected = POINTS / HOSTS.length;
  if (!same || unsafeFilter.length !== expected) {
    throw new Error(`the serializers disagree or rows are missing (expected ${expected} rows for one host)`);
  }
  console.log(`\nAll three serializers returned the same ${expected} + ${HOSTS.length} rows.`);
}

main().catch((err) => {
  console.error(`\ndemo failed: [${err.code || err.name}] ${err.message || '(no message)'}`);
  if (err.status !== undefined) console.error(`  server answered ${err.status}: ${err.body}`);
  if (err.cause) console.error(`  cause: ${err.cause.message}`);
  process.exitCode = 1;
});
