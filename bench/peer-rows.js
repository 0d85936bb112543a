'use strict';
// The pure-JavaScript peers' rows out of a DoGet's FlightData messages, shared by the query
// benchmarks. Each requires its library when first used, so that a contender's child process
// loads only what it runs (its heap and peak RSS stay its own).
const { ipcPieces, ipcStream } = require('../test/fixtures/ipc-framing');

// (i) => the plain row object of row i of an apache-arrow batch, from its columns' toArray().
function rowMaker(batch) {
  const names = batch.schema.fields.map((f) => f.name);
  const columns = names.map((_, c) => batch.getChildAt(c).toArray());
  return (i) => {
    const row = {};
    for (let c = 0; c < names.length; c++) row[names[c]] = columns[c][i];
    return row;
  };
}

// apache-arrow's stream reader, a row object at a time.
async function* arrowRows(messages) {
  const arrow = require('apache-arrow');
  const reader = await arrow.RecordBatchReader.from(ipcStream(messages));
  for await (const batch of reader) {
    const make = rowMaker(batch);
    for (let i = 0; i < batch.numRows; i++) yield make(i);
  }
}

// @uwdata/flechette, each record batch decoded as it arrives (with the schema and the
// dictionaries before it), table.toArray().
async function* flechetteRows(messages) {
  const fl = require('@uwdata/flechette');
  const { messageInfo } = require('../test/fixtures/flight-data');
  const head = []; // the schema and the dictionaries so far, framed
  for await (const m of messages) {
    if (!m.header.length) continue;
    const framed = Buffer.concat([...ipcPieces(m)]);
    if (messageInfo(m.header).type !== 'RecordBatch') {
      head.push(framed);
      continue;
    }
    const rows = fl.tableFromIPC([...head, framed]).toArray();
    for (let i = 0; i < rows.length; i++) yield rows[i];
  }
}

module.exports = { rowMaker, arrowRows, flechetteRows };
