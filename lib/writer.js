'use strict';
// `client.writer(database, options)`: a batching writer for streams of points and lines, on top
// of `write`. Lines are buffered and sent in batches (by count, by bytes, or some time after a
// batch's first line); a batch that fails with 429, 503 or in transport is sent again after an
// exponential, jittered delay (or the server's Retry-After), within a number of retries and a
// total time. Memory is bounded: once `maxBufferLines` lines are held (buffered, in flight or
// waiting to be retried), `write` returns a promise that resolves when there is room again.
// Every batch that is given up is handed to `onError` and reported by the next `flush` or
// `close`, with its lines.

const { isPoint } = require('./point');
const { coded: codedError } = require('./errors');

const DEFAULTS = Object.freeze({
  batchSize: 1000,
  maxBatchBytes: 4 * 1024 * 1024,
  flushInterval: 1000,
  maxBufferLines: 100_000,
  maxInFlight: 4,
  maxRetries: 5,
  maxRetryTime: 180_000,
  minRetryDelay: 1000,
  maxRetryDelay: 30_000,
  exponentialBase: 2,
  retryJitter: 200,
});

const V3_AS_V2 = { second: 's', millisecond: 'ms', microsecond: 'us', nanosecond: 'ns' };
const V2_UNITS = { s: 's', ms: 'ms', us: 'us', ns: 'ns' };


function readOptions(options) {
  if (options === undefined || options === null) return { ...DEFAULTS };
  if (typeof options !== 'object') throw codedError('InvalidArg', 'the writer options must be an object');
  const out = { ...DEFAULTS };
  for (const name of Object.keys(DEFAULTS)) {
    const value = options[name];
    if (value === undefined) continue;
    const integer = name !== 'exponentialBase';
    const least = name === 'batchSize' || name === 'maxBufferLines' || name === 'maxInFlight' || name === 'maxBatchBytes' ? 1 : 0;
    if (typeof value !== 'number' || !(value >= least) || value === Infinity || (integer && !Number.isInteger(value))) {
      throw codedError('InvalidArg', `\`${name}\` must be ${integer ? 'an integer' : 'a number'} of at least ${least}`);
    }
    out[name] = value;
  }
  if (out.exponentialBase < 1) throw codedError('InvalidArg', '`exponentialBase` must be at least 1');
  if (out.maxBufferLines < out.batchSize) out.maxBufferLines = out.batchSize;
  const { writeOptions, org, onError } = options;
  if (onError !== undefined && typeof onError !== 'function') throw codedError('InvalidArg', '`onError` must be a function');
  out.writeOptions = writeOptions;
  out.org = org;
  out.onError = onError;
  return out;
}

// Whether a failed write is worth sending again: the server asked for it later (429, 503), or
// nothing was received (a transport failure).
function retryable(err) {
  if (!err || typeof err !== 'object') return false;
  if (err.status === 429 || err.status === 503) return true;
  return err.code === 'Cancelled' && err.status === undefined;
}

class Writer {
  #client;
  #database;
  #o;
  #precision;
  #defaultTags;
  #lines = []; // the batch being filled
  #bytes = 0;
  #timer = null;
  #ready = []; // batches cut and waiting for a slot
  #inFlight = 0;
  #held = 0; // lines buffered, in flight or waiting to be retried
  #pending = new Set(); // promises of batches not yet settled
  #unreported = []; // given-up batches no flush or close has reported yet
  #roomWaiters = [];
  #retryTimers = new Set();
  #covering = 0; // flushes and closes waiting: retry timers then keep the process alive
  #closed = false;
  #cutCount = 0; // batches cut so far: their order, for reporting

  constructor(client, database, options) {
    if (typeof database !== 'string') throw codedError('StringExpected', 'the database must be a string');
    this.#client = client;
    this.#database = database;
    this.#o = readOptions(options);
    const w = this.#o.writeOptions;
    if (w !== undefined && w !== null && typeof w === 'object') {
      const p = w.precision;
      if (p && typeof p === 'object') {
        this.#precision = p.type === 'V2' ? V2_UNITS[p.field0] : p.type === 'V3' ? V3_AS_V2[p.field0] : undefined;
      }
      this.#defaultTags = w.defaultTags;
    }
  }

  /** Lines waiting or in flight. */
  get pendingLines() {
    return this.#held;
  }

  write(...items) {
    if (this.#closed) throw codedError('GenericFailure', 'the writer is closed');
    // Rendered now: a point may change after it was handed over.
    const lines = [];
    for (const item of items.length === 1 && Array.isArray(items[0]) ? items[0] : items) {
      if (typeof item === 'string') lines.push(item);
      else if (isPoint(item)) {
        const text = item.toLineProtocol(this.#precision, this.#defaultTags);
        if (text !== null) lines.push(text);
      } else throw codedError('StringExpected', 'a writer takes lines (strings) and Point objects');
    }
    for (const line of lines) {
      const size = Buffer.byteLength(line) + 1;
      if (this.#lines.length > 0 && this.#bytes + size > this.#o.maxBatchBytes) this.#cut();
      this.#lines.push(line);
      this.#bytes += size;
      this.#held++;
      if (this.#lines.length >= this.#o.batchSize) this.#cut();
    }
    if (this.#lines.length > 0 && this.#timer === null) {
      this.#timer = setTimeout(() => {
        this.#timer = null;
        this.#cut();
      }, this.#o.flushInterval);
      this.#timer.unref();
    }
    if (this.#held < this.#o.maxBufferLines) return Promise.resolve();
    return new Promise((resolve) => this.#roomWaiters.push(resolve));
  }

  // Sends what is buffered now, and resolves once every batch sent so far has settled; rejects
  // when batches were given up since the last flush or close, with them in `batches`.
  async flush() {
    this.#cut();
    this.#covering++;
    for (const t of this.#retryTimers) t.ref();
    try {
      while (this.#pending.size > 0) await Promise.all([...this.#pending]);
    } finally {
      if (--this.#covering === 0) for (const t of this.#retryTimers) t.unref();
    }
    // In the order the batches were cut (those in flight together settle in any order).
    const failed = this.#unreported.splice(0).sort((a, b) => a.order - b.order);
    if (failed.length > 0) {
      const lines = failed.reduce((n, b) => n + b.lines.length, 0);
      const err = codedError('GenericFailure', `${failed.length} batch${failed.length === 1 ? '' : 'es'} (${lines} line${lines === 1 ? '' : 's'}) could not be written`);
      err.batches = failed.map(({ lines: l, error }) => ({ lines: l, error }));
      err.cause = failed[0].error;
      throw err;
    }
  }

  // Flushes and stops: later writes throw.
  async close() {
    this.#closed = true;
    await this.flush();
  }

  #cut() {
    if (this.#timer !== null) {
      clearTimeout(this.#timer);
      this.#timer = null;
    }
    if (this.#lines.length === 0) return;
    const lines = this.#lines;
    this.#lines = [];
    this.#bytes = 0;
    let settle;
    const settled = new Promise((resolve) => (settle = resolve));
    this.#pending.add(settled);
    this.#ready.push({ lines, order: this.#cutCount++, attempt: 0, firstAt: 0, settle, settled });
    this.#pump();
  }

  #pump() {
    while (this.#inFlight < this.#o.maxInFlight && this.#ready.length > 0) this.#send(this.#ready.shift());
  }

  #send(batch) {
    this.#inFlight++;
    if (batch.attempt === 0) batch.firstAt = Date.now();
    batch.attempt++;
    let written;
    try {
      written = this.#client.write(batch.lines, this.#database, this.#o.writeOptions, this.#o.org);
    } catch (err) {
      written = Promise.reject(err);
    }
    written.then(
      () => this.#done(batch, null),
      (err) => {
        this.#inFlight--;
        const delay = this.#retryDelay(batch, err);
        if (delay === null) {
          this.#inFlight++;
          this.#done(batch, err);
          return;
        }
        const timer = setTimeout(() => {
          this.#retryTimers.delete(timer);
          this.#ready.unshift(batch);
          this.#pump();
        }, delay);
        if (this.#covering === 0) timer.unref();
        this.#retryTimers.add(timer);
        this.#pump();
      },
    );
  }

  // Milliseconds before the next attempt, or null to give the batch up.
  #retryDelay(batch, err) {
    const o = this.#o;
    if (!retryable(err) || batch.attempt > o.maxRetries) return null;
    let delay;
    if (typeof err.retryAfter === 'number' && err.retryAfter >= 0) {
      delay = err.retryAfter * 1000;
    } else {
      delay = Math.min(o.maxRetryDelay, o.minRetryDelay * o.exponentialBase ** (batch.attempt - 1));
    }
    delay += Math.random() * o.retryJitter;
    if (Date.now() + delay - batch.firstAt > o.maxRetryTime) return null;
    return delay;
  }

  #done(batch, error) {
    this.#inFlight--;
    this.#held -= batch.lines.length;
    this.#pending.delete(batch.settled);
    if (error) {
      this.#unreported.push({ lines: batch.lines, error, order: batch.order });
      if (this.#o.onError) {
        try {
          this.#o.onError(error, batch.lines);
        } catch {
          // The callback's own failure must not stop the writer.
        }
      }
    }
    while (this.#roomWaiters.length > 0 && this.#held < this.#o.maxBufferLines) this.#roomWaiters.shift()();
    batch.settle();
    this.#pump();
  }
}

function installWriter(ZephyxDbClient) {
  Object.defineProperty(ZephyxDbClient.prototype, 'writer', {
    value: function writer(database, options) {
      return new Writer(this, database, options);
    },
    writable: true,
    configurable: true,
  });
}

module.exports = { installWriter, Writer, DEFAULTS };
