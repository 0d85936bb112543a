#!/usr/bin/env node
'use strict';
// Builds a few points, prints their line protocol and, when a server is given, writes them.
//
//   node examples/demo.js                         print the lines only
//   node examples/demo.js HOST [TOKEN] [DATABASE] write them to HOST (e.g. http://127.0.0.1:8181)
//   node examples/demo.js --local                 write them to a throw-away local test server
//
// HOST, TOKEN and DATABASE may also come from ZEPHYX_HOST, ZEPHYX_TOKEN and ZEPHYX_DATABASE.
const { ZephyxDbClient, Point } = require('..');

function buildPoints() {
  const now = BigInt(Date.now()) * 1000000n;
  const cpu = new Point('cpu');
  cpu.setTag('host', 'server 1');
  cpu.setTag('region', 'eu-west');
  cpu.setFloatField('usage_user', 12.5);
  cpu.setFloatField('usage_system', 3.25);
  cpu.setIntField('processes', 231);
  cpu.timestamp = now;

  const disk = Point.fromMeasurement('disk');
  disk.setTag('path', '/var/lib');
  disk.setUintegerField('free_bytes', 18446744073709551000n);
  disk.setBooleanField('healthy', true);
  disk.timestamp = now;

  const event = new Point('events');
  event.setStringField('message', 'deploy "v1.2" finished');
  event.timestamp = now;

  const clock = new Point('heartbeat');
  clock.setFloatField('value', 1); // no timestamp: toLineProtocol takes the clock
  return [cpu, disk, event, clock];
}

async function main() {
  const args = process.argv.slice(2);
  const local = args[0] === '--local';
  const points = buildPoints();
  const lines = points.map((p, i) => p.toLineProtocol(i === 3 ? 'ns' : undefined, { source: 'demo' }));
  console.log('Line protocol:');
  for (const line of lines) console.log(`  ${line}`);

  let host = local ? null : args[0] || process.env.ZEPHYX_HOST;
  const token = (local ? null : args[1]) || process.env.ZEPHYX_TOKEN || undefined;
  const database = (local ? args[1] : args[2]) || process.env.ZEPHYX_DATABASE || 'demo';
  let server;
  if (local) {
    const { startServer } = require('../test/fixtures/harness.js');
    server = await startServer();
    host = server.host;
  }
  if (!host) {
    console.log('\nNo server given: pass HOST [TOKEN] [DATABASE] (or --local) to write these lines.');
    return;
  }

  try {
    const client = new ZephyxDbClient(host, token);
    await client.write(lines, database);
    console.log(`\nWrote ${lines.length} lines to ${host} (database "${database}").`);
    if (server) {
      const { http } = await server.records();
      const request = http[http.length - 1];
      console.log(`The server received: ${request.method} ${request.url}`);
      console.log(`  authorization: ${JSON.stringify(request.headers.authorization)}`);
      console.log(`  body: ${JSON.stringify(request.body)}`);
    }
  } catch (err) {
    console.error(`\nWrite failed: [${err.code}] ${err.message || '(no message)'}`);
    if (err.status !== undefined) console.error(`  server answered ${err.status}: ${err.body}`);
    if (err.cause) console.error(`  cause: ${err.cause.message}`);
    process.exitCode = 1;
  } finally {
    if (server) await server.close();
  }
}

main();
