// Real usage of the typings, compiled with `tsc --noEmit -p test/types` (npm test): every export,
// option object and return type. Lines marked @ts-expect-error must stay errors.
import {
  ZephyxDbClient, Point, PointValues, Value, ZephyxDbError,
  Serializer, PointFieldType, QueryType, TimeUnitV2, TimeUnitV3,
} from 'zephyxdb-client';
import type {
  WriteOptions, FlightOptions, QueryPayload, QueryOptions, QueryRow, QueryChunk, ChunkOf, QueryStream, QueryBatchesOptions,
  ZephyxDbErrorOptions, Precision, Integer,
} from 'zephyxdb-client';

type Equal<A, B> = (<T>() => T extends A ? 1 : 2) extends (<T>() => T extends B ? 1 : 2) ? true : false;
function assertType<T extends true>(): T | void {}

// Enumerations: frozen objects and their string unions.
const raw: 'raw' = Serializer.Raw;
const unsafe: Serializer = Serializer.Unsafe;
const kind: PointFieldType = PointFieldType.UInteger;
const qt: QueryType = QueryType.FlightSql;
const v2: TimeUnitV2 = TimeUnitV2.Millisecond;
const v3: TimeUnitV3 = TimeUnitV3.Second;
// @ts-expect-error values are case-sensitive strings
const wrong: Serializer = 'Raw';
// @ts-expect-error the enumeration objects are read-only
Serializer.Raw = 'raw';

async function clients(): Promise<void> {
  const flight: FlightOptions = { keepAliveInterval: 5, keepAliveTimeout: 20 };
  const client = new ZephyxDbClient('http://127.0.0.1:8181');
  const withToken = new ZephyxDbClient('https://db.example:443', 'token', null, flight);
  const library = new ZephyxDbClient('http://127.0.0.1:8181', undefined, Serializer.Library);
  const rawClient = new ZephyxDbClient('http://127.0.0.1:8181', null, 'raw', {});
  const any = new ZephyxDbClient('http://127.0.0.1:8181', null, unsafe);
  // @ts-expect-error not a serializer
  new ZephyxDbClient('http://127.0.0.1:8181', null, 'arrow');

  // Writes: every option.
  const p1: Precision = { type: 'V2', field0: v2 };
  const p2: Precision = { type: 'V3', field0: v3 };
  const options: WriteOptions = { gzip: false, precision: p1, noSync: true, headers: { 'x-trace': '1' }, defaultTags: { dc: 'a' } };
  const done: Promise<void> = client.write(['m v=1'], 'db');
  await done;
  await withToken.write([], 'db', options, 'org');
  await client.write(['m v=1'], 'db', { gzip: true, precision: p2 }, null);
  await client.write(['m v=1'], 'db', null);
  const point = new Point('m');
  const batching = client.writer('db', { batchSize: 500, onError: (err, lines) => void [err.code, lines.length] });
  await batching.write('m v=1', point, ['m v=2']);
  await batching.close();
  const secure = new ZephyxDbClient('https://db.example', 't', null, { tlsCa: '-----BEGIN CERTIFICATE-----' });
  await client.write(['m v=1', point], 'db', {
    gzip: true, gzipThreshold: 4096, defaultTags: { dc: 'a' }, timeout: 5000, signal: AbortSignal.timeout(5000),
  });
  // @ts-expect-error gzip is required whenever options are given
  await client.write(['m v=1'], 'db', { noSync: true });
  // @ts-expect-error V2 precision takes a short unit
  await client.write(['m v=1'], 'db', { gzip: false, precision: { type: 'V2', field0: 'second' } });
  // @ts-expect-error lines are strings
  await client.write([1], 'db');

  // Queries: the chunk type follows the client's serializer.
  const payload: QueryPayload = { database: 'db', query: 'SELECT * FROM m WHERE host = $host', type: qt, params: { host: 'a' } };
  const queryOptions: QueryOptions = { timeout: 5000, signal: new AbortController().signal };
  const rows: QueryStream<QueryRow> = client.query(payload);
  const libraryRows = library.query({ database: 'db', query: 'SELECT 1' }, queryOptions);
  const buffers = rawClient.query(payload, null);
  const either = any.query(payload, {});
  assertType<Equal<typeof libraryRows, QueryStream<QueryRow>>>();
  assertType<Equal<typeof buffers, QueryStream<Buffer>>>();
  assertType<Equal<typeof either, QueryStream<QueryRow | Buffer>>>();
  assertType<Equal<ChunkOf<Serializer>, QueryChunk>>();
  // A row type of the caller's own: an interface (no index signature) is accepted.
  interface Cpu {
    host: string;
    usage: number;
  }
  const cpuRows = client.query<Cpu>(payload);
  assertType<Equal<typeof cpuRows, QueryStream<Cpu>>>();
  for await (const row of cpuRows) {
    const usage: number = row.usage;
    // @ts-expect-error not a column of the row type
    void row.load;
    void usage;
  }
  // Raw clients give Buffers whatever the row type.
  assertType<Equal<ReturnType<typeof rawClient.query<Cpu>>, QueryStream<Buffer>>>();
  // The stream is a ReadableStream and async-iterable, under the DOM library's typings too.
  const asStream: ReadableStream<Cpu> = cpuRows;
  const asIterable: AsyncIterable<Buffer> = buffers;
  void [asStream, asIterable];
  // @ts-expect-error rows are objects
  client.query<number>(payload);
  for await (const row of rows) {
    const value: unknown = row['host'];
    void value;
  }
  for await (const buffer of buffers) {
    const bytes: number = buffer.byteLength;
    void bytes;
  }
  // Arrays of chunks, typed like the stream's chunks.
  for await (const batch of cpuRows.batches()) {
    const first: Cpu | undefined = batch[0];
    void first;
  }
  for await (const batch of buffers.batches({ preventCancel: true })) {
    const bytes: number = batch.reduce((n, b) => n + b.byteLength, 0);
    void bytes;
  }
  const batchOptions: QueryBatchesOptions = { preventCancel: false };
  assertType<Equal<ReturnType<typeof rows.batches>, AsyncIterableIterator<QueryRow[]>>>();
  void rows.batches(batchOptions);
  void rows.batches(null);
  // @ts-expect-error preventCancel is a boolean
  void rows.batches({ preventCancel: 1 });
  // The forms that do not wait on the JavaScript thread.
  const connected = await ZephyxDbClient.connect('http://127.0.0.1:8181', null, Serializer.Raw, { connectTimeout: 5000 });
  assertType<Equal<typeof connected, ZephyxDbClient<'raw'>>>();
  const asyncBuffers = await connected.queryAsync(payload, { signal: AbortSignal.timeout(1000) });
  assertType<Equal<typeof asyncBuffers, QueryStream<Buffer>>>();
  const asyncRows = await (await ZephyxDbClient.connect('http://127.0.0.1:8181')).queryAsync(payload);
  assertType<Equal<typeof asyncRows, QueryStream<QueryRow>>>();
  const closed: Promise<void> = connected.close();
  await connected[Symbol.asyncDispose]();
  void closed;

  const reader = libraryRows.getReader();
  const first = await reader.read();
  if (!first.done) {
    const r: QueryRow = first.value;
    void r;
  }
  await reader.cancel();
  // @ts-expect-error the payload needs a query text
  client.query({ database: 'db' });
  // @ts-expect-error params are strings
  client.query({ database: 'db', query: 'q', params: { n: 1 } });
  // @ts-expect-error the query type uses the client's own names
  client.query({ database: 'db', query: 'q', type: 'zephyxQl' });

  // Errors: one class, tested with instanceof.
  try {
    await client.write(['m v=1'], 'db');
  } catch (e) {
    if (e instanceof ZephyxDbError) {
      const code: string = e.code;
      const status: number | undefined = e.status;
      const body: string | undefined = e.body;
      const cause: ZephyxDbError | undefined = e.cause;
      const error: Error = e;
      void [code, status, body, cause, error];
    }
  }
  const errorOptions: ZephyxDbErrorOptions = { code: 'GenericFailure', status: 400, body: 'bad', cause: new ZephyxDbError('x') };
  const made = new ZephyxDbError('Unknown', errorOptions);
  const name: string = made.name;
  void [new ZephyxDbError(), new ZephyxDbError('m', null), name];
  // @ts-expect-error status is a number
  new ZephyxDbError('m', { status: '400' });
  void [raw, kind, wrong];
}

function points(): void {
  const p = new Point('cpu');
  const q = Point.fromMeasurement('cpu');
  p.measurement = 'cpu2';
  const m: string | null = p.measurement;
  p.timestamp = 1700000000n;
  p.timestamp = 1700000000;
  const ts: Integer | null = p.timestamp;
  p.setTag('host', 'a');
  const tag: string | null = p.getTag('host');
  const names: string[] = p.tagNames;
  p.removeTag('host');
  p.setFloatField('f', 1.5);
  p.setIntField('i', 1n);
  p.setUintegerField('u', 2);
  p.setStringField('s', 'x');
  p.setBooleanField('b', true);
  p.setFields({ a: 1, b: 'two', c: false, d: undefined });
  const f: number | null = p.getFloatField('f');
  const i: Integer | null = p.getIntField('i');
  const u: Integer | null = p.getUintegerField('u');
  const s: string | null = p.getStringField('s');
  const b: boolean | null = p.getBooleanField('b');
  const fieldNames: string[] = p.getFieldNames();
  const has: boolean = p.hasFields();
  const type: PointFieldType | null = p.getFieldType('f');
  p.removeField('f');
  const line: string | null = p.toLineProtocol();
  const line2: string | null = q.toLineProtocol('ms', { dc: 'a', skip: undefined });
  // @ts-expect-error toLineProtocol takes a short unit
  p.toLineProtocol('millisecond');
  // @ts-expect-error setFields takes numbers, strings and booleans
  p.setFields({ a: 1n });

  const pv = new PointValues('cpu');
  const pv2 = PointValues.fromMeasurement('cpu');
  pv.setTimestamp(5n);
  const pvTs: Integer | null = pv.timestamp;
  const pvM: string | null = pv.measurement;
  pv.setField('n', 3, PointFieldType.Integer);
  pv.setField('s', 'x');
  const value: number | bigint | string | boolean | null = pv.getField('n');
  // @ts-expect-error PointValues renders no line protocol
  pv.toLineProtocol();
  // @ts-expect-error its measurement is read-only
  pv2.measurement = 'x';
  // @ts-expect-error Value cannot be constructed
  new Value();
  void [m, ts, tag, names, f, i, u, s, b, fieldNames, has, type, line, line2, pvTs, pvM, value];
}

void clients;
void points;
