'use strict';
// TLS for private servers: a CA made here (openssl) signs the server's certificate and a
// client certificate; queries (gRPC) and writes (HTTPS) reach the server through the same
// settings: tlsCa, NODE_EXTRA_CA_CERTS, and tlsCert/tlsKey where the server asks for one.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { execFileSync, execFile } = require('node:child_process');
const { ZephyxDbClient } = require('../..');
const { startTlsServer } = require('../fixtures/harness.js');

const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'zx-tls-'));
const file = (name) => path.join(dir, name);
const openssl = (...args) => execFileSync('openssl', args, { stdio: 'ignore' });
const ec = ['-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:prime256v1', '-nodes'];

// A CA, and certificates it signs for the server and for a client.
function makeCertificates() {
  openssl('req', '-x509', ...ec, '-keyout', file('ca.key'), '-out', file('ca.pem'), '-days', '2', '-subj', '/CN=Private test CA',
    '-addext', 'basicConstraints=critical,CA:TRUE', '-addext', 'keyUsage=critical,keyCertSign,cRLSign');
  const sign = (name, cn, ext) => {
    fs.writeFileSync(file(`${name}.ext`), ext);
    openssl('req', ...ec, '-keyout', file(`${name}.key`), '-out', file(`${name}.csr`), '-subj', `/CN=${cn}`);
    openssl('x509', '-req', '-in', file(`${name}.csr`), '-CA', file('ca.pem'), '-CAkey', file('ca.key'), '-CAcreateserial',
      '-out', file(`${name}.pem`), '-days', '2', '-extfile', file(`${name}.ext`));
  };
  sign('server', 'localhost', 'subjectAltName=DNS:localhost,IP:127.0.0.1\nextendedKeyUsage=serverAuth\n');
  sign('client', 'writer', 'extendedKeyUsage=clientAuth\n');
  const read = (name) => fs.readFileSync(file(name), 'utf8');
  return { ca: read('ca.pem'), serverKey: read('server.key'), serverCert: read('server.pem'), clientKey: read('client.key'), clientCert: read('client.pem') };
}

const pem = makeCertificates();
let server;
let mutual;
test.before(async () => {
  server = await startTlsServer({ key: pem.serverKey, cert: pem.serverCert });
  mutual = await startTlsServer({ key: pem.serverKey, cert: pem.serverCert, clientCa: pem.ca });
});
test.after(async () => {
  await Promise.all([server.close(), mutual.close()]);
  fs.rmSync(dir, { recursive: true, force: true });
});

async function queryAndWrite(client) {
  const rows = [];
  for await (const row of client.query({ database: 'db', query: 'select 1' })) rows.push(row);
  assert.deepEqual(rows, []);
  await client.write(['m f=1'], 'db');
}

const connecting = (err) => err.code === 'GenericFailure' && err.message.startsWith('error connecting');

test('a private CA given as tlsCa is trusted by queries and writes alike; without it the server is refused', async () => {
  const host = `https://127.0.0.1:${server.port}`;
  assert.throws(() => new ZephyxDbClient(host, 't'), connecting);
  const client = new ZephyxDbClient(host, 't', null, { tlsCa: pem.ca });
  await queryAndWrite(client);
  // By name as well as by address.
  await queryAndWrite(new ZephyxDbClient(`https://localhost:${server.port}`, 't', null, { tlsCa: pem.ca }));
  const { connections, writes } = await server.records();
  assert.ok(connections.some((c) => c.alpn === 'h2'));
  assert.ok(connections.some((c) => c.alpn === 'http/1.1'));
  assert.equal(writes.length, 2);
  assert.equal(writes[0].authorization, 'Token t');
  // Later writes over TLS keep to that connection: what TLS leaves on an idle connection
  // (session tickets) does not make it look unclean.
  const opened = () => server.records().then((r) => r.connections.filter((c) => c.alpn === 'http/1.1').length);
  const before = await opened();
  for (let i = 0; i < 5; i++) await client.write(['m f=1'], 'db');
  assert.equal(await opened(), before, 'no new connection for 5 writes');
});

test('NODE_EXTRA_CA_CERTS is trusted as Node trusts it, for both protocols', async () => {
  const script = `
    const { ZephyxDbClient } = require(${JSON.stringify(path.resolve(__dirname, '../..'))});
    (async () => {
      const client = new ZephyxDbClient('https://127.0.0.1:${server.port}', 'env');
      for await (const row of client.query({ database: 'db', query: 'select 1' })) throw new Error('a row');
      await client.write(['m f=1'], 'db');
      console.log('reached');
    })().catch((err) => { console.error(err.message); process.exit(1); });`;
  const run = (env) =>
    new Promise((resolve) => {
      execFile(process.execPath, ['-e', script], { env: { ...process.env, ...env } }, (err, stdout, stderr) =>
        resolve({ ok: !err, stdout, stderr }));
    });
  const trusted = await run({ NODE_EXTRA_CA_CERTS: file('ca.pem') });
  assert.equal(trusted.stdout.trim(), 'reached', trusted.stderr);
  const { writes } = await server.records();
  assert.ok(writes.some((w) => w.authorization === 'Token env'));
  const untrusted = await run({ NODE_EXTRA_CA_CERTS: '' });
  assert.equal(untrusted.ok, false);
  assert.match(untrusted.stderr, /error connecting/);
});

test('mutual TLS: the client certificate is presented on both protocols', async () => {
  const host = `https://127.0.0.1:${mutual.port}`;
  assert.throws(() => new ZephyxDbClient(host, 't', null, { tlsCa: pem.ca }), connecting);
  const client = new ZephyxDbClient(host, 't', null, { tlsCa: pem.ca, tlsCert: pem.clientCert, tlsKey: pem.clientKey });
  await queryAndWrite(client);
  const { connections, writes } = await mutual.records();
  const presented = connections.filter((c) => c.clientCertificate === 'writer').map((c) => c.alpn);
  assert.ok(presented.includes('h2'), JSON.stringify(connections));
  assert.ok(presented.includes('http/1.1'), JSON.stringify(connections));
  assert.equal(writes.length, 1);
});

test('TLS options that cannot be used throw InvalidArg before connecting', () => {
  const host = `https://127.0.0.1:${server.port}`;
  const cases = [
    [{ tlsCa: 'not a certificate' }, /tlsCa/],
    [{ tlsCert: pem.clientCert }, /go together/],
    [{ tlsKey: pem.clientKey }, /go together/],
    [{ tlsCert: 'x', tlsKey: pem.clientKey }, /tlsCert/],
    [{ tlsCert: pem.clientCert, tlsKey: pem.clientCert }, /tlsKey/],
    [{ tlsCa: 42 }, /./],
  ];
  for (const [options, message] of cases) {
    assert.throws(() => new ZephyxDbClient(host, 't', null, options), (err) => {
      assert.match(err.code, /InvalidArg|StringExpected/, JSON.stringify(options));
      assert.match(err.message, message);
      return true;
    });
  }
});
