'use strict';
// Runs inside a minimal Debian root against the installed package: renders a point, writes
// lines to the development server (running outside the root) and queries them back through
// each serializer. Prints one JSON document for the test to check; Raw's IPC streams go back
// as base64 for an independent Arrow reader there.
// With TLS_URL (a gRPC server over TLS with a certificate no built-in root trusts), the
// handshake runs through the add-on's own OpenSSL and refuses it.
//   node smoke.js URL DATABASE [TLS_URL]
const { ZephyxDbClient, Point, Serializer } = require('zephyxdb-client');
const pkg = require('zephyxdb-client/package.json');

const [url, database, tlsUrl] = process.argv.slice(2);
const json = (v) => JSON.parse(JSON.stringify(v, (k, x) => (typeof x === 'bigint' ? `${x}n` : x)));

(async () => {
  const point = new Point('smoke');
  point.setTag('host', 'debian');
  point.setIntField('n', 1);
  point.setFloatField('x', 0.5);
  point.timestamp = 1700000000000000000n;
  const line = point.toLineProtocol();
  const writer = new ZephyxDbClient(url);
  await writer.write([line, 'smoke,host=debian n=2i,x=1.5 1700000000000000001'], database);
  const query = { database, query: 'SELECT host, n, x, time FROM smoke ORDER BY n' };
  const results = {};
  for (const name of ['Unsafe', 'Library', 'Raw']) {
    const chunks = [];
    for await (const c of new ZephyxDbClient(url, undefined, Serializer[name]).query(query)) {
      chunks.push(name === 'Raw' ? Buffer.from(c).toString('base64') : json(c));
    }
    results[name] = chunks;
  }
  let tls = null;
  if (tlsUrl) {
    try {
      new ZephyxDbClient(tlsUrl); // eslint-disable-line no-new
      tls = { connected: true };
    } catch (err) {
      tls = { code: err.code, message: err.message };
    }
  }
  const glibc = process.report.getReport().header.glibcVersionRuntime;
  process.stdout.write(`${JSON.stringify({ version: pkg.version, glibc, line, results, tls })}\n`);
})().catch((err) => {
  console.error(`smoke failed: ${err && err.code ? `${err.code}: ` : ''}${err && err.stack}`);
  process.exit(1);
});
