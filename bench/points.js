#!/usr/bin/env node
'use strict';
// Points built and rendered to line protocol, and points retained, side by side in one run:
// this package's Point, a lean JavaScript Point class, and a plain JavaScript builder function
// (the same line from a plain object). Each point has 2 tags, a float, an integer and a string
// field and a timestamp. Times are medians of interleaved rounds; memory is measured in a child
// process per contender (1e6 points kept in an array, after a full collection).
//   node bench/points.js [points per round] [rounds]
const { execFileSync } = require('node:child_process');

const MODULE = process.env.ZX_BENCH_MODULE || '..';
const N = Number(process.argv[2] || 100000);
const ROUNDS = Number(process.argv[3] || 9);
const RETAINED = 1e6;

// ---- the lean JavaScript class: what a careful user would write in a few lines ----

const escapeKey = (s) => (/[,= \\]/.test(s) ? s.replace(/[,= \\]/g, '\\$&') : s);
const escapeMeasurement = (s) => (/[, \\]/.test(s) ? s.replace(/[, \\]/g, '\\$&') : s);
const escapeString = (s) => (/["\\]/.test(s) ? s.replace(/["\\]/g, '\\$&') : s);

class LeanPoint {
  constructor(measurement) {
    this.measurement = measurement;
    this.tags = {};
    this.fields = {};
    this.time = undefined;
  }

  setTag(name, value) {
    this.tags[name] = value;
  }

  setFloatField(name, value) {
    this.fields[name] = { type: 'float', value };
  }

  setIntField(name, value) {
    this.fields[name] = { type: 'integer', value: Math.trunc(value) };
  }

  setStringField(name, value) {
    this.fields[name] = { type: 'string', value };
  }

  set timestamp(value) {
    this.time = value;
  }

  toLineProtocol() {
    const fieldNames = Object.keys(this.fields).sort();
    if (fieldNames.length === 0) return null;
    let line = escapeMeasurement(this.measurement);
    for (const name of Object.keys(this.tags).sort()) line += `,${escapeKey(name)}=${escapeKey(this.tags[name])}`;
    let sep = ' ';
    for (const name of fieldNames) {
      const { type, value } = this.fields[name];
      const text = type === 'float' ? String(value) : type === 'integer' ? `${value}i` : `"${escapeString(value)}"`;
      line += `${sep}${escapeKey(name)}=${text}`;
      sep = ',';
    }
    return `${line} ${this.time}`;
  }
}

// ---- the plain builder function over a plain object ----

function buildLine(point) {
  let line = escapeMeasurement(point.measurement);
  const tags = point.tags;
  for (const name of Object.keys(tags).sort()) line += `,${escapeKey(name)}=${escapeKey(tags[name])}`;
  let sep = ' ';
  const { floats, integers, strings } = point;
  for (const name in floats) {
    line += `${sep}${escapeKey(name)}=${floats[name]}`;
    sep = ',';
  }
  for (const name in integers) {
    line += `${sep}${escapeKey(name)}=${integers[name]}i`;
    sep = ',';
  }
  for (const name in strings) {
    line += `${sep}${escapeKey(name)}="${escapeString(strings[name])}"`;
    sep = ',';
  }
  return `${line} ${point.timestamp}`;
}

// ---- the contenders, each building (and, when timed, rendering) point i ----

function contenders() {
  const { Point } = require(MODULE);
  // Each contender spells out the same calls itself: one shared function would see two classes
  // and slow both through V8's polymorphic call sites.
  return {
    'zephyxdb-client Point': (i) => {
      const p = new Point('cpu');
      p.setTag('host', `server${i % 100}`);
      p.setTag('region', 'eu-west');
      p.setFloatField('usage', i * 0.5);
      p.setIntField('processes', i);
      p.setStringField('state', 'running');
      p.timestamp = 1700000000000000000 + i;
      return p;
    },
    'lean JS class': (i) => {
      const p = new LeanPoint('cpu');
      p.setTag('host', `server${i % 100}`);
      p.setTag('region', 'eu-west');
      p.setFloatField('usage', i * 0.5);
      p.setIntField('processes', i);
      p.setStringField('state', 'running');
      p.timestamp = 1700000000000000000 + i;
      return p;
    },
    'plain builder function': (i) => ({
      measurement: 'cpu',
      tags: { host: `server${i % 100}`, region: 'eu-west' },
      floats: { usage: i * 0.5 },
      integers: { processes: i },
      strings: { state: 'running' },
      timestamp: 1700000000000000000 + i,
    }),
  };
}

const render = {
  'zephyxdb-client Point': (p) => p.toLineProtocol(),
  'lean JS class': (p) => p.toLineProtocol(),
  'plain builder function': buildLine,
};

function timeRound(build, toLine) {
  let bytes = 0;
  const start = process.hrtime.bigint();
  for (let i = 0; i < N; i++) bytes += toLine(build(i)).length;
  const ns = Number(process.hrtime.bigint() - start) / N;
  if (bytes === 0) throw new Error('nothing rendered');
  return ns;
}

function retainedBytes(name) {
  // Runs in a child process started with --expose-gc.
  const build = contenders()[name];
  const kept = new Array(RETAINED);
  for (let i = 0; i < 1000; i++) build(i);
  global.gc();
  global.gc();
  const before = process.memoryUsage();
  for (let i = 0; i < RETAINED; i++) kept[i] = build(i);
  global.gc();
  global.gc();
  const after = process.memoryUsage();
  const heap = after.heapUsed + after.external - before.heapUsed - before.external;
  const rss = after.rss - before.rss;
  process.stdout.write(JSON.stringify({ heap: heap / RETAINED, rss: rss / RETAINED, kept: kept.length }));
}

function median(values) {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[sorted.length >> 1];
}

function main() {
  if (process.argv[2] === '--retained') return retainedBytes(process.argv[3]);
  const all = contenders();
  const names = Object.keys(all);
  const times = Object.fromEntries(names.map((n) => [n, []]));
  for (let round = 0; round < ROUNDS; round++) {
    for (const name of names) times[name].push(timeRound(all[name], render[name]));
  }
  const memory = {};
  for (const name of names) {
    const out = execFileSync(process.execPath, ['--expose-gc', __filename, '--retained', name], { encoding: 'utf8' });
    memory[name] = JSON.parse(out);
  }
  const ours = names[0];
  const ns = Object.fromEntries(names.map((n) => [n, median(times[n])]));
  console.log(`Node ${process.version}: build + render a point (2 tags, float/int/string fields, timestamp), ` +
    `median of ${ROUNDS} interleaved rounds of ${N}; ${RETAINED} retained points`);
  console.log('');
  console.log('| contender | time per point | its time / ours | memory per retained point (heap+external / RSS) |');
  console.log('|---|---|---|---|');
  for (const name of names) {
    const m = memory[name];
    console.log(`| ${name} | ${(ns[name] / 1000).toFixed(2)} µs | ${(ns[name] / ns[ours]).toFixed(2)}× | ` +
      `${m.heap.toFixed(0)} B / ${m.rss.toFixed(0)} B |`);
  }
  console.log('');
  const lean = 'lean JS class';
  const plain = 'plain builder function';
  console.log(`speed ratio (their time / ours): ${(ns[lean] / ns[ours]).toFixed(2)}× the lean class (goal ≥ 1.2), ` +
    `${(ns[plain] / ns[ours]).toFixed(2)}× the builder function (stretch ≥ 0.6)`);
  const mem = (n) => Math.max(memory[n].heap, memory[n].rss);
  console.log(`memory ratio (ours / theirs): ${(mem(ours) / mem(lean)).toFixed(2)}× the lean class (goal ≤ 1.0), ` +
    `${(mem(ours) / mem(plain)).toFixed(2)}× the plain object`);
}

main();
