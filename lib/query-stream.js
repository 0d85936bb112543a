'use strict';
// `ZephyxDbClient.prototype.query` and `queryAsync`: the options are read here, the query is
// started by the native member `query` (which returns a handle at once), and once the
// response has begun (query() waits for it on this thread, queryAsync() awaits it) its results
// are handed out through a ReadableStream. The streams of each client are known here, so that
// close() can end them (lib/client.js).

const { coded } = require('./errors');

const now = performance.now.bind(performance);

// Reading a stream whose rows are ready runs through microtasks only: every SLICE_MS of it the
// stream gives the event loop a turn (a macrotask), so that timers, I/O and abort signals run.
const SLICE_MS = 4;
function nextTurn() {
  return new Promise((resolve) => setImmediate(resolve));
}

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

function readOptions(options) {
  if (options === undefined || options === null) return {};
  if (typeof options !== 'object') {
    throw coded('InvalidArg', 'the query options must be an object');
  }
  const { timeout, signal } = options;
  if (timeout !== undefined && (typeof timeout !== 'number' || !(timeout >= 0) || timeout === Infinity)) {
    throw coded('InvalidArg', '`timeout` must be a finite, non-negative number of milliseconds');
  }
  if (signal !== undefined && !isAbortSignal(signal)) {
    throw coded('InvalidArg', '`signal` must be an AbortSignal');
  }
  return { timeout, signal };
}

// A query's results on the JavaScript side. `handle.next()` gives every chunk ready at once, so
// they are held here and handed out from this one place, through either way of reading:
// - the stream's pull, which enqueues all that is ready (reader, pipeTo, tee, ...);
// - the stream's async iterator (for await), replaced on each stream by one that takes the
//   chunks from here directly: the same results, locking, cancellation and errors as the
//   stream's own, without a trip through its queue and read requests for every chunk.
class QueryResults {
  constructor(handle, signal, open) {
    this.handle = handle;
    this.signal = signal;
    this.open = open; // the client's open streams, left at the end
    this.entry = undefined;
    this.sliceStart = now();
    this.sliceOver = () => {
      this.sliceStart = now();
    };
    this.controller = null;
    this.ready = EMPTY; // chunks taken from the handle and not yet handed out, from `next`
    this.next = 0;
    this.over = false; // ended, cancelled or failed: the handle is done with
    this.failed = false;
    this.failure = undefined;
    this.inStream = false; // pull may have left chunks in the stream's own queue
    this.onAbort = undefined;
    // Rows of one batch that the handle described rather than built: rows runNext..runEnd-1
    // are made by runBuild from runColumns as they are needed (see refill).
    this.runBuild = undefined;
    this.runColumns = undefined;
    this.runNext = 0;
    this.runEnd = 0;
  }

  start(controller) {
    this.controller = controller;
    this.entry = this.open.add(this);
    const { signal } = this;
    if (signal) {
      this.onAbort = () => {
        if (this.over) return;
        this.handle.cancel();
        this.fail(signal.reason);
      };
      signal.addEventListener('abort', this.onAbort, { once: true });
    }
  }

  finish() {
    this.over = true;
    if (this.entry !== undefined) {
      this.open.remove(this.entry);
      this.entry = undefined;
    }
    this.ready = EMPTY;
    this.next = 0;
    this.runBuild = this.runColumns = undefined;
    this.runNext = this.runEnd = 0;
    if (this.onAbort) {
      this.signal.removeEventListener('abort', this.onAbort);
      this.onAbort = undefined;
    }
  }

  cancel() {
    if (this.over) return;
    this.finish();
    this.handle.cancel();
  }

  // close() of the client: the call is cancelled and the stream errors with `err`.
  closeWith(err) {
    if (this.over) return;
    this.handle.cancel();
    this.fail(err);
  }

  // Whether this slice of work has run long enough that the event loop should have a turn.
  due() {
    return now() - this.sliceStart >= SLICE_MS;
  }

  // Makes the next chunks ready: true when some are, false once the results have ended (the
  // stream is closed then), or a promise that resolves when it is worth asking again. Throws
  // the query's failure (the stream is errored with it then). Rows the handle describes are
  // built at most `limit` at a time: a few rows alive at once, not a whole take of them, keep
  // V8's young generation small.
  refill(limit) {
    if (this.due()) return nextTurn().then(this.sliceOver);
    if (this.runNext < this.runEnd) return this.buildRun(limit);
    let ready;
    try {
      ready = this.handle.next();
    } catch (err) {
      this.fail(err);
      throw err;
    }
    if (ready === null) {
      this.finish();
      this.controller.close();
      return false;
    }
    if (Array.isArray(ready)) {
      this.ready = ready;
      this.next = 0;
      return true;
    }
    if (ready.build !== undefined) {
      // Its builder, columns and range hold until the next call of handle.next().
      this.runBuild = ready.build;
      this.runColumns = ready.columns;
      this.runNext = ready.range[0];
      this.runEnd = ready.range[1];
      return this.buildRun(limit);
    }
    // Settled by a macrotask: the event loop has had its turn.
    return ready.then(this.sliceOver);
  }

  buildRun(limit) {
    const begin = this.runNext;
    const end = Math.min(this.runEnd, begin + limit);
    const rows = new Array(end - begin);
    try {
      this.runBuild(this.runColumns, begin, end, rows, 0);
    } catch (err) {
      this.handle.cancel();
      this.fail(err);
      throw err;
    }
    this.runNext = end;
    this.ready = rows;
    this.next = 0;
    return true;
  }

  // The stream errors with `err`; the handle has ended already, or has been cancelled.
  fail(err) {
    this.finish();
    this.failed = true;
    this.failure = err;
    this.controller.error(err);
  }

  // The stream's pull: enqueues every chunk ready now, or waits for some. With a high-water
  // mark of 0 it runs only while a reader waits, and only then does a pending wait keep the
  // process alive: a stream left unread or half-read lets the process exit.
  pull(controller) {
    for (;;) {
      if (this.over) return undefined;
      const { ready } = this;
      if (this.next < ready.length) {
        if (ready.length - this.next > 1) this.inStream = true;
        for (let i = this.next; i < ready.length; i++) controller.enqueue(ready[i]);
        this.ready = EMPTY;
        this.next = 0;
        return undefined;
      }
      const more = this.refill(Infinity);
      if (more === false) return undefined;
      if (more !== true) return more.then(() => this.pull(controller));
    }
  }

  // The iterator's step: an iterator result, or a promise of one. Throws the query's failure.
  step() {
    for (;;) {
      if (this.failed) throw this.failure;
      if (this.next < this.ready.length) return { value: this.handOut(), done: false };
      if (this.over) return { value: undefined, done: true };
      const more = this.refill(ROWS_AT_ONCE);
      if (more !== true) return more === false ? { value: undefined, done: true } : more.then(() => this.step());
    }
  }

  // The batch iterator's step: an iterator result whose value is an array of the chunks that
  // one take of the handle gave (the rows of a run, built together), or a promise of one.
  // Throws the query's failure.
  stepBatch() {
    for (;;) {
      if (this.failed) throw this.failure;
      if (this.next < this.ready.length) return { value: this.handOutAll(), done: false };
      if (this.over) return { value: undefined, done: true };
      const more = this.refill(Infinity);
      if (more !== true) return more === false ? { value: undefined, done: true } : more.then(() => this.stepBatch());
    }
  }

  // Every ready chunk, no longer held here.
  handOutAll() {
    const { ready, next } = this;
    this.ready = EMPTY;
    this.next = 0;
    return next === 0 ? ready : ready.slice(next);
  }

  // The next ready chunk, no longer held here: rows handed out and dropped by the reader are
  // garbage at the next young-generation collection, so fewer survive it, and V8 then keeps
  // its young generation (and the process) smaller.
  handOut() {
    const value = this.ready[this.next];
    this.ready[this.next++] = undefined;
    return value;
  }

  // Chunks that pull enqueued and nobody read yet (a reader released early) come first.
  streamHolds() {
    if (!this.inStream) return false;
    const size = this.controller.desiredSize;
    if (size !== null && size < 0) return true;
    this.inStream = false;
    return false;
  }

  install(stream) {
    const results = this;
    const getReader = stream.getReader;
    const preventCancel = (options) => options !== undefined && options !== null && Boolean(options.preventCancel);
    const { values, batches } = {
      // Named as the stream's own method, whose place it takes.
      values(options) {
        return new QueryIterator(results, Reflect.apply(getReader, stream, []), preventCancel(options), false);
      },
      // Arrays of chunks: one promise per take rather than per row.
      batches(options) {
        return new QueryIterator(results, Reflect.apply(getReader, stream, []), preventCancel(options), true);
      },
    };
    const own = (value) => ({ value, writable: true, enumerable: false, configurable: true });
    Object.defineProperty(stream, 'values', own(values));
    Object.defineProperty(stream, Symbol.asyncIterator, own(values));
    Object.defineProperty(stream, 'batches', own(batches));
  }
}

const EMPTY = [];
const ROWS_AT_ONCE = 32;
const AsyncIteratorPrototype = Object.getPrototypeOf(Object.getPrototypeOf(async function* () {}).prototype);

// The async iterator of one query stream. Like the stream's own, it holds a reader (the stream
// is locked while it runs), runs its calls one after another, releases the reader at the end or
// on failure, and return() cancels the stream unless `preventCancel` was asked for. `batched`:
// each value is an array of chunks (stream.batches()) rather than one chunk.
class QueryIterator {
  constructor(results, reader, preventCancel, batched) {
    this.results = results;
    this.reader = reader;
    this.preventCancel = preventCancel;
    this.batched = batched;
    this.finished = false;
    this.ongoing = undefined; // the call not yet settled, which the next one waits for
  }

  next() {
    // The common case of reading rows one by one first: a row ready here (or the next few to
    // build from the batch at hand), nothing pending, nothing left in the stream.
    const { results } = this;
    if (!this.batched && this.ongoing === undefined && !this.finished && !results.failed && !results.inStream) {
      if (results.next < results.ready.length) return Promise.resolve({ value: results.handOut(), done: false });
      if (results.runNext < results.runEnd && !results.due()) {
        try {
          results.buildRun(ROWS_AT_ONCE);
        } catch (err) {
          this.release();
          return Promise.reject(err);
        }
        return Promise.resolve({ value: results.handOut(), done: false });
      }
    }
    if (this.ongoing !== undefined) {
      const after = () => this.nextResult();
      return this.track(this.ongoing.then(after, after));
    }
    let result;
    try {
      result = this.nextResult();
    } catch (err) {
      return Promise.reject(err);
    }
    return result instanceof Promise ? this.track(result) : Promise.resolve(result);
  }

  nextResult() {
    if (this.finished) return { value: undefined, done: true };
    const { results } = this;
    let result;
    try {
      if (results.streamHolds()) result = this.batched ? this.readHeld() : this.reader.read();
      else result = this.batched ? results.stepBatch() : results.step();
    } catch (err) {
      this.release();
      throw err;
    }
    if (result instanceof Promise) {
      return result.then(
        (r) => (r.done ? this.release() : r),
        (err) => {
          this.release();
          throw err;
        },
      );
    }
    return result.done ? this.release() : result;
  }

  // The chunks that the stream's own queue holds (a reader released early left them), read as
  // one array: exactly as many reads as it holds, so that none of them makes the stream pull.
  readHeld() {
    const reads = new Array(-this.results.controller.desiredSize);
    for (let i = 0; i < reads.length; i++) reads[i] = this.reader.read();
    return Promise.all(reads).then((results) => {
      const value = [];
      for (const r of results) if (!r.done) value.push(r.value);
      return value.length > 0 ? { value, done: false } : { value: undefined, done: true };
    });
  }

  return(value) {
    const run = () => {
      if (this.finished) return { value, done: true };
      this.finished = true;
      if (this.preventCancel) {
        this.reader.releaseLock();
        return { value, done: true };
      }
      const cancelled = this.reader.cancel(value);
      this.reader.releaseLock();
      return cancelled.then(() => ({ value, done: true }));
    };
    if (this.ongoing !== undefined) return this.track(this.ongoing.then(run, run));
    try {
      return Promise.resolve(run());
    } catch (err) {
      return Promise.reject(err);
    }
  }

  // Ends the iteration: the reader is released and every later next() is done.
  release() {
    if (!this.finished) {
      this.finished = true;
      this.reader.releaseLock();
    }
    return { value: undefined, done: true };
  }

  track(promise) {
    this.ongoing = promise;
    const settled = () => {
      if (this.ongoing === promise) this.ongoing = undefined;
    };
    promise.then(settled, settled);
    return promise;
  }
}
Object.setPrototypeOf(QueryIterator.prototype, AsyncIteratorPrototype);

function createStream(ReadableStream, handle, signal, open) {
  const results = new QueryResults(handle, signal, open);
  const stream = new ReadableStream(
    {
      start: (controller) => results.start(controller),
      pull: (controller) => results.pull(controller),
      cancel: () => results.cancel(),
    },
    { highWaterMark: 0 },
  );
  results.install(stream);
  return stream;
}

// The open streams (and starts) of one client, held weakly: a stream dropped unread is still
// collected, and its query abandoned.
class OpenQueries {
  constructor() {
    this.refs = new Set();
    this.sweepAt = 64;
  }

  // `strong`: held until removed (a pending start, short-lived), else weakly.
  add(item, strong = false) {
    if (this.refs.size >= this.sweepAt) {
      // Streams that were collected without ending leave their references: dropped now and
      // then, at a cost that stays constant per stream.
      for (const ref of this.refs) if (ref.deref() === undefined) this.refs.delete(ref);
      this.sweepAt = Math.max(64, this.refs.size * 2);
    }
    const ref = strong ? { deref: () => item } : new WeakRef(item);
    this.refs.add(ref);
    return ref;
  }

  remove(ref) {
    this.refs.delete(ref);
  }

  closeAll(err) {
    const refs = [...this.refs];
    this.refs.clear();
    for (const ref of refs) {
      const item = ref.deref();
      if (item !== undefined) item.closeWith(err);
    }
  }
}

const openByClient = new WeakMap();
function openQueries(client) {
  let open = openByClient.get(client);
  if (open === undefined) {
    open = new OpenQueries();
    openByClient.set(client, open);
  }
  return open;
}

// Ends every open stream and pending start of `client` with `err` (close()).
function closeQueries(client, err) {
  const open = openByClient.get(client);
  if (open !== undefined) open.closeAll(err);
}

function streamClass() {
  const ReadableStream = globalThis.ReadableStream;
  if (typeof ReadableStream !== 'function') {
    throw coded('GenericFailure', 'ReadableStream is not supported in this Node.js version');
  }
  return ReadableStream;
}

// The start of a queryAsync() call: settles once the response has begun, the signal aborted
// or the client closed, whichever comes first.
function awaitBegun(handle, signal, open) {
  return new Promise((resolve, reject) => {
    let settled = false;
    const start = {
      closeWith(err) {
        done(err);
      },
    };
    const entry = open.add(start, true);
    const onAbort = () => done(signal.reason);
    const done = (err) => {
      if (settled) return;
      settled = true;
      open.remove(entry);
      if (signal) signal.removeEventListener('abort', onAbort);
      if (err === undefined) {
        resolve();
      } else {
        handle.cancel();
        reject(err);
      }
    };
    if (signal) signal.addEventListener('abort', onAbort, { once: true });
    handle.begun().then(
      () => done(undefined),
      (err) => done(err),
    );
  });
}

function installQuery(ZephyxDbClient) {
  const proto = ZephyxDbClient.prototype;
  const descriptor = Object.getOwnPropertyDescriptor(proto, 'query');
  const start = descriptor.value;
  function query(payload, options) {
    const { timeout, signal } = readOptions(options);
    if (signal && signal.aborted) throw signal.reason;
    const ReadableStream = streamClass();
    const handle = start.call(this, payload, timeout);
    handle.wait();
    return createStream(ReadableStream, handle, signal, openQueries(this));
  }
  async function queryAsync(payload, options) {
    const { timeout, signal } = readOptions(options);
    if (signal && signal.aborted) throw signal.reason;
    const ReadableStream = streamClass();
    const handle = start.call(this, payload, timeout);
    const open = openQueries(this);
    await awaitBegun(handle, signal, open);
    return createStream(ReadableStream, handle, signal, open);
  }
  Object.defineProperty(proto, 'query', { ...descriptor, value: query });
  Object.defineProperty(proto, 'queryAsync', { ...descriptor, value: queryAsync });
}

module.exports = { installQuery, closeQueries };
