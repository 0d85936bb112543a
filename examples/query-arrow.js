#!/usr/bin/env node
'use strict';
// Queries Arrow IPC buffers (Serializer.Raw) and reads them with apache-arrow.
const { ZephyxDbClient, Serializer } = require('..');
const { tableFromIPC } = require('apache-arrow');
const { exampleServer } = require('./host.js');

async function main() {
  const { host, token, database, close } = await exampleServer();
  try {
    const client = await ZephyxDbClient.connect(host, token, Serializer.Raw);
    const lines = [];
    for (let i = 0; i < 20000; i++) lines.push(`meter,site=s${i % 4} kwh=${(i % 100) / 4},ok=${i % 9 !== 0} ${1700000000000 + i}`);
    await client.write(lines, database, { gzip: false, noSync: true, precision: { type: 'V3', field0: 'millisecond' } });

    let rows = 0;
    let buffers = 0;
    // Each chunk is a Buffer holding a complete IPC stream: schema, dictionaries, one batch.
    for await (const buffer of await client.queryAsync({ database, query: 'SELECT * FROM meter ORDER BY time' })) {
      const table = tableFromIPC(buffer);
      if (buffers === 0) console.log(table.schema.fields.map((f) => `${f.name}: ${f.type}`).join(', '));
      buffers++;
      rows += table.numRows;
    }
    console.log(`${rows} rows in ${buffers} record batches`);
  } finally {
    await close();
  }
}

main().catch((err) => {
  console.error(`[${err.code}] ${err.message}`);
  process.exitCode = 1;
});
