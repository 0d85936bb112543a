// Type definitions for zephyxdb-client.

/** Converter that turns query results into stream chunks. */
export declare const Serializer: Readonly<{ Unsafe: 'unsafe'; Library: 'library'; Raw: 'raw' }>;
export type Serializer = 'unsafe' | 'library' | 'raw';

/** Kind of a point field. */
export declare const PointFieldType: Readonly<{
  Float: 'float';
  Integer: 'integer';
  UInteger: 'uinteger';
  String: 'string';
  Boolean: 'boolean';
}>;
export type PointFieldType = 'float' | 'integer' | 'uinteger' | 'string' | 'boolean';

/** Language of a query text. */
export declare const QueryType: Readonly<{ Sql: 'sql'; ZephyxQl: 'zephyxql'; FlightSql: 'flight_sql' }>;
export type QueryType = 'sql' | 'zephyxql' | 'flight_sql';

/** Short time units ("s", "ms", "us", "ns"). */
export declare const TimeUnitV2: Readonly<{ Second: 's'; Millisecond: 'ms'; Microsecond: 'us'; Nanosecond: 'ns' }>;
export type TimeUnitV2 = 's' | 'ms' | 'us' | 'ns';

/** Long time units ("second", ...). */
export declare const TimeUnitV3: Readonly<{
  Second: 'second';
  Millisecond: 'millisecond';
  Microsecond: 'microsecond';
  Nanosecond: 'nanosecond';
}>;
export type TimeUnitV3 = 'second' | 'millisecond' | 'microsecond' | 'nanosecond';

/** Write precision: a V2 unit or a V3 unit. */
export type Precision = { type: 'V2'; field0: TimeUnitV2 } | { type: 'V3'; field0: TimeUnitV3 };

export interface WriteOptions {
  /** The "precision" query parameter; "nanosecond" when left out. Points in the lines are rendered in it. */
  precision?: Precision;
  /** Extra request headers; a header named like a default one ("content-type", "authorization") replaces it. */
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
  /** true: "/api/v3/write_lp" with "db"; false or left out: "/api/v2/write" with "bucket". */
  noSync?: boolean;
  /**
   * Tags added to every line that does not carry them (a tag already in the line keeps its
   * value), right after the measurement, as `Point.toLineProtocol` places them. Lines are
   * otherwise sent byte for byte; a line that cannot be read (a comment, no field set, a tag
   * without "=") is sent as given and left to the server.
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

export interface FlightOptions {
  /** Seconds between HTTP/2 keep-alive pings; 0 (or left out of a given object) turns them off. */
  keepAliveInterval?: number;
  /** Seconds to wait for a ping's acknowledgement; 0 when left out of a given object. */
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
  /** Retries of a batch that failed with 429, 503 or in transport; other failures are not retried. Default 5. */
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
export interface WriterFlushError extends Error {
  code: 'GenericFailure';
  /** Each batch given up since the previous `flush` or `close`, with its lines and last error. */
  batches: Array<{ lines: string[]; error: ZephyxDbError }>;
  cause: ZephyxDbError;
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

export interface QueryPayload {
  database: string;
  query: string;
  type?: QueryType;
  params?: Record<string, string>;
}

export interface QueryOptions {
  /**
   * Milliseconds the whole call may take (the gRPC deadline of DoGet): a start that has not
   * begun by then throws "... DeadlineExceeded ..."; a stream still running errors with it.
   */
  timeout?: number;
  /**
   * Aborting cancels the call and errors the stream with the signal's reason; a signal already
   * aborted throws that reason before anything is sent.
   */
  signal?: AbortSignal;
}

/**
 * The chunks of a query's stream, by the client's serializer: one row object per row for
 * "unsafe" and "library"; for "raw", one Buffer per record batch holding a complete Arrow IPC
 * stream (schema, dictionaries, the batch, end-of-stream marker).
 */
export type QueryRow = Record<string, unknown>;
export type QueryChunk = QueryRow | Buffer;
/** The chunk type of a query's stream for serializer `S` (a union of serializers gives a union). */
export type ChunkOf<S extends Serializer> = S extends 'raw' ? Buffer : QueryRow;

/** An Error raised by the engine: `code` names the failure kind ("InvalidArg", "GenericFailure", ...). */
export interface ZephyxDbError extends Error {
  code: string;
  /** Rejected writes: the HTTP status the server answered. */
  status?: number;
  /** Rejected writes: the start of the server's response body (at most 64 KiB). */
  body?: string;
  /** Rejected writes whose response had a Retry-After header: the seconds it asked to wait. */
  retryAfter?: number;
  /** Transport failures: what failed underneath. */
  cause?: ZephyxDbError;
}

/** `S` is the serializer the client was built with; it decides the chunk type of `query`. */
export declare class ZephyxDbClient<S extends Serializer = 'unsafe'> {
  /**
   * Connects the query channel to `host` ("http://..." or "https://...") before returning; throws
   * "error connecting..." when the server cannot be reached, and "InvalidArg" for a host of
   * another scheme ("ftp://", ...). The token is sent as
   * "authorization: Token <token>" on writes and "Bearer <token>" on queries.
   */
  constructor(host: string, token?: string | null, serializer?: S | null, flightOptions?: FlightOptions | null);
  /**
   * Posts the lines (joined with "\n") to the server; resolves when it answered 200 or 204.
   * A `Point` among the lines is rendered as `toLineProtocol` renders it, with the write's
   * precision and default tags; a point without fields is left out. A database name, org,
   * header (name and value) or token longer than 64 KiB is refused with "InvalidArg" before any
   * request. A rejected write carries `status` and `body`; one that failed in transport (no
   * connection, a response cut short or not whole within the 300 s idle limit, its timeout)
   * has code "Cancelled", an empty message and a `cause`.
   */
  write(lines: Array<string | Point>, database: string, writeOptions?: WriteOptions | null, org?: string | null): Promise<void>;
  /** A batching writer to `database`: see `WriterOptions` for batching, retries and the bounded buffer. */
  writer(database: string, options?: WriterOptions | null): Writer;
  /**
   * Sends the query and waits (blocking this thread) until the server's response begins; throws
   * with the gRPC status name and message when the server refuses it. The results arrive
   * through the stream; a failure after the response began errors the stream after the chunks
   * that came before it (code "GenericFailure").
   */
  query(payload: QueryPayload, options?: QueryOptions | null): ReadableStream<ChunkOf<S>>;
}

/** Integers come back as numbers up to ±(2^53−1) and as BigInt beyond. */
export type Integer = number | bigint;

declare class PointBase {
  constructor(measurement: string);
  readonly tagNames: string[];
  getTag(name: string): string | null;
  setTag(name: string, value: string): void;
  removeTag(name: string): void;
  getFieldNames(): string[];
  hasFields(): boolean;
  getFieldType(name: string): PointFieldType | null;
  getFloatField(name: string): number | null;
  getIntField(name: string): Integer | null;
  getUintegerField(name: string): Integer | null;
  getStringField(name: string): string | null;
  getBooleanField(name: string): boolean | null;
  setFloatField(name: string, value: number): void;
  /** A number (fraction dropped) or a BigInt in the signed 64-bit range. */
  setIntField(name: string, value: number | bigint): void;
  /** A non-negative number (fraction dropped) or BigInt in the unsigned 64-bit range. */
  setUintegerField(name: string, value: number | bigint): void;
  setStringField(name: string, value: string): void;
  setBooleanField(name: string, value: boolean): void;
  /** Sets each property as a field: numbers as floats, strings, booleans; `undefined` skipped. */
  setFields(fields: Record<string, number | string | boolean | undefined>): void;
  /** Throws when there is no such field. */
  removeField(name: string): void;
}

export declare class PointValues extends PointBase {
  static fromMeasurement(measurement: string): PointValues;
  readonly measurement: string | null;
  /** Signed 64-bit; a BigInt beyond ±(2^53−1). */
  readonly timestamp: Integer | null;
  /** A finite number (fraction dropped) or a BigInt in the signed 64-bit range. */
  setTimestamp(timestamp: number | bigint): void;
  getField(name: string): number | bigint | string | boolean | null;
  setField(name: string, value: number | string | boolean, type?: PointFieldType | null): void;
}

export declare class Point extends PointBase {
  static fromMeasurement(measurement: string): Point;
  /** Setting the empty string is ignored. */
  get measurement(): string | null;
  set measurement(value: string);
  /** Signed 64-bit; accepts a finite number (fraction dropped) or a BigInt; reads a BigInt beyond ±(2^53−1). */
  get timestamp(): Integer | null;
  set timestamp(value: number | bigint);
  /**
   * One line of line protocol, or null when the point has no fields. Without a timestamp the
   * clock is used, in `precision` (nanoseconds when left out). Default tags the point does not
   * carry itself come before its own tags.
   */
  toLineProtocol(precision?: TimeUnitV2 | null, defaultTags?: Record<string, string | undefined> | null): string | null;
}

/** Exported for compatibility; it cannot be constructed. */
export declare class Value {
  private constructor();
}
