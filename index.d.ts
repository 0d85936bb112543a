/// <reference types="node" />
/**
 * The client engine for the Zephyx time-series database: line-protocol writes over HTTP,
 * queries over Arrow Flight delivered as row objects or Arrow IPC buffers through a
 * ReadableStream, and `Point` builders that render line protocol.
 *
 * ```js
 * const { ZephyxDbClient, Point, PointValues, Value, ZephyxDbError,
 *         Serializer, PointFieldType, QueryType, TimeUnitV2, TimeUnitV3 } = require('zephyxdb-client');
 * // or: import { ZephyxDbClient, Point } from 'zephyxdb-client';
 * ```
 *
 * ## Calling conventions
 *
 * - Optional arguments may be left out, `undefined` or `null`. Inside option objects only
 *   `undefined` (or a missing property) means absent; `null` is a value and fails a type check.
 * - A wrong argument throws synchronously, also for `write` (no promise is returned then). The
 *   message names the offending value, for example
 *   ``Failed to convert JavaScript value `Number 42 ` into native type `String` `` with code
 *   `"StringExpected"`. Exceptions thrown by your own code while an argument is read (a getter,
 *   a `toJSON`, a Proxy trap) reach you unchanged. A value JSON cannot show (a cycle, a BigInt
 *   inside) is described as `Object`, and a long description is cut (ending in `...`).
 * - Methods called on the wrong receiver (another class's instance, a plain object, an object
 *   of another add-on) throw `"InvalidArg"` with
 *   ``Failed to unwrap exclusive reference of `Point` type from napi value``. A class
 *   constructor called without `new` throws `"InvalidArg"`.
 * - Maps (`headers`, `defaultTags`, query `params`) are read like `Object.keys`: own enumerable
 *   string-keyed properties only; anything but an object throws `"ObjectExpected"`.
 * - Absent results are `null`; members without a result return `undefined`.
 * - Every error the module raises is a {@link ZephyxDbError}.
 *
 * @packageDocumentation
 */

/**
 * How a client delivers query results (the client's third argument): `Unsafe` (the default)
 * and `Library` give one plain object per row, `Raw` one Buffer per record batch. See
 * {@link ChunkOf} and, for the values of each column type, {@link QueryRow}.
 *
 * Like every enumeration object of the module, its values are the strings to pass, and they are
 * case-sensitive: `"Raw"` fails with ``value `Raw` does not match any variant of enum `Serializer` ``.
 */
export declare const Serializer: Readonly<{
  /** `"unsafe"`: rows with JSON-like values; refuses what has no JSON form. The default. */
  Unsafe: 'unsafe';
  /** `"library"`: rows in schema order; types it does not map read `"<unsupported type>"`. */
  Library: 'library';
  /** `"raw"`: one Buffer per record batch, a complete Arrow IPC stream. */
  Raw: 'raw';
}>;
/** A value of {@link Serializer}. */
export type Serializer = 'unsafe' | 'library' | 'raw';

/** The kind of a point field, as {@link PointBase.getFieldType} reports it and {@link PointValues.setField} takes it. */
export declare const PointFieldType: Readonly<{
  /** `"float"`: a 64-bit float. */
  Float: 'float';
  /** `"integer"`: a signed 64-bit integer (rendered with the suffix `i`). */
  Integer: 'integer';
  /** `"uinteger"`: an unsigned 64-bit integer (rendered with the suffix `u`). */
  UInteger: 'uinteger';
  /** `"string"`: a text. */
  String: 'string';
  /** `"boolean"`: true or false. */
  Boolean: 'boolean';
}>;
/** A value of {@link PointFieldType}. */
export type PointFieldType = 'float' | 'integer' | 'uinteger' | 'string' | 'boolean';

/**
 * The language of a query text ({@link QueryPayload.type}). The ticket names them `"sql"`,
 * `"zephyxQl"` and `"flightSql"`.
 */
export declare const QueryType: Readonly<{
  /** `"sql"`: SQL, the default. */
  Sql: 'sql';
  /** `"zephyxql"`: the server's own query language. */
  ZephyxQl: 'zephyxql';
  /** `"flight_sql"`: a Flight SQL command. */
  FlightSql: 'flight_sql';
}>;
/** A value of {@link QueryType}. */
export type QueryType = 'sql' | 'zephyxql' | 'flight_sql';

/** Short time units: the write precision of {@link Precision} `V2` and of {@link Point.toLineProtocol}. */
export declare const TimeUnitV2: Readonly<{
  /** `"s"`: seconds. */
  Second: 's';
  /** `"ms"`: milliseconds. */
  Millisecond: 'ms';
  /** `"us"`: microseconds. */
  Microsecond: 'us';
  /** `"ns"`: nanoseconds. */
  Nanosecond: 'ns';
}>;
/** A value of {@link TimeUnitV2}. */
export type TimeUnitV2 = 's' | 'ms' | 'us' | 'ns';

/** Long time units: the write precision of {@link Precision} `V3`. */
export declare const TimeUnitV3: Readonly<{
  /** `"second"`. */
  Second: 'second';
  /** `"millisecond"`. */
  Millisecond: 'millisecond';
  /** `"microsecond"`. */
  Microsecond: 'microsecond';
  /** `"nanosecond"`. */
  Nanosecond: 'nanosecond';
}>;
/** A value of {@link TimeUnitV3}. */
export type TimeUnitV3 = 'second' | 'millisecond' | 'microsecond' | 'nanosecond';

/**
 * The precision of a write's timestamps, sent as the `precision` query parameter:
 * `{ type: "V2", field0: "ms" }` sends `ms`, `{ type: "V3", field0: "second" }` sends `second`.
 */
export type Precision =
  | {
      /** A short unit. */
      type: 'V2';
      /** The unit. */
      field0: TimeUnitV2;
    }
  | {
      /** A long unit. */
      type: 'V3';
      /** The unit. */
      field0: TimeUnitV3;
    };

/** The options of {@link ZephyxDbClient.write}. */
export interface WriteOptions {
  /** The `precision` query parameter; `"nanosecond"` when left out. Points among the lines are rendered in it. */
  precision?: Precision;
  /**
   * Extra request headers. A header named like a default one (`authorization`,
   * `content-type`: `text/plain; charset=utf-8`) replaces it. A name or value that cannot be
   * sent rejects with `"InvalidArg"` before any request, and so do `content-length` and
   * `transfer-encoding` (any case): the client frames the body itself.
   */
  headers?: Record<string, string>;
  /**
   * Required whenever options are given. `true` (also the default when no options are given):
   * a body of at least `gzipThreshold` bytes goes out gzip-compressed with
   * "content-encoding: gzip"; smaller bodies, and every body with `false`, go out plain. A
   * "content-encoding" among `headers` leaves the body as it stands.
   */
  gzip: boolean;
  /** The smallest body, in bytes, that `gzip: true` compresses. Default 1,000. */
  gzipThreshold?: number;
  /**
   * `true`: `/api/v3/write_lp` with the `db` parameter; `false` or left out:
   * `/api/v2/write` with `bucket`. (A write without options goes to `/api/v3/write_lp`.)
   */
  noSync?: boolean;
  /**
   * Tags added to every line that does not carry them (a tag already in the line keeps its
   * value), right after the measurement, as {@link Point.toLineProtocol} places them. Lines are
   * otherwise sent byte for byte; a line that cannot be read (a comment, no field set, a tag
   * without `=`) is sent as given and left to the server.
   */
  defaultTags?: Record<string, string>;
  /**
   * Milliseconds the whole write may take, waiting for a connection included; past it the
   * write rejects with code "Cancelled" (its `cause` says it timed out) and its connection is
   * closed, never reused.
   */
  timeout?: number;
  /**
   * Aborting rejects the write with the signal's reason (as `fetch` does) and ends its request;
   * its connection is closed, never reused. An already aborted signal sends nothing.
   */
  signal?: AbortSignal;
}

/** The keep-alive settings of a client's query channel (the constructor's fourth argument). */
export interface FlightOptions {
  /**
   * Seconds between HTTP/2 keep-alive pings while the channel is idle; 0 (or left out of a
   * given object) turns them off. Values outside 0 to 2^32−1 (negative, NaN, infinite) throw
   * `"InvalidArg"`; fractions are dropped. An object that gives only `connectTimeout` keeps
   * the defaults, 5 s and 20 s.
   */
  keepAliveInterval?: number;
  /** Seconds to wait for a ping's acknowledgement before the connection is dropped; 0 when left out of a given object. */
  keepAliveTimeout?: number;
  /**
   * PEM text of CA certificates trusted, for queries and writes alike, besides the built-in
   * roots (the Mozilla root store embedded at build time) and those of the file that
   * `NODE_EXTRA_CA_CERTS` names. The operating system's store is not read.
   */
  tlsCa?: string;
  /** PEM text of a client certificate (chain), presented on both protocols; needs `tlsKey`. */
  tlsCert?: string;
  /** PEM text of the private key of `tlsCert` (unencrypted). */
  tlsKey?: string;
  /**
   * Milliseconds to wait for the query channel's connection, in {@link ZephyxDbClient.connect}
   * and in the constructor (20,000 when left out; at least 1): past it they fail with
   * "error connecting to <host>: no connection within <n> ms (connectTimeout)".
   */
  connectTimeout?: number;
}

/** Options of `client.writer(...)`; every field has a default. */
export interface WriterOptions {
  /** A batch is sent once it holds this many lines. Default 1,000. */
  batchSize?: number;
  /** ... or once its lines (each with its line feed) take this many bytes. Default 4 MiB. */
  maxBatchBytes?: number;
  /** ... or this many milliseconds after its first line. Default 1,000. */
  flushInterval?: number;
  /**
   * Lines held at most (buffered, in flight, waiting to be retried): past it `write` returns a
   * promise that resolves once there is room. Default 100,000 (at least `batchSize`).
   */
  maxBufferLines?: number;
  /** Batches sent at once. Default 4. */
  maxInFlight?: number;
  /**
   * Retries of a batch that failed with 429, 503 or in transport; other failures are not retried.
   * Default 5. A batch sent again after a transport failure may have reached the server the
   * first time too: delivery is at least once.
   */
  maxRetries?: number;
  /** Milliseconds from a batch's first attempt after which it is not retried. Default 180,000. */
  maxRetryTime?: number;
  /** Delay before the first retry, in ms; doubled (`exponentialBase`) for each further one. Default 1,000. */
  minRetryDelay?: number;
  /** Longest delay between retries, in ms. Default 30,000. */
  maxRetryDelay?: number;
  /** Growth of the delay from one retry to the next. Default 2. */
  exponentialBase?: number;
  /** Up to this many ms added at random to each delay (a server's Retry-After included). Default 200. */
  retryJitter?: number;
  /** The options of every batch's `write` (precision, gzip, defaultTags, headers, ...). */
  writeOptions?: WriteOptions | null;
  /** The org of every batch's `write`. */
  org?: string | null;
  /** Called with the error and the lines of each batch that is given up. */
  onError?: (error: ZephyxDbError, lines: string[]) => void;
}

/** The error of a `flush` or `close` that covers batches that were given up. */
export interface WriterFlushError extends ZephyxDbError {
  /** `"GenericFailure"`. */
  code: 'GenericFailure';
  /** Each batch given up since the previous `flush` or `close`, with its lines and last error, in the order the batches were made. */
  batches: WriterBatchFailure[];
  /** The error of the first of `batches`. */
  cause: ZephyxDbError;
}

/** A batch the writer gave up. */
export interface WriterBatchFailure {
  /** The lines of the batch, as they were written. */
  lines: string[];
  /** Why its last attempt failed. */
  error: ZephyxDbError;
}

/** A batching writer for streams of points and lines (`client.writer(...)`). */
export interface Writer {
  /**
   * Buffers the lines (Points are rendered now, with the writer's precision and default tags);
   * resolves at once, or once there is room when `maxBufferLines` are held. Throws after `close`.
   */
  write(...lines: Array<string | Point | Array<string | Point>>): Promise<void>;
  /** Sends what is buffered; resolves when every batch sent so far has settled, rejects with a `WriterFlushError` when batches were given up. */
  flush(): Promise<void>;
  /** Flushes, then refuses further writes. */
  close(): Promise<void>;
  /** Lines held: buffered, in flight or waiting to be retried. */
  readonly pendingLines: number;
}

/**
 * A query ({@link ZephyxDbClient.query}). It is sent as the ticket of an Arrow Flight `DoGet`
 * call: a compact JSON document with its keys in byte order,
 * `{"database":…,"params":{…},"query_type":…,"sql_query":…}`, where `params` appears only
 * when given.
 */
export interface QueryPayload {
  /** The database to query. */
  database: string;
  /** The query text. */
  query: string;
  /** Its language; `"sql"` when left out. */
  type?: QueryType;
  /** Named parameters (`$name` in the text), bound as strings. */
  params?: Record<string, string>;
}

/** The options of {@link ZephyxDbClient.query}. */
export interface QueryOptions {
  /**
   * Milliseconds the whole call may take (the gRPC deadline of `DoGet`): a start that has not
   * begun by then throws "... DeadlineExceeded ..."; a stream still running errors with it. A
   * negative, NaN or infinite value throws `"InvalidArg"`; a value beyond 2,000,000,000 (about
   * 23 days) is taken as that.
   */
  timeout?: number;
  /**
   * Aborting cancels the call and errors the stream with the signal's reason; a signal already
   * aborted throws that reason before anything is sent.
   */
  signal?: AbortSignal;
}

/**
 * A result row of the row serializers ({@link Serializer} `Unsafe` and `Library`): a plain
 * object (prototype `Object.prototype`, every column an own enumerable data property,
 * `__proto__` and `constructor` included; invalid UTF-8 in names or values reads as U+FFFD).
 * When two columns share a name, the later one wins. `Unsafe` lists properties in ascending
 * byte order of the names, `Library` in schema order (JavaScript lists integer-like names such
 * as `"17"` first either way). Pass your own row type to {@link ZephyxDbClient.query}.
 *
 * | Arrow type | `Unsafe` | `Library` |
 * |---|---|---|
 * | Null, Boolean | `null`, boolean | `null`, boolean |
 * | Int8…Int32, UInt8…UInt32, Date32, Date64 | number | number |
 * | Int64, UInt64 | number within ±(2^53−1), else BigInt | Int64: nearest number; UInt64: always BigInt |
 * | Float16/32/64 | number; NaN and ±Infinity become `null` | number (NaN, ±Infinity kept) |
 * | Decimal128 | decimal text (`"123.45"`, `"-0.005"`, `"12300"`) | `"<unsupported type>"` |
 * | Time32/Time64, Timestamp, Duration | number: the count in the column's unit | text with unit: `"5025_ms"`, `"0_µs"` (Time32 in µs/ns, Time64 in s/ms: `"<unsupported type>"`) |
 * | Utf8, LargeUtf8, Utf8View | string | string |
 * | List, LargeList, FixedSizeList | array, elements by this column | array (Boolean, Int32, Int64, UInt16, Float32/64 and string elements; others `"<unsupported type>"`) |
 * | Struct, Map | object (keys in byte order) | `"<unsupported type>"` |
 * | Dictionary of Utf8/LargeUtf8 | string | `"<unsupported type>"` |
 *
 * `Unsafe` refuses what has no JSON form: Decimal32/64/256, Interval, ListView,
 * RunEndEncoded, unions, dictionaries of other values, timestamps with a time zone other than
 * UTC (any letter case), and any non-null binary value. Such a batch errors the stream after
 * the rows before it, with code `"GenericFailure"` and a message naming the column and its
 * type. Map keys must have a text form: strings, dictionaries of strings and Decimal128 give
 * their text, booleans `"true"` / `"false"`, dates, times, timestamps and durations their
 * stored count in decimal; other key types and null keys fail the batch (an empty map
 * converts); of repeated keys the later entry wins. `Library` never fails a batch: a column of
 * a type it does not convert reads `"<unsupported type>"` in every row.
 *
 * Rows are built by JavaScript functions made once per schema (names enter them as data), so
 * they are ordinary fast-mode objects whatever the column count. Text values of ASCII columns
 * are slices of a string shared by a run of rows of their batch: a row kept alive keeps that
 * string alive.
 */
export type QueryRow = Record<string, unknown>;
/** A chunk of any query stream: a row object or, for `Raw`, a Buffer. */
export type QueryChunk = QueryRow | Buffer;
/**
 * The chunk type of a query's stream for serializer `S`, with rows typed as `Row`: one `Row`
 * per row for `"unsafe"` and `"library"`; for `"raw"`, one Buffer per record batch holding a
 * complete Arrow IPC stream (schema, the dictionaries the batch uses, the batch, the
 * end-of-stream marker) that any IPC stream reader reads by itself; an empty batch still gives
 * one. A union of serializers gives a union.
 */
export type ChunkOf<S extends Serializer, Row extends object = QueryRow> = S extends 'raw' ? Buffer : Row;

/**
 * The stream {@link ZephyxDbClient.query} returns: a ReadableStream of the environment's own
 * `ReadableStream` constructor that is also async-iterable (`for await`), with or without the
 * DOM library's typings.
 *
 * Its async iterator (`for await`, `stream.values()`) is its own: it behaves as the standard
 * one (locks the stream, `break` cancels the query unless `values({ preventCancel: true })`,
 * errors after the rows before the failure) and may be mixed with readers on the same stream,
 * but takes rows without a trip through the stream's queue; `stream.batches()` reads it as
 * arrays of chunks ({@link QueryStreamBatches.batches}), the fastest way. A stream that is cancelled
 * (`stream.cancel()`, `reader.cancel()`, `break` out of `for await`), errors, or is dropped and
 * garbage-collected cancels its call at once; the server sees it cancelled, and other queries
 * of the client are not affected. A stream keeps the process alive only while a read of it is
 * waiting.
 */
export type QueryStream<T> = ReadableStream<T> & AsyncIterable<T> & QueryStreamBatches<T>;

/** Options of {@link QueryStreamBatches.batches}. */
export interface QueryBatchesOptions {
  /**
   * Leaving the loop early (`break`, `return()`) releases the stream without cancelling it, so
   * that it can be read on, as `values({ preventCancel: true })` does. Default `false`.
   */
  preventCancel?: boolean;
}

/** The way of reading a {@link QueryStream} many chunks at a time. */
export interface QueryStreamBatches<T> {
  /**
   * The stream's chunks as arrays: `for await (const rows of stream.batches())`. Each array
   * holds the chunks ready at once, 1 to 128 of them, in stream order; an array may hold rows
   * of several record batches, and a large batch comes in several arrays. For `Raw` the arrays
   * hold Buffers, one per record batch as ever. One promise per array rather than per row
   * makes this the fastest way to read rows.
   *
   * Otherwise it is the stream's async iterator: it locks the stream (it throws a `TypeError`
   * when the stream is locked, by a reader or another iterator); the chunks before a failure
   * come first, then the iteration throws the stream's error (the same coded error as reading
   * row by row, or the signal's reason); `break` cancels the query unless `preventCancel`;
   * nothing is read ahead beyond what row-by-row reading reads. It may take turns with readers
   * and `values()` on one stream: chunks a reader left in the stream's queue come first, in
   * one array.
   *
   * @param options `preventCancel`.
   */
  batches(options?: QueryBatchesOptions | null): AsyncIterableIterator<T[]>;
}

/** The extra properties given to the {@link ZephyxDbError} constructor. */
export interface ZephyxDbErrorOptions {
  /** See {@link ZephyxDbError.code}. */
  code?: string;
  /** See {@link ZephyxDbError.status}. */
  status?: number;
  /** See {@link ZephyxDbError.body}. */
  body?: string;
  /** See {@link ZephyxDbError.retryAfter}. */
  retryAfter?: number;
  /** See {@link ZephyxDbError.cause}. */
  cause?: ZephyxDbError;
}

/**
 * The class of every error the module raises: argument errors (thrown at once), write failures
 * (rejections), query failures (thrown by `query` before the response began, or erroring its
 * stream after), point errors. Values thrown by your own code (a getter, a Proxy trap, an
 * abort signal's reason) reach you unchanged instead. Each worker thread has its own class.
 *
 * | `code` | `message` | meaning |
 * |---|---|---|
 * | `"InvalidArg"`, `"StringExpected"`, `"ObjectExpected"`, `"NumberExpected"`, `"BooleanExpected"`, ... | what was wrong | a wrong argument or option (thrown synchronously) |
 * | `"GenericFailure"` | `"Unauthorized"` | the server answered a write with 401 (`status`, `body`) |
 * | `"GenericFailure"` | `"Unknown"` | the server answered a write with another status than 200 and 204, 201 and 400 included (`status`, `body`) |
 * | `"Cancelled"` | `""` | a write's connection failed or timed out (`cause` says how) |
 * | `"GenericFailure"` | `"Error parsing URL"` | the host followed by the write path is not a URL (`cause` says why) |
 * | `"GenericFailure"` | `"error connecting…"` | `connect` or the constructor could not connect (within `connectTimeout`) |
 * | `"ClientClosed"` | `"client closed"` | a call after `close()`, or a stream that was open when it was called |
 * | `"GenericFailure"` | `"Query failed: gRPC status <Name>: <message>"` | the server refused a query, or the deadline passed before it began |
 * | `"GenericFailure"` | `"Query stream failed: …"` | a query failed after its results began (the rows before it were delivered) |
 * | `"GenericFailure"` | `"Field exists but is not a float"`, `"Field 'n' not found"`, ... | a point member asked for what the point does not hold |
 * | `"ERR_ZEPHYXDB_ADDON_MISSING"` | `"zephyxdb-client: no native add-on for …"` | loading the module: no binary for this platform (build from source: the message says how) |
 * | `"ERR_ZEPHYXDB_ADDON_LIBRARY"`, `"ERR_ZEPHYXDB_ADDON_LIBC"`, `"ERR_ZEPHYXDB_ADDON_PLATFORM"`, `"ERR_ZEPHYXDB_ADDON_LOAD"` | `"zephyxdb-client: the native add-on … needs …"` | loading the module: a shared library or a newer glibc is missing, or the binary is another platform's (`cause` has the dynamic loader's own message) |
 * | `"ERR_ZEPHYXDB_NAPI_VERSION"` | `"zephyxdb-client: needs Node-API version 9 …"` | loading the module: this Node.js is too old |
 *
 * The one error without a `code` is that of `new Value()`.
 */
export declare class ZephyxDbError extends Error {
  /** An error with `message` and the given properties (those left out are not set). */
  constructor(message?: string, options?: ZephyxDbErrorOptions | null);
  /** `"ZephyxDbError"`. */
  name: string;
  /** The failure kind: a status name such as `"InvalidArg"`, `"GenericFailure"` or `"Cancelled"`. */
  code: string;
  /** Rejected writes: the HTTP status the server answered. */
  status?: number;
  /** Rejected writes: the start of the server's response body (at most 64 KiB, cut at a character). */
  body?: string;
  /** Rejected writes whose response had a `Retry-After` header: the seconds it asked to wait. */
  retryAfter?: number;
  /** Write transport failures and unparsable write URLs: what failed underneath. */
  cause?: ZephyxDbError;
}

/**
 * A client of one Zephyx server: writes over HTTP, queries over Arrow Flight (gRPC, HTTP/2).
 * `S` is the serializer the client was built with; it decides the chunk type of `query`.
 *
 * A service builds clients with {@link ZephyxDbClient.connect} and queries with
 * {@link ZephyxDbClient.queryAsync}: neither waits on the JavaScript thread; the constructor and
 * `query` are their blocking forms. {@link ZephyxDbClient.close} releases a client's
 * connections; a client that is garbage-collected without it is cleaned up too, and idle
 * clients never keep the process alive. Writes and queries of one client run concurrently; all
 * its queries share its one connection.
 */
export declare class ZephyxDbClient<S extends Serializer = 'unsafe'> {
  /**
   * Connects the query channel off the JavaScript thread and resolves with a client exactly
   * like one the constructor builds. The arguments are read and checked at once: what the
   * constructor would throw for them, this rejects with (same `code`, same text). Rejects with
   * "error connecting…" when the server cannot be reached within
   * `flightOptions.connectTimeout` (20 s when left out). The parameters are the constructor's.
   */
  static connect<S extends Serializer = 'unsafe'>(
    host: string,
    token?: string | null,
    serializer?: S | null,
    flightOptions?: FlightOptions | null,
  ): Promise<ZephyxDbClient<S>>;
  /**
   * Connects the query channel before returning, blocking the JavaScript thread while it does
   * (see {@link ZephyxDbClient.connect} for the form that does not); throws
   * "error connecting…" when the server cannot be reached within `flightOptions.connectTimeout`
   * (an unreachable server, a refused port, an unresolvable name, an untrusted certificate).
   *
   * @param host `"http://host:port"` (plain HTTP/2 for queries) or `"https://host:port"` (TLS
   *   with ALPN `h2`, checked against the Mozilla root store built into the add-on, the
   *   certificates of `NODE_EXTRA_CA_CERTS` and `tlsCa`; the operating system's store is not
   *   used, by queries or by writes). The text is used as given: write URLs are `host`
   *   followed by the endpoint path. A host with control characters, a `?` or a `#`, or of
   *   another scheme (`ftp://`, ...) throws `"InvalidArg"`. Host names are resolved by the
   *   system resolver.
   * @param token Sent as `authorization: Token <token>` on writes (`"Token "` without a token)
   *   and as gRPC metadata `authorization: Bearer <token>` on queries (none without a token). A
   *   token that cannot be a header value (CR, LF, other control characters) throws
   *   `"InvalidArg"`.
   * @param serializer How query results are delivered; `"unsafe"` by default.
   * @param flightOptions Keep-alive pings of the query channel. Without the object the channel
   *   pings every 5 s while idle and drops a connection that leaves a ping unanswered for 20 s;
   *   a given object's missing fields count as 0. Also the TLS settings of both protocols:
   *   `tlsCa`, `tlsCert`, `tlsKey`.
   */
  constructor(host: string, token?: string | null, serializer?: S | null, flightOptions?: FlightOptions | null);
  /**
   * Joins `lines` with `"\n"` (no final line end) and POSTs them; resolves when the server
   * answered 200 or 204, rejects with a {@link ZephyxDbError} otherwise. A {@link Point} among
   * the lines is rendered as `toLineProtocol` renders it, with the write's precision and
   * default tags; a point without fields is left out.
   *
   * | writeOptions | endpoint | database parameter |
   * |---|---|---|
   * | left out | `/api/v3/write_lp` | `db` |
   * | given, `noSync: true` | `/api/v3/write_lp` | `db` |
   * | given, `noSync` false or missing | `/api/v2/write` | `bucket` |
   *
   * Query parameters, form-encoded, in this order: the database, `precision`, then `org` when
   * given.
   *
   * Writes run concurrently; each promise settles exactly once, and a client that is no longer
   * referenced stays alive until its writes have settled. Each client keeps its own pool of
   * kept-alive connections, with a bound on those open to a host at once; further concurrent
   * writes wait for a free one, in the order they were made. A connection that cannot be made
   * in time, that sends and receives nothing for 300 s, whose response is cut short or does
   * not arrive whole within 300 s of its first byte, or the write's own `timeout`, fails the
   * write with `"Cancelled"` (its `cause` says which). Only the first 64 KiB of a response body
   * are read; a longer one ends the request there (and closes its connection). A database
   * name, org or header (name and value) longer than 64 KiB rejects with `"InvalidArg"` before
   * any request. When a worker thread ends, its writes in flight are cancelled and their
   * connections closed. The proxy variables are honoured as curl reads them (`http_proxy`,
   * `HTTPS_PROXY`/`https_proxy`, `NO_PROXY`/`no_proxy`; upper-case `HTTP_PROXY` is ignored for
   * safety).
   *
   * @param lines Lines of line protocol.
   * @param database The database (bucket) written to.
   * @param writeOptions Endpoint, precision, headers, compression, default tags, timeout and
   *   abort signal.
   * @param org Sent as the `org` parameter when given.
   */
  write(lines: Array<string | Point>, database: string, writeOptions?: WriteOptions | null, org?: string | null): Promise<void>;
  /**
   * A batching writer to `database`: see {@link WriterOptions} for batching, retries and the
   * bounded buffer.
   */
  writer(database: string, options?: WriterOptions | null): Writer;
  /**
   * Sends the query and waits (blocking this thread) until the server's response begins, then
   * returns the stream of its results, whose chunks depend on the client's serializer
   * ({@link ChunkOf}). `Row` types the rows of the row serializers:
   * `client.query<{ host: string; usage: number }>(payload)`.
   *
   * | when | result |
   * |---|---|
   * | `payload` or options invalid | throws (`"InvalidArg"`, or the payload texts such as ``"Missing field `query`"``) before anything is sent |
   * | `signal` already aborted | throws `signal.reason` before anything is sent |
   * | no global `ReadableStream` | throws `"GenericFailure"`, `"ReadableStream is not supported in this Node.js version"`, before anything is sent |
   * | the server refuses the call, the connection fails before the response, the timeout passes first | throws `"GenericFailure"`, `"Query failed: gRPC status <Name>: <message>"` (for example `NotFound`, `Unauthenticated`, `DeadlineExceeded`) |
   * | the channel cannot connect | the same, with `Unknown: Service was not ready: <why>` |
   * | after the response began: a non-OK status, a broken connection, the timeout, a message over 4 MiB or not valid Arrow IPC, a batch the serializer cannot convert | the stream delivers the chunks that came before, then errors with `"GenericFailure"`, `"Query stream failed: …"` saying what failed |
   * | `signal` aborted while the stream runs | the call is cancelled and the stream errors with `signal.reason` |
   *
   * Each query reads a few record batches ahead of JavaScript (more only while they are
   * small, within a bound in count and bytes); while they wait, nothing more is read from the
   * server, so HTTP/2 flow control holds it back. Rows are made as they are read, a few dozen at
   * a time (the 1 to 128 of an array with `batches()`). Any number of queries may run at once over the client's one connection; at exit,
   * open calls are cancelled.
   *
   * @param payload The database, the query text, its language and parameters.
   * @param options A deadline and an abort signal.
   * @typeParam Row The type of a row of the row serializers.
   */
  query<Row extends object = QueryRow>(
    payload: QueryPayload,
    options?: QueryOptions | null,
  ): QueryStream<ChunkOf<S, Row>>;
  /**
   * Sends the query and resolves with its stream once the server's response has begun, without
   * waiting on the JavaScript thread: the same stream as {@link ZephyxDbClient.query}
   * (serializers, rows, errors, backpressure, cancellation), and it rejects with what `query`
   * would throw. `timeout` and `signal` apply from the start: an abort before the response
   * begins rejects with the signal's reason and cancels the call.
   *
   * @param payload The database, the query text, its language and parameters.
   * @param options A deadline and an abort signal.
   * @typeParam Row The type of a row of the row serializers.
   */
  queryAsync<Row extends object = QueryRow>(
    payload: QueryPayload,
    options?: QueryOptions | null,
  ): Promise<QueryStream<ChunkOf<S, Row>>>;
  /**
   * Closes the client: from now on writes reject and queries fail with code `"ClientClosed"`
   * (`"client closed"`); open query streams error with that error and their calls are
   * cancelled; writes in flight settle; then the query channel and the HTTP connections are
   * released and the promise resolves. Calling it again is harmless.
   */
  close(): Promise<void>;
  /** Calls `close()`: `await using client = await ZephyxDbClient.connect(...)`. */
  [Symbol.asyncDispose](): Promise<void>;
}

/** Integers come back as numbers up to ±(2^53−1) and as BigInt beyond. */
export type Integer = number | bigint;

/**
 * The members {@link Point} and {@link PointValues} share. Both hold one point: a measurement,
 * string tags, typed fields and an optional timestamp. Names are kept in byte order (`"B"`
 * before `"a"`). Both classes must be called with `new`. They keep their data in JavaScript:
 * building a point makes no native call, and a dropped point is ordinary garbage.
 *
 * Integers: `setIntField` (and `setField(n, number, "integer")`) takes a number (fraction
 * dropped) or a BigInt in the signed 64-bit range; `setUintegerField` a non-negative number or
 * BigInt below 2^64. Anything else, NaN and the infinities included, throws `"InvalidArg"`.
 * Getters return numbers up to ±(2^53−1) and BigInts beyond.
 */
declare class PointBase {
  /** A point of `measurement`, without tags, fields or timestamp. */
  constructor(measurement: string);
  /** The tag names, in byte order. */
  readonly tagNames: string[];
  /** The tag's value, or `null` when the point has no such tag. */
  getTag(name: string): string | null;
  /** Sets (or replaces) a tag. */
  setTag(name: string, value: string): void;
  /** Removes a tag; nothing happens when there is none. */
  removeTag(name: string): void;
  /** The field names, in byte order. */
  getFieldNames(): string[];
  /** Whether the point has at least one field. */
  hasFields(): boolean;
  /** The kind of the field, or `null` when the point has no such field. */
  getFieldType(name: string): PointFieldType | null;
  /**
   * The field's value, `null` when missing; throws `"GenericFailure"`
   * (`"Field exists but is not a float"`) for a field of another kind. The other typed getters
   * behave the same way.
   */
  getFloatField(name: string): number | null;
  /** The signed integer field's value, `null` when missing. */
  getIntField(name: string): Integer | null;
  /** The unsigned integer field's value, `null` when missing. */
  getUintegerField(name: string): Integer | null;
  /** The string field's value, `null` when missing. */
  getStringField(name: string): string | null;
  /** The boolean field's value, `null` when missing. */
  getBooleanField(name: string): boolean | null;
  /** Sets a float field, replacing a field of any kind of that name. The other typed setters behave the same way. */
  setFloatField(name: string, value: number): void;
  /** A number (fraction dropped) or a BigInt in the signed 64-bit range. */
  setIntField(name: string, value: number | bigint): void;
  /** A non-negative number (fraction dropped) or BigInt in the unsigned 64-bit range. */
  setUintegerField(name: string, value: number | bigint): void;
  /** Sets a string field. */
  setStringField(name: string, value: string): void;
  /** Sets a boolean field. */
  setBooleanField(name: string, value: boolean): void;
  /**
   * Sets each own enumerable property as a field: numbers as floats, strings, booleans;
   * `undefined` is skipped. Any other value throws and nothing is stored.
   */
  setFields(fields: Record<string, number | string | boolean | undefined>): void;
  /** Removes a field; throws `Field 'name' not found` when there is none. */
  removeField(name: string): void;
}

/** A point with untyped field access and no line protocol (see {@link PointBase} for what it shares with {@link Point}). */
export declare class PointValues extends PointBase {
  /** The same as `new PointValues(measurement)`. */
  static fromMeasurement(measurement: string): PointValues;
  /** The measurement. */
  readonly measurement: string | null;
  /** Signed 64-bit; a BigInt beyond ±(2^53−1); `null` until set. */
  readonly timestamp: Integer | null;
  /** A finite number (fraction dropped) or a BigInt in the signed 64-bit range. */
  setTimestamp(timestamp: number | bigint): void;
  /** The field's value whatever its kind, or `null` when missing. */
  getField(name: string): number | bigint | string | boolean | null;
  /**
   * Sets a field of the kind `type`, or of the value's own kind (numbers as floats) when left
   * out; a number with type `Integer` or `UInteger` is converted like the typed setters.
   */
  setField(name: string, value: number | string | boolean, type?: PointFieldType | null): void;
}

/**
 * A point that renders line protocol (see {@link PointBase} for what it shares with
 * {@link PointValues}).
 *
 * ```
 * cpu\ load,host=server\ 1,region=eu count=3i,note="say \"hi\"",ok=true,usage=0.5 1700000000
 * ```
 */
export declare class Point extends PointBase {
  /** The same as `new Point(measurement)`. */
  static fromMeasurement(measurement: string): Point;
  /** The measurement; setting the empty string is ignored. */
  get measurement(): string | null;
  /** Sets the measurement, unless `value` is the empty string. */
  set measurement(value: string);
  /**
   * Signed 64-bit; accepts a finite number (fraction dropped) or a BigInt, anything else throws
   * `"InvalidArg"`; reads a BigInt beyond ±(2^53−1), `null` until set.
   */
  get timestamp(): Integer | null;
  /** Sets the timestamp. */
  set timestamp(value: number | bigint);
  /**
   * One line of line protocol, or `null` when the point has no fields.
   *
   * - Escaping: measurement `, space \`; tag names and values and field names
   *   `, = space \`; string values `" \`. Tags with an empty name are left out.
   * - Line protocol has no escape for line breaks: a CR or LF in the measurement, a tag name or
   *   value (default tags included) or a field name throws `"InvalidArg"` naming the element,
   *   and so does a measurement beginning with `#` (the line would be a comment). A line break
   *   inside a string field value is written as it is.
   * - Floats use the shortest text that reads back exactly, never an exponent (`1`, `0.1`,
   *   `1000000000000000000000`, `0.0000001`, `-0`, `NaN`, `inf`); integers end in `i`,
   *   unsigned in `u`.
   * - Default tags that the point does not carry come first, then the point's own tags.
   * - Without a timestamp the current time is written in `precision`; a set timestamp is
   *   written as it is.
   *
   * @param precision The unit of the clock's time for a point without a timestamp; nanoseconds when left out.
   * @param defaultTags Tags written unless the point has its own of that name; `undefined` values are skipped.
   */
  toLineProtocol(precision?: TimeUnitV2 | null, defaultTags?: Record<string, string | undefined> | null): string | null;
}

/** Exported for compatibility; it cannot be constructed (it throws a {@link ZephyxDbError} without a code). */
export declare class Value {
  private constructor();
}
