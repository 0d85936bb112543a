#!/usr/bin/env node
'use strict';
// Builds points, renders them as line protocol and writes them, to both write endpoints.
const { ZephyxDbClient, Point, TimeUnitV2 } = require('..');
const { exampleServer } = require('./host.js');

async function main() {
  const { host, token, database, close } = await exampleServer();
  try {
    const client = await ZephyxDbClient.connect(host, token);

    const p = new Point('weather');
    p.setTag('station', 'Oslo Blindern');
    p.setFloatField('temperature', -3.5);
    p.setIntField('humidity', 87);
    p.setUintegerField('samples', 12n);
    p.setBooleanField('raining', false);
    p.setStringField('note', 'cold, "clear" sky');
    p.timestamp = 1700000000; // seconds: written with precision "second" below

    const line = p.toLineProtocol();
    console.log(line);

    // /api/v3/write_lp with db=...: the default when no write options are given (nanoseconds).
    const now = new Point('weather');
    now.setTag('station', 'Bergen');
    now.setFloatField('temperature', 6.25);
    await client.write([now.toLineProtocol(TimeUnitV2.Nanosecond)], database);

    // Options pick the precision and the endpoint: noSync true keeps /api/v3/write_lp.
    await client.write([line], database, { gzip: false, noSync: true, precision: { type: 'V3', field0: 'second' } });

    // noSync false (or left out of given options) posts to /api/v2/write with bucket=...
    await client.write([line.replace('Oslo Blindern', 'Tromsø')], database, { gzip: false, precision: { type: 'V2', field0: 's' } });
    console.log(`wrote 3 points to ${database}`);
  } finally {
    await close();
  }
}

main().catch((err) => {
  console.error(`[${err.code}] ${err.message}`);
  process.exitCode = 1;
});
