#!/usr/bin/env node
'use strict';
// Stops a query early: by cancelling the stream, by an AbortSignal, or by a deadline.
const { ZephyxDbClient } = require('..');
const { exampleServer } = require('./host.js');

async function main() {
  const { host, token, database, close } = await exampleServer();
  try {
    const client = await ZephyxDbClient.connect(host, token);
    const lines = [];
    for (let i = 0; i < 50000; i++) lines.push(`tick,feed=f${i % 5} price=${100 + (i % 300) / 10} ${i}`);
    await client.write(lines, database);
    const payload = { database, query: 'SELECT * FROM tick ORDER BY time' };

    // 1. Leaving a for-await loop early cancels the stream, and with it the call.
    let seen = 0;
    for await (const row of await client.queryAsync(payload)) {
      if (++seen === 10) break;
      void row;
    }
    console.log(`stopped after ${seen} rows`);

    // 2. An AbortSignal: aborting errors the stream with the signal's reason (an AbortError).
    const controller = new AbortController();
    let count = 0;
    try {
      for await (const row of await client.queryAsync(payload, { signal: controller.signal })) {
        void row;
        if (++count === 100) controller.abort();
      }
    } catch (err) {
      console.log(`aborted after ${count} rows: ${err.name}`);
    }

    // 3. A deadline in milliseconds for the whole call: a stream still running at that time
    //    errors with "DeadlineExceeded". This one is generous enough to finish.
    let rows = 0;
    for await (const row of await client.queryAsync(payload, { timeout: 30000 })) {
      void row;
      rows++;
    }
    console.log(`read all ${rows} rows within the deadline`);
  } finally {
    await close();
  }
}

main().catch((err) => {
  console.error(`[${err.code}] ${err.message}`);
  process.exitCode = 1;
});
