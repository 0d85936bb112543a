'use strict';
// The ceiling of bench/query-raw.js: the same response (1,000 batches of 8,192 rows by default)
// from the same native Flight server, read with no JavaScript at all by build/flight_probe
// (bench/flight-probe.cc), under fixed per-stream receive windows and gRPC's bandwidth-delay
// probing. Modes: `grpc` (the bytes left in gRPC's slices), `copy` (each message copied once,
// as the add-on copies a body into its Buffer's memory), `query` (the add-on's reading side
// and Raw serializer, taken by a C++ thread in place of JavaScript).
//
//   node bench/query-raw-ceiling.js [--batches N] [--runs N] [--columns bench6|bench24]
//                                   [--modes grpc,copy,query] [--windows 1048576,...,bdp]
const path = require('node:path');
const { execFileSync } = require('node:child_process');
const { startNativeFlightServer } = require('../test/fixtures/native-flight-server');

function args(argv) {
  const o = { batches: 1000, runs: 5, columns: 'bench6', modes: 'grpc,copy,query', windows: '' };
  for (let i = 0; i < argv.length; i += 2) o[argv[i].replace(/^--/, '')] = argv[i + 1];
  const mib = (n) => String(n * 1024 * 1024);
  if (!o.windows) o.windows = [mib(1), mib(2), mib(4), mib(8), mib(16), 'bdp'].join(',');
  return o;
}

async function main() {
  const o = args(process.argv.slice(2));
  const query = 'bench raw';
  const server = await startNativeFlightServer({
    [query]: { generate: { columns: o.columns, batches: 64, batchRows: 8192 }, repeat: Math.ceil(o.batches / 64), takeBatches: Number(o.batches) },
  });
  const probe = path.join(__dirname, '..', 'build', 'flight_probe');
  console.log(`${o.batches} batches of 8,192 rows (${o.columns}) from the native Flight server, read without JavaScript; ${o.runs} interleaved rounds: medians (ranges)`);
  try {
    for (const mode of o.modes.split(',')) {
      const out = execFileSync(probe, [`127.0.0.1:${server.port}`, query, String(o.runs), mode, ...o.windows.split(',')], { encoding: 'utf8' });
      process.stdout.write(out);
    }
  } finally {
    await server.close();
  }
}

main().catch((err) => {
  console.error(err);
  process.exit(1);
});
