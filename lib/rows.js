'use strict';
// Row builders for the row serializers' result streams.
//
// Column names come from the server, so they are data, never code: a builder's source text
// holds only column positions and value kinds, and the names reach it as arguments of the
// function that makes it. Rows are made by a constructor of the builder's own whose prototype
// is Object.prototype, each property assigned with a computed key (`this[k0] = v0`): V8 makes
// those stores, whose keys are constants of the builder, plain field stores on a map of the
// constructor's (its objects are fast-mode, of one hidden class, whatever the column count),
// where an object literal with computed keys defines each property through a slower generic
// path. An assignment, unlike a definition, meets what Object.prototype holds: so the
// constructor is used only while none of the names is found there (`__proto__`, `constructor`,
// `toString`, a setter added later, ...), checked on every call; otherwise rows are object
// literals with computed keys, which make every name an own enumerable data property whatever
// the prototype holds. Either way the prototype stays Object.prototype.
//
// The native writer hands a builder the columns of one batch as pairs (a, b) by kind: the
// letters and what each reads are defined in src/rows/column_kinds.h (the tests check that this
// file knows exactly those):
//   N  null in every row                  C  the constant b in every row
//   I  a[i] (typed array)                 A  a[i] (an array of values)
//   P  a[i - b]: a holds the values of the rows being built, from row b on (the add-on
//      replaces both between runs)
//   f  a[i], NaN standing for null        V  a[i] where b[i] is 1, else null
//   B  a[i] is 0, 1 or 2 (null)           D  b[a[i]] (codes into a table of strings)
//   S  text slice a[2i]..a[2i+1] of the string b; a[2i] = 2^32 - 1 for null (b holds the text of
//      the rows being built, which the add-on replaces between runs)
const KINDS = 'NCIAPfVBDS';

const BOOLEANS = [false, true, null];

function valueExpression(kind, j) {
  switch (kind) {
    case 'N': return 'null';
    case 'C': return `b${j}`;
    case 'I': case 'A': return `a${j}[i]`;
    case 'P': return `a${j}[i - b${j}]`;
    case 'f': return `(a${j}[i] === a${j}[i] ? a${j}[i] : null)`;
    case 'V': return `(b${j}[i] === 1 ? a${j}[i] : null)`;
    case 'B': return `BOOLEANS[a${j}[i]]`;
    case 'D': return `b${j}[a${j}[i]]`;
    case 'S': return `(a${j}[2 * i] === 4294967295 ? null : b${j}.slice(a${j}[2 * i], a${j}[2 * i + 1]))`;
    default: throw new Error(`unknown column kind ${JSON.stringify(kind)}`);
  }
}

// (cols, begin, end, out, next) => next: stores the rows begin..end-1 of a batch into out.
function compileBuilder(names, kinds) {
  const keys = names.map((_, j) => `k${j}`);
  let head = '';
  const values = [];
  for (let j = 0; j < kinds.length; j++) {
    head += `const a${j} = cols[${2 * j}], b${j} = cols[${2 * j + 1}];\n`;
    values.push(valueExpression(kinds[j], j));
  }
  const loop = (make) => `${head}for (let i = begin; i < end; i++) out[next++] = ${make};\nreturn next;\n`;
  const props = values.map((v, j) => `[k${j}]: ${v}`);
  const literal = new Function('BOOLEANS', ...keys, `return function buildRows(cols, begin, end, out, next) {\n${loop(`{${props.join(', ')}}`)}};`)(
    BOOLEANS,
    ...names,
  );
  const params = values.map((_, j) => `v${j}`);
  const body =
    `function Row(${params.join(', ')}) {\n${params.map((v, j) => `this[k${j}] = ${v};`).join('\n')}\n}\n` +
    'Row.prototype = Object.prototype;\n' +
    'return function buildRows(cols, begin, end, out, next) {\n' +
    'for (let j = 0; j < NAMES.length; j++) if (NAMES[j] in Object.prototype) return literal(cols, begin, end, out, next);\n' +
    `${loop(`new Row(${values.join(', ')})`)}};`;
  return new Function('BOOLEANS', 'NAMES', 'literal', ...keys, body)(BOOLEANS, names, literal, ...names);
}

// The property-key form of a name. Names made by native code are plain strings; a computed key
// that is not yet an internalized string sends every property definition down V8's slow path.
function propertyKey(name) {
  return Object.keys({ [name]: 0 })[0];
}

// Builders are shared by every stream of this thread whose batches have the same property
// names, column kinds and element types (the typed arrays' types, `types` below): a builder
// made anew runs many rows in V8's slower tiers before it is optimized, so a query's rows are
// built by code the queries of the same shape before it have made fast; the element types in
// the key keep a builder's reads of typed arrays of one type each. At most MAX_SHARED_BUILDERS
// are kept; the oldest goes first.
const MAX_SHARED_BUILDERS = 256;
const sharedBuilders = new Map();

// For one schema's property names (in property order): (kinds, types) => builder, each
// compiled once.
function rowBuilders(names) {
  names = names.map(propertyKey);
  const id = JSON.stringify(names);
  return function builderFor(kinds, types = '') {
    const key = `${kinds}/${types}/${id}`;
    let builder = sharedBuilders.get(key);
    if (builder === undefined) {
      builder = compileBuilder(names, kinds);
      if (sharedBuilders.size >= MAX_SHARED_BUILDERS) sharedBuilders.delete(sharedBuilders.keys().next().value);
      sharedBuilders.set(key, builder);
    }
    return builder;
  };
}

// Object makers for nested struct values: (...values) => object, one per list of names.
const objectMakers = new Map();
function objectMaker(names) {
  const id = JSON.stringify(names);
  let maker = objectMakers.get(id);
  if (maker === undefined) {
    names = names.map(propertyKey);
    const keys = names.map((_, j) => `k${j}`);
    const values = names.map((_, j) => `v${j}`);
    const props = names.map((_, j) => `[k${j}]: v${j}`);
    maker = new Function(...keys, `return function (${values.join(', ')}) { return {${props.join(', ')}}; };`)(...names);
    if (objectMakers.size < 1024) objectMakers.set(id, maker);
  }
  return maker;
}

// Arrays made from native code in one call rather than one Node-API call per element.
function collect(...values) {
  return values;
}
function extend(array, ...values) {
  for (let i = 0; i < values.length; i++) array.push(values[i]);
}

module.exports = { rowBuilders, objectMaker, collect, extend, KINDS, MAX_SHARED_BUILDERS };
