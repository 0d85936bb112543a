'use strict';
// The Flight scenario server, checked with a plain @grpc/grpc-js client and apache-arrow: the
// other tests trust what it sends and what it reports.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const arrow = require('apache-arrow');
const { startFlightServer } = require('../fixtures/harness');
const { flightClient, rawDoGet, scenarioTicket, ticketFor } = require('../fixtures/flight-client');
const fd = require('../fixtures/flight-data');

const goldenCorpus = require('../fixtures/golden-corpus');
const corpus = goldenCorpus.integration;

async function collect(client, ticket) {
  const messages = [];
  try {
    for await (const m of client.doGet(ticket)) messages.push(m);
  } catch (err) {
    return { messages, error: err };
  }
  return { messages, error: null };
}

test('Flight scenario server', async (t) => {
  const server = await startFlightServer();
  const client = flightClient(server.host, { token: 'secret' });
  t.after(async () => {
    client.close();
    await server.close();
  });

  await t.test('golden streams split into FlightData re-assemble to the original bytes', { skip: goldenCorpus.skip }, async () => {
    assert.ok(corpus, goldenCorpus.missing);
    const files = fs.readdirSync(corpus).filter((f) => f.endsWith('.stream'));
    assert.ok(files.length > 20, `golden streams under ${corpus} (set ARROW_TESTING_DATA)`);
    for (const file of files) {
      const original = fs.readFileSync(path.join(corpus, file));
      const { messages, error } = await collect(client, scenarioTicket({ corpus: file }));
      assert.equal(error, null, file);
      const joined = fd.joinIpcMessages(messages);
      // the file may end without an end marker; everything before it is identical
      const withoutEnd = joined.subarray(0, joined.length - 8);
      assert.ok(withoutEnd.equals(original.subarray(0, withoutEnd.length)), file);
      assert.equal(original.length - withoutEnd.length <= 8, true, file);
    }
    const { messages } = await collect(client, scenarioTicket({ corpus: 'generated_dictionary' }));
    const a = arrow.tableFromIPC(fd.joinIpcMessages(messages));
    const b = arrow.tableFromIPC(fs.readFileSync(path.join(corpus, 'generated_dictionary.stream')));
    assert.deepEqual(a.toArray().map((r) => r.toJSON()), b.toArray().map((r) => r.toJSON()));
  });

  await t.test('generated batches from both writers carry the documented values', async () => {
    for (const writer of ['apache-arrow', 'flechette']) {
      const spec = { columns: 'bench24', batches: 3, batchRows: 70, writer };
      const { messages, error } = await collect(client, scenarioTicket({ generate: spec }));
      assert.equal(error, null);
      const table = arrow.tableFromIPC(fd.joinIpcMessages(messages));
      assert.equal(table.numRows, 210);
      assert.equal(table.batches.length, 3);
      const cols = fd.parseColumns('bench24');
      for (const r of [0, 69, 70, 140, 209]) {
        const row = table.get(r);
        cols.forEach((col, c) => {
          let want = fd.expectedValue(col, c, r);
          if (col.kind === 'timestamp') want = Number(want / 1_000_000n); // apache-arrow gives ms
          if (col.kind === 'float32' && want !== null) want = Math.fround(want);
          assert.deepEqual(row[col.name], want, `${writer} ${col.name} row ${r}`);
        });
      }
    }
  });

  await t.test('records the ticket and metadata of each call', async () => {
    await server.clear();
    await server.setFor('SELECT 1', { name: 'one', generate: { columns: ['int64'], batchRows: 1 } });
    const ticket = ticketFor('SELECT 1', 'mydb');
    const { messages } = await collect(client, ticket);
    assert.equal(messages.length, 2);
    const rec = await server.call(1);
    assert.equal(rec.ticket, ticket);
    assert.equal(Buffer.from(rec.ticketBase64, 'base64').toString(), ticket);
    assert.equal(rec.authorization, 'Bearer secret');
    assert.equal(rec.scenario, 'one');
    assert.equal(rec.state, 'ended');
    assert.equal(rec.sent, 2);
    assert.equal(rec.cancelled, false);
  });

  await t.test('errors: after N batches, trailers-only, oversized, damaged, reset', async () => {
    await server.clear();
    const gen = { generate: { columns: 'bench6', batches: 5, batchRows: 10 } };
    // schema and one dictionary message come before the batches
    let r = await collect(client, scenarioTicket({ ...gen, takeBatches: 2, status: { code: 9, details: 'stop here' } }));
    assert.equal(r.messages.length, 4);
    assert.equal(r.error.code, 9);
    assert.equal(r.error.details, 'stop here');

    r = await collect(client, scenarioTicket({ status: { code: 16, details: 'no token' } }));
    assert.equal(r.messages.length, 0);
    assert.equal(r.error.code, 16);

    r = await collect(client, scenarioTicket({ ...gen, insert: [{ at: 3, oversize: 4 * 1024 * 1024 + 1 }] }));
    assert.equal(r.messages.length, 3);
    assert.equal(r.error.code, 8); // RESOURCE_EXHAUSTED at the receiving end

    r = await collect(client, scenarioTicket({ ...gen, damage: [{ at: 2, header: 'garbage' }, { at: 3, body: 'truncate' }] }));
    assert.equal(r.error, null);
    assert.equal(r.messages.length, 7);
    const clean = (await collect(client, scenarioTicket(gen))).messages;
    assert.notDeepEqual(r.messages[2].header, clean[2].header);
    assert.equal(r.messages[3].body.length, clean[3].body.length >> 1);
    assert.throws(() => arrow.tableFromIPC(fd.joinIpcMessages(r.messages)));

    // a schema declaring big-endian data, read back by an independent reader (a golden stream)
    if (!goldenCorpus.skip) {
      r = await collect(client, scenarioTicket({ corpus: 'generated_custom_metadata', bigEndian: true }));
      const fl = require('@uwdata/flechette');
      const be = fl.tableFromIPC(fd.joinIpcMessages(r.messages));
      assert.equal(be.schema.endianness, fl.Endianness.Big);
      assert.equal(be.schema.fields.length, 4);
    }

    r = await collect(client, scenarioTicket({ ...gen, destroyAfter: 3 }));
    assert.equal(r.messages.length, 3);
    assert.equal(r.error.code, 14); // UNAVAILABLE: the connection went away
    r = await collect(client, scenarioTicket({ ...gen, resetAfter: 1 }));
    assert.equal(r.messages.length, 1);
    assert.ok(r.error);
    const calls = await server.calls();
    const ended = goldenCorpus.skip ? 5 : 6; // the big-endian call above needs the corpus
    assert.deepEqual(calls.map((c) => c.state), [...Array(ended).fill('ended'), 'destroyed', 'reset']);
  });

  await t.test('a reader that stops holds the server; cancelling is seen', async () => {
    await server.clear();
    const stream = rawDoGet(server.host, scenarioTicket({ generate: { columns: 'bench6', batchRows: 8192 }, repeat: 400 }));
    const blocked = await server.waitCall(1, { anyOf: [{ blocked: true }, { ended: true }] });
    assert.equal(blocked.blocked, true);
    assert.ok(blocked.sentAtFirstBlock >= 16 && blocked.sentAtFirstBlock <= blocked.sent);
    // held back for good: blocked, and nothing more taken by HTTP/2 for a while
    const held = await server.waitCall(1, { blocked: true, quietMs: 300 });
    assert.ok(held.sent < 100, `sent ${held.sent}`);
    stream.close(); // RST_STREAM CANCEL
    const done = await server.waitCall(1, { cancelled: true });
    assert.equal(done.state, 'cancelled');
    assert.equal(done.sent, held.sent);
  });

  await t.test('stalled calls stay open until ended; connections are counted and reset', async () => {
    await server.clear();
    const before = await server.connections();
    const gen = { generate: { columns: 'bench6', batches: 3, batchRows: 10 } };
    const pending = collect(client, scenarioTicket({ ...gen, stallAfter: 2, headers: true }));
    const rec = await server.waitCall(1, { state: 'stalled' });
    assert.equal(rec.sent, 2);
    assert.equal(await server.endCall(1, { code: 4, details: 'late' }), true);
    const r = await pending;
    assert.equal(r.messages.length, 2);
    assert.equal(r.error.code, 4);

    assert.ok((await server.resetConnections()) >= 1);
    // grpc-js may start the next call on the reset connection before it has seen the reset
    let again;
    for (let attempt = 0; attempt < 3; attempt++) {
      again = await collect(client, scenarioTicket({ ...gen, delayMs: 5 }));
      if (!again.error || again.error.code !== 14) break;
    }
    assert.equal(again.error, null);
    assert.equal(again.messages.length, 5);
    const after = await server.connections();
    assert.ok(after.connections > before.connections);
  });
});
