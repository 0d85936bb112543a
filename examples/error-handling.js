#!/usr/bin/env node
'use strict';
// What failures look like: every error has a `code`; rejected writes carry the server's answer.
const { ZephyxDbClient } = require('..');
const { exampleServer } = require('./host.js');

async function main() {
  const { host, token, database, close } = await exampleServer();
  try {
    // A wrong argument throws synchronously, before anything is sent.
    const client = await ZephyxDbClient.connect(host, token);
    await client.write(['cpu usage=0.5'], database);
    try {
      client.write('not an array', database);
    } catch (err) {
      console.log(`bad argument: [${err.code}] ${err.message}`);
    }

    // The server rejects a line: the promise rejects with the status and the response body.
    try {
      await client.write(['cpu usage=oops'], database);
    } catch (err) {
      console.log(`rejected write: [${err.code}] ${err.message}, status ${err.status}, body ${err.body}`);
    }

    // A server that cannot be reached: connect() rejects with "error connecting...".
    try {
      await ZephyxDbClient.connect('http://127.0.0.1:1', undefined, undefined, { connectTimeout: 5000 });
    } catch (err) {
      console.log(`no server: [${err.code}] ${err.message}`);
    }

    // A query the server refuses at once: queryAsync() rejects with the gRPC status and message.
    try {
      await client.queryAsync({ database: 'no_such_database', query: 'SELECT 1' });
    } catch (err) {
      console.log(`refused query: [${err.code}] ${err.message}`);
    }
    try {
      await client.queryAsync({ database, query: 'SELECT * FROM' });
    } catch (err) {
      console.log(`bad SQL: [${err.code}] ${err.message.split('\n')[0]}`);
    }

    // After close(), every call fails with "ClientClosed".
    await client.close();
    try {
      await client.write(['cpu usage=1'], database);
    } catch (err) {
      console.log(`closed client: [${err.code}] ${err.message}`);
    }
  } finally {
    await close();
  }
}

main().catch((err) => {
  console.error(`unexpected: [${err.code}] ${err.message}`);
  process.exitCode = 1;
});
