#!/usr/bin/env node
'use strict';
// Points per second built and rendered to line protocol, against plain JavaScript string
// building of the same line (no escaping of its own beyond what the sample needs).
//   node bench/points.js [points]
const { Point } = require('..');

const N = Number(process.argv[2] || 200000);

function nativePoint(i) {
  const p = new Point('cpu');
  p.setTag('host', `server${i % 100}`);
  p.setTag('region', 'eu-west');
  p.setFloatField('usage_user', i * 0.5);
  p.setFloatField('usage_system', 1.25);
  p.setIntField('processes', i);
  p.timestamp = 1700000000000000000 + i;
  return p.toLineProtocol();
}

function jsLine(i) {
  return `cpu,host=server${i % 100},region=eu-west processes=${i}i,usage_system=1.25,usage_user=${i * 0.5} ${1700000000000000000 + i}`;
}

function run(name, fn) {
  let bytes = 0;
  const start = process.hrtime.bigint();
  for (let i = 0; i < N; i++) bytes += fn(i).length;
  const seconds = Number(process.hrtime.bigint() - start) / 1e9;
  console.log(`${name.padEnd(22)} ${(N / seconds / 1e6).toFixed(3)} M points/s  ${((seconds / N) * 1e9).toFixed(0)} ns/point  (${bytes} bytes)`);
}

for (let round = 0; round < 2; round++) {
  run('Point + toLineProtocol', nativePoint);
  run('template string (JS)', jsLine);
}
