// An ES module consumer: named imports and the default export (module.exports) of the package.
import zx, { ZephyxDbClient, ZephyxDbError, Serializer } from 'zephyxdb-client';

const client = new zx.ZephyxDbClient('http://127.0.0.1:8181', null, Serializer.Raw);
const same: typeof ZephyxDbClient = zx.ZephyxDbClient;
for await (const ipc of client.query({ database: 'db', query: 'SELECT 1' })) {
  const bytes: number = ipc.byteLength;
  void bytes;
}
const err: unknown = new Error('x');
if (err instanceof ZephyxDbError) {
  const code: string = err.code;
  void code;
}
void same;
