'use strict';
// Writes take their proxy from the environment as curl defines it; the Flight channel never
// uses a proxy. Checked through a real forward proxy process.
const test = require('node:test');
const assert = require('node:assert/strict');
const { ZephyxDbClient } = require('../..');
const { startServer, startProxy } = require('../fixtures/harness.js');

const VARS = ['http_proxy', 'HTTP_PROXY', 'https_proxy', 'HTTPS_PROXY', 'all_proxy', 'ALL_PROXY', 'no_proxy', 'NO_PROXY', 'grpc_proxy'];
let server;
let proxy;
test.before(async () => {
  for (const v of VARS) delete process.env[v];
  [server, proxy] = await Promise.all([startServer(), startProxy()]);
});
test.after(async () => {
  for (const v of VARS) delete process.env[v];
  await Promise.all([server.close(), proxy.close()]);
});

// Builds the client first (its Flight channel connects without the variables), then writes
// once with the variables set. A new client has a pool of its own, so the write opens a new
// connection and curl reads the variables for it.
async function writeWith(env) {
  const client = new ZephyxDbClient(server.host, 'tok');
  for (const v of VARS) delete process.env[v];
  Object.assign(process.env, env);
  try {
    await proxy.clearRecords();
    await server.clearRecords();
    await client.write(['m f=1'], 'db');
  } finally {
    for (const v of VARS) delete process.env[v];
  }
  return { viaProxy: await proxy.records(), atServer: (await server.records()).http };
}

test('the proxy variables route writes as curl defines them', async () => {
  const p = proxy.url;
  const cases = [
    ['http_proxy', { http_proxy: p }, true],
    ['upper-case HTTP_PROXY is ignored (httpoxy)', { HTTP_PROXY: p }, false],
    ['all_proxy', { all_proxy: p }, true],
    ['ALL_PROXY', { ALL_PROXY: p }, true],
    ['NO_PROXY names the host', { http_proxy: p, NO_PROXY: '127.0.0.1' }, false],
    ['no_proxy names the host', { http_proxy: p, no_proxy: '127.0.0.1' }, false],
    ['no_proxy *', { all_proxy: p, no_proxy: '*' }, false],
    ['no_proxy names another host', { http_proxy: p, no_proxy: 'example.com' }, true],
    ['https_proxy does not apply to http', { https_proxy: p, HTTPS_PROXY: p }, false],
  ];
  for (const [name, env, proxied] of cases) {
    const { viaProxy, atServer } = await writeWith(env);
    assert.equal(atServer.length, 1, name);
    assert.equal(viaProxy.length, proxied ? 1 : 0, name);
    if (proxied) {
      const [r] = viaProxy;
      assert.equal(r.method, 'POST', name);
      assert.equal(r.url, `${server.host}/api/v3/write_lp?db=db&precision=nanosecond`, name);
      assert.equal(r.headers.authorization, 'Token tok', name);
    }
  }
});

test('the Flight channel connects directly even when proxy variables are set', async () => {
  Object.assign(process.env, { http_proxy: proxy.url, https_proxy: proxy.url, all_proxy: proxy.url, grpc_proxy: proxy.url });
  try {
    await proxy.clearRecords();
    const before = (await server.records()).grpcConnections;
    const client = new ZephyxDbClient(server.host);
    assert.ok(client);
    assert.equal((await server.records()).grpcConnections, before + 1);
    assert.deepEqual(await proxy.records(), []);
  } finally {
    for (const v of VARS) delete process.env[v];
  }
});
