'use strict';
// Argument conversions of the point classes. Each takes the common values itself and hands
// every other value to the add-on's `PointSupport.convert`, which converts it by the module's
// own rules or throws the module's own error for it (message, code, captured exceptions). So
// what is accepted here must be accepted, with the same result, by the native conversion.

const MAX_SAFE = Number.MAX_SAFE_INTEGER;
const TWO_TO_63 = 2 ** 63;
const TWO_TO_64 = 2 ** 64;

// Numbering shared with src/bindings/point_support.cc.
const Conversion = Object.freeze({
  String: 0, Boolean: 1, Float: 2, Int64: 3, UInt64: 4, Timestamp: 5, FieldType: 6, TimeUnit: 7, Object: 8,
});

// Field kinds in PointFieldType order.
const Kind = Object.freeze({ Float: 0, Integer: 1, UInteger: 2, String: 3, Boolean: 4 });
const KIND_KEYS = ['Float', 'Integer', 'UInteger', 'String', 'Boolean'];
const KIND_VALUES = ['float', 'integer', 'uinteger', 'string', 'boolean'];

let support = null;

function init(pointSupport) {
  support = pointSupport;
}

const { coded } = require('./errors');

// Text goes out as UTF-8, where a lone surrogate becomes U+FFFD: the text is kept in that form,
// so names compare, read back and render as the native layer would have them.
const isWellFormed = String.prototype.isWellFormed;
const LONE_SURROGATE = /[\uD800-\uDFFF]/;

function string(value) {
  if (typeof value === 'string') {
    if (isWellFormed !== undefined ? value.isWellFormed() : !LONE_SURROGATE.test(value)) return value;
  }
  return support.convert(Conversion.String, value);
}

function boolean(value) {
  return typeof value === 'boolean' ? value : support.convert(Conversion.Boolean, value);
}

function float(value) {
  return typeof value === 'number' ? value : support.convert(Conversion.Float, value);
}

// 64-bit integers are kept as numbers (exact integers, -0 as 0; beyond ±(2^53−1) as given,
// rendered exactly) or, when given as BigInt beyond ±(2^53−1), as BigInt.
function bigintValue(value) {
  return value >= -MAX_SAFE && value <= MAX_SAFE ? Number(value) : value;
}

function int64(value) {
  if (typeof value === 'number') {
    const truncated = Math.trunc(value);
    if (truncated >= -TWO_TO_63 && truncated < TWO_TO_63) return truncated + 0;
  } else if (typeof value === 'bigint' && BigInt.asIntN(64, value) === value) {
    return bigintValue(value);
  }
  return support.convert(Conversion.Int64, value);
}

function uint64(value) {
  if (typeof value === 'number') {
    const truncated = Math.trunc(value);
    if (truncated >= 0 && truncated < TWO_TO_64) return truncated + 0;
  } else if (typeof value === 'bigint' && BigInt.asUintN(64, value) === value) {
    return bigintValue(value);
  }
  return support.convert(Conversion.UInt64, value);
}

function timestamp(value) {
  if (typeof value === 'number') {
    const truncated = Math.trunc(value);
    if (truncated >= -TWO_TO_63 && truncated < TWO_TO_63) return truncated + 0;
  } else if (typeof value === 'bigint' && BigInt.asIntN(64, value) === value) {
    return bigintValue(value);
  }
  return support.convert(Conversion.Timestamp, value);
}

// An integer as JavaScript reads it back: a number up to ±(2^53−1), a BigInt beyond.
function integerResult(value) {
  return typeof value === 'number' && (value > MAX_SAFE || value < -MAX_SAFE) ? BigInt(value) : value;
}

// Optional PointFieldType: its kind number, or -1 when absent.
function optionalFieldType(value) {
  if (value === undefined || value === null) return -1;
  switch (value) {
    case 'float': return Kind.Float;
    case 'integer': return Kind.Integer;
    case 'uinteger': return Kind.UInteger;
    case 'string': return Kind.String;
    case 'boolean': return Kind.Boolean;
  }
  return support.convert(Conversion.FieldType, value);
}

// Optional TimeUnitV2: the value itself (a valid one), or undefined when absent.
function optionalTimeUnit(value) {
  if (value === undefined || value === null) return undefined;
  if (value === 's' || value === 'ms' || value === 'us' || value === 'ns') return value;
  support.convert(Conversion.TimeUnit, value);
  return value;
}

// Objects read as maps: their own enumerable string keys, as Object.keys lists them (inherited
// properties play no part). Anything but an object fails with "ObjectExpected".
function mapKeys(value) {
  if ((typeof value !== 'object' || value === null) && typeof value !== 'function') {
    support.convert(Conversion.Object, value);
  }
  return Object.keys(value);
}

// A value given to setField/setFields without a type: its kind from its JavaScript type.
function classify(value) {
  switch (typeof value) {
    case 'boolean': return Kind.Boolean;
    case 'number': return Kind.Float;
    case 'string': return Kind.String;
  }
  throw coded('InvalidArg', 'Value is non of these types `boolean`, `64-bit float`, `unsigned 64-bit integer`, ' +
    '`signed 64-bit integer`, `string`, ');
}

// A caller's text quoted in a message: at most 1024 bytes of UTF-8, cut at a character and
// marked with "..." when longer, as the native layer quotes texts.
const MAX_QUOTED = 1024;

function quoted(text) {
  if (text.length * 3 <= MAX_QUOTED) return text;
  let bytes = 0;
  for (let i = 0; i < text.length; i++) {
    const c = text.charCodeAt(i);
    const size = c < 0x80 ? 1 : c < 0x800 ? 2 : c >= 0xd800 && c < 0xdc00 ? 4 : 3;
    if (bytes + size > MAX_QUOTED) return `${text.slice(0, i)}...`;
    bytes += size;
    if (size === 4) i++;
  }
  return text;
}

function unwrapFailure(typeName) {
  return coded('InvalidArg', `Failed to unwrap exclusive reference of \`${typeName}\` type from napi value`);
}

function notConstructed(className) {
  return coded('InvalidArg', `Class constructor ${className} cannot be invoked without 'new'`);
}

function clock(precision) {
  return support.clock(precision);
}

module.exports = {
  Kind, KIND_KEYS, KIND_VALUES, init, coded, string, boolean, float, int64, uint64, timestamp, integerResult,
  optionalFieldType, optionalTimeUnit, mapKeys, classify, quoted, unwrapFailure, notConstructed, clock,
};
