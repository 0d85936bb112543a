'use strict';
// `ZephyxDbClient.prototype.write`: when every line is a string (or a Point, rendered here as
// `toLineProtocol` renders it), this layer hands the lines to the native `writeLines` as
// arguments, so they all cross in one Node-API call instead of one call per element (or, for
// arrays too long to pass as arguments, joins them and hands the text to `writeText`).
// Anything else goes to the native `write`, which reads the array itself, so its checks and
// error messages remain the only ones. The options' `signal` is handled here: the write is
// given an abort handle, and aborting rejects it with the signal's reason, as fetch does.

const { isPoint } = require('./point');
const { coded: codedError } = require('./errors');

const join = Function.prototype.call.bind(Array.prototype.join);
const apply = Function.prototype.call.bind(Function.prototype.apply);

// Arguments passed in one call; longer arrays are joined instead (the arguments of one call
// live on the stack).
const MAX_SPREAD = 8192;

// The TimeUnitV2 unit that renders points for a write's precision.
const V3_AS_V2 = { second: 's', millisecond: 'ms', microsecond: 'us', nanosecond: 'ns' };
const V2_UNITS = { s: 's', ms: 'ms', us: 'us', ns: 'ns' };


function isAbortSignal(value) {
  // Duck-typed, so that a signal of another realm (a vm context, a polyfill) is accepted.
  return (
    value !== null &&
    typeof value === 'object' &&
    typeof value.aborted === 'boolean' &&
    typeof value.addEventListener === 'function' &&
    typeof value.removeEventListener === 'function'
  );
}

// The lines with each Point replaced by its line (points without fields left out), or null
// when an element is neither a string nor a Point (the native reader then reports it).
function renderedLines(lines, first, writeOptions) {
  let precision;
  let defaultTags;
  if (writeOptions !== undefined && writeOptions !== null && typeof writeOptions === 'object') {
    const p = writeOptions.precision;
    if (p !== undefined && p !== null && typeof p === 'object') {
      precision = p.type === 'V2' ? V2_UNITS[p.field0] : p.type === 'V3' ? V3_AS_V2[p.field0] : undefined;
    }
    defaultTags = writeOptions.defaultTags;
  }
  const out = lines.slice(0, first);
  for (let i = first; i < lines.length; i++) {
    const line = lines[i];
    if (typeof line === 'string') {
      out.push(line);
    } else if (isPoint(line)) {
      const text = line.toLineProtocol(precision, defaultTags);
      if (text !== null) out.push(text);
    } else {
      return null;
    }
  }
  return out;
}

function installWrite(ZephyxDbClient) {
  const proto = ZephyxDbClient.prototype;
  const descriptor = Object.getOwnPropertyDescriptor(proto, 'write');
  const writeArray = descriptor.value;
  const writeText = proto.writeText;
  const writeLines = proto.writeLines;
  const newWriteAbort = proto.newWriteAbort;
  const abortWrite = proto.abortWrite;
  delete proto.writeText;
  delete proto.writeLines;
  delete proto.newWriteAbort;
  delete proto.abortWrite;

  // Strings only: one native call.
  function send(client, lines, database, writeOptions, org, abort) {
    const n = lines.length;
    if (n === 1) return writeText.call(client, lines[0], database, writeOptions, org, abort);
    if (n > MAX_SPREAD) return writeText.call(client, join(lines, '\n'), database, writeOptions, org, abort);
    let units = 0;
    for (let i = 0; i < n; i++) units += lines[i].length;
    // At most three UTF-8 bytes per UTF-16 unit, and the line feeds.
    const args = [database, writeOptions, org, units * 3 + n, abort];
    args.length = 5 + n;
    for (let j = 0; j < n; j++) args[5 + j] = lines[j];
    return apply(writeLines, client, args);
  }

  // A write with a signal: rejected with the signal's reason once it aborts (the request is
  // ended natively and its own outcome ignored).
  function sendAbortable(client, lines, database, writeOptions, org, signal) {
    const abort = newWriteAbort.call(client);
    if (signal.aborted) abortWrite.call(client, abort);
    // Argument failures still throw here, before any promise exists.
    const native = send(client, lines, database, writeOptions, org, abort);
    if (signal.aborted) {
      native.catch(() => {});
      return Promise.reject(signal.reason);
    }
    return new Promise((resolve, reject) => {
      const onAbort = () => {
        abortWrite.call(client, abort);
        reject(signal.reason);
      };
      signal.addEventListener('abort', onAbort, { once: true });
      native.then(
        (value) => {
          signal.removeEventListener('abort', onAbort);
          resolve(value);
        },
        (err) => {
          signal.removeEventListener('abort', onAbort);
          reject(err);
        },
      );
    });
  }

  function write(lines, database, writeOptions, org) {
    let signal;
    if (writeOptions !== undefined && writeOptions !== null && typeof writeOptions === 'object') {
      const { timeout } = writeOptions;
      if (timeout !== undefined && (typeof timeout !== 'number' || !(timeout >= 0) || timeout === Infinity)) {
        throw codedError('InvalidArg', '`timeout` must be a finite, non-negative number of milliseconds');
      }
      signal = writeOptions.signal;
      if (signal !== undefined && !isAbortSignal(signal)) {
        throw codedError('InvalidArg', '`signal` must be an AbortSignal');
      }
    }
    if (Array.isArray(lines)) {
      const n = lines.length;
      let i = 0;
      while (i < n && typeof lines[i] === 'string') i++;
      const strings = i === n ? lines : renderedLines(lines, i, writeOptions);
      if (strings !== null) {
        if (signal) return sendAbortable(this, strings, database, writeOptions, org, signal);
        return send(this, strings, database, writeOptions, org, undefined);
      }
    }
    return writeArray.call(this, lines, database, writeOptions, org);
  }
  // Same shape as the native member it stands for.
  Object.defineProperty(write, 'length', { value: writeArray.length });
  Object.defineProperty(proto, 'write', { ...descriptor, value: write });
  // `writer(database, options)`: batches, retries and a bounded buffer on top of `write`.
  require('./writer').installWriter(ZephyxDbClient);
}

module.exports = { installWrite };
