#!/usr/bin/env node
'use strict';
// Queries rows with SQL parameters and reads them with `for await` and with a reader.
const { ZephyxDbClient, Serializer } = require('..');
const { exampleServer } = require('./host.js');

async function main() {
  const { host, token, database, close } = await exampleServer();
  try {
    const client = await ZephyxDbClient.connect(host, token, Serializer.Unsafe);
    const lines = [];
    for (let i = 0; i < 100; i++) lines.push(`sensor,room=${i % 2 ? 'kitchen' : 'hall'} celsius=${18 + (i % 10) / 2},reads=${i}i ${1700000000 + i}`);
    await client.write(lines, database, { gzip: false, noSync: true, precision: { type: 'V3', field0: 'second' } });

    // Parameters are strings, bound by name ($room, $min); the server casts them as it compares.
    const stream = await client.queryAsync({
      database,
      query: 'SELECT time, room, celsius, reads FROM sensor WHERE room = $room AND reads >= $min ORDER BY time',
      params: { room: 'kitchen', min: '90' },
    });
    for await (const row of stream) {
      console.log(`${row.time} ${row.room} ${row.celsius} °C (read ${row.reads})`);
    }

    // The same with a reader: read() resolves to { value, done }.
    const reader = (await client.queryAsync({ database, query: 'SELECT count(*) AS n FROM sensor', type: 'sql' })).getReader();
    const { value } = await reader.read();
    console.log(`${value.n} rows in sensor`);
    reader.releaseLock();
  } finally {
    await close();
  }
}

main().catch((err) => {
  console.error(`[${err.code}] ${err.message}`);
  process.exitCode = 1;
});
