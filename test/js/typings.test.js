'use strict';
// index.d.ts declares what the module has: the same exports, the same members of each class,
// and enumeration objects with the declared keys and values. (test/types/usage.ts, compiled
// by tsc under npm test, checks the typings against real usage.)
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const zx = require('../..');

const dts = fs.readFileSync(path.join(__dirname, '..', '..', 'index.d.ts'), 'utf8');

// Top-level `declare class Name ... { body }` blocks, with their extends clause.
function classes() {
  const out = new Map();
  const re = /^(?:export )?declare class (\w+)(?:<[^{]*?>)?(?: extends (\w+))? \{\n([\s\S]*?)^\}/gm;
  for (const m of dts.matchAll(re)) {
    const members = new Set();
    const statics = new Set();
    // Member lines: two spaces of indent, optional modifiers, then the name.
    for (const line of m[3].split('\n')) {
      const mm = /^ {2}(static )?(?:readonly )?(?:get |set )?(\w+)\??[(<:]/.exec(line);
      if (!mm || mm[2] === 'constructor') continue;
      (mm[1] ? statics : members).add(mm[2]);
    }
    out.set(m[1], { base: m[2], members, statics });
  }
  return out;
}

test('the declared exports are the module\'s exports', () => {
  const declared = [...dts.matchAll(/^export declare (?:const|class) (\w+)/gm)].map((m) => m[1]).sort();
  assert.deepEqual(declared, Object.keys(zx).sort());
});

test('each declared class has exactly the members of the module\'s class', () => {
  const all = classes();
  for (const [name, decl] of all) {
    if (!(name in zx)) continue; // an undeclared base such as PointBase
    // The error class declares the own properties of its instances (test/js/errors.test.js).
    if (name === 'ZephyxDbError') continue;
    const members = new Set(decl.members);
    const statics = new Set(decl.statics);
    for (let base = decl.base; base; base = all.get(base).base) {
      for (const m of all.get(base).members) members.add(m);
      for (const m of all.get(base).statics) statics.add(m);
    }
    const C = zx[name];
    const actual = Object.getOwnPropertyNames(C.prototype).filter((n) => n !== 'constructor').sort();
    const actualStatics = Object.getOwnPropertyNames(C).filter((n) => !['length', 'name', 'prototype', 'arguments', 'caller'].includes(n)).sort();
    assert.deepEqual([...members].sort(), actual, `${name} members`);
    assert.deepEqual([...statics].sort(), actualStatics, `${name} statics`);
  }
});

test('enumeration objects hold the declared keys and values', () => {
  for (const m of dts.matchAll(/^export declare const (\w+): Readonly<\{([^}]*)\}>/gm)) {
    const declared = Object.fromEntries([...m[2].matchAll(/(\w+): '([^']*)'/g)].map((e) => [e[1], e[2]]));
    assert.deepEqual({ ...zx[m[1]] }, declared, m[1]);
  }
});
