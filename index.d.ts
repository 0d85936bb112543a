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
  /** The "precision" query parameter; "nanosecond" when left out. */
  precision?: Precision;
  /** Extra request headers; a header named like a default one ("content-type", "authorization") replaces it. */
  headers?: Record<string, string>;
  /** Required whenever options are given. The body is sent uncompressed either way. */
  gzip: boolean;
  /** true: "/api/v3/write_lp" with "db"; false or left out: "/api/v2/write" with "bucket". */
  noSync?: boolean;
  /** Accepted for compatibility; lines are sent exactly as given. */
  defaultTags?: Record<string, string>;
}

export interface FlightOptions {
  /**
   * Seconds between HTTP/2 keep-alive pings; 0 (or left out of a given object) turns them off.
   * An object that gives only `connectTimeout` keeps the defaults (5 s, 20 s).
   */
  keepAliveInterval?: number;
  /** Seconds to wait for a ping's acknowledgement; 0 when left out of a given object. */
  keepAliveTimeout?: number;
  /**
   * Milliseconds to wait for the query channel's connection, in `ZephyxDbClient.connect` and in
   * the constructor (20,000 when left out; at least 1): past it they fail with
   * "error connecting to <host>: no connection within <n> ms (connectTimeout)".
   */
  connectTimeout?: number;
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

/**
 * An Error raised by the engine: `code` names the failure kind ("InvalidArg", "GenericFailure",
 * "ClientClosed" for a call on a closed client or a stream it closed, ...).
 */
export interface ZephyxDbError extends Error {
  code: string;
  /** Rejected writes: the HTTP status the server answered. */
  status?: number;
  /** Rejected writes: the start of the server's response body (at most 64 KiB). */
  body?: string;
  /** Transport failures: what failed underneath. */
  cause?: ZephyxDbError;
}

/**
 * `S` is the serializer the client was built with; it decides the chunk type of `query`.
 *
 * A service builds clients with {@link ZephyxDbClient.connect} and queries with
 * {@link ZephyxDbClient.queryAsync}: neither waits on the JavaScript thread. The constructor and
 * `query` are their blocking forms.
 */
export declare class ZephyxDbClient<S extends Serializer = 'unsafe'> {
  /**
   * Connects the query channel to `host` off the JavaScript thread and resolves with a client
   * exactly like one the constructor builds. The arguments are read and checked at once: what
   * the constructor would throw for them, this rejects with (same `code`, same text). Rejects
   * with "error connecting..." when the server cannot be reached within
   * `flightOptions.connectTimeout` (20 s when left out).
   */
  static connect<S extends Serializer = 'unsafe'>(
    host: string,
    token?: string | null,
    serializer?: S | null,
    flightOptions?: FlightOptions | null,
  ): Promise<ZephyxDbClient<S>>;
  /**
   * Connects the query channel to `host` ("http://..." or "https://...") before returning, holding
   * the JavaScript thread meanwhile (see {@link ZephyxDbClient.connect}); throws
   * "error connecting..." when the server cannot be reached within
   * `flightOptions.connectTimeout`. The token is sent as "authorization: Token <token>" on writes
   * and "Bearer <token>" on queries.
   */
  constructor(host: string, token?: string | null, serializer?: S | null, flightOptions?: FlightOptions | null);
  /** Posts the lines (joined with "\n") to the server; resolves when it answered 200 or 204. */
  write(lines: string[], database: string, writeOptions?: WriteOptions | null, org?: string | null): Promise<void>;
  /**
   * Sends the query and waits (blocking this thread) until the server's response begins; throws
   * with the gRPC status name and message when the server refuses it. The results arrive
   * through the stream; a failure after the response began errors the stream after the chunks
   * that came before it (code "GenericFailure").
   */
  query(payload: QueryPayload, options?: QueryOptions | null): ReadableStream<ChunkOf<S>>;
  /**
   * Sends the query and resolves with its stream once the server's response has begun, without
   * waiting on the JavaScript thread: the same stream as `query` (serializers, rows, errors,
   * backpressure, cancellation). Rejects with what `query` would throw. `timeout` and `signal`
   * apply from the start: an abort before the response begins rejects with the signal's reason
   * and cancels the call.
   */
  queryAsync(payload: QueryPayload, options?: QueryOptions | null): Promise<ReadableStream<ChunkOf<S>>>;
  /**
   * Closes the client: from now on writes reject and queries fail with code "ClientClosed"
   * ("client closed"); open query streams error with that error and their calls are cancelled;
   * writes in flight settle; then the query channel and the HTTP connections are released and
   * the promise resolves. Calling it again is harmless. A client that is garbage-collected
   * without it is cleaned up too.
   */
  close(): Promise<void>;
  /** Calls `close()` (`await using client = await ZephyxDbClient.connect(...)`). */
  [Symbol.asyncDispose](): Promise<void>;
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
