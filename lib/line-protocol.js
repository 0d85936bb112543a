'use strict';
// One point as one line of line protocol: the order of names, the escaping of each element,
// the text of each field kind.

const { Kind, coded, clock } = require('./point-arguments');

const MAX_SAFE = Number.MAX_SAFE_INTEGER;

// Whether name `a` sorts before name `b` in UTF-8 byte order (code point order). UTF-16 code
// units compare the same way except where, at the first difference, one side is a surrogate
// (a code point from U+10000 up) and the other a unit from U+E000 up: "\uFF5E" sorts before
// "\u{1F600}" in UTF-8 but after it in UTF-16.
function precedes(a, b) {
  const n = a.length < b.length ? a.length : b.length;
  for (let i = 0; i < n; i++) {
    let x = a.charCodeAt(i);
    let y = b.charCodeAt(i);
    if (x !== y) {
      if (x >= 0xd800 && y >= 0xd800) {
        x = x >= 0xe000 ? x - 0x800 : x + 0x2000;
        y = y >= 0xe000 ? y - 0x800 : y + 0x2000;
      }
      return x < y;
    }
  }
  return a.length < b.length;
}

// Shortest text that reads back as the same double, laid out positionally (never an
// exponent). Number's own conversion gives the shortest digits (the closest of them on ties),
// but costs more than the rest of a line: values with a few decimals take a cheaper way first.
const POW10 = [1, 1e1, 1e2, 1e3, 1e4, 1e5, 1e6, 1e7, 1e8, 1e9, 1e10, 1e11, 1e12, 1e13, 1e14, 1e15];
const TWO_TO_52 = 2 ** 52;

function floatText(value) {
  if (value === 0) return 1 / value > 0 ? '0' : '-0';
  if (value - value !== 0) return value > 0 ? 'inf' : value < 0 ? '-inf' : 'NaN';
  const magnitude = value < 0 ? -value : value;
  if (magnitude < TWO_TO_52) {
    if (Number.isInteger(magnitude)) return '' + value;
    // The fewest decimals d for which some integer m gives m / 10^d === value. While
    // |m| < 2^52 the doubles around value are more than 10^-d apart, so that m is the only
    // candidate with d decimals and its digits are the shortest, as Number would write them.
    for (let d = 1; d < POW10.length; d++) {
      const scaled = magnitude * POW10[d];
      if (scaled >= TWO_TO_52) break;
      const m = Math.round(scaled);
      if (m / POW10[d] === magnitude) return decimalText(value < 0, '' + m, d);
    }
  }
  const text = '' + value;
  const e = text.indexOf('e');
  if (e === -1) return text;
  // "d.ddde+21", "-de-7": the digits, then as many zeros as the exponent asks for.
  const negative = value < 0;
  const digits = (negative ? text.slice(1, e) : text.slice(0, e)).replace('.', '');
  const exponent = +text.slice(e + 1);
  const sign = negative ? '-' : '';
  if (exponent < 0) return `${sign}0.${'0'.repeat(-exponent - 1)}${digits}`;
  return sign + digits + '0'.repeat(exponent - (digits.length - 1));
}

// The integer digits `digits` divided by 10^decimals, as positional text.
function decimalText(negative, digits, decimals) {
  const point = digits.length - decimals;
  const text = point > 0
    ? `${digits.slice(0, point)}.${digits.slice(point)}`
    : `0.${'0'.repeat(-point)}${digits}`;
  return negative ? `-${text}` : text;
}

// Integers kept as numbers beyond ±(2^53−1) are exact integers, whose shortest form would round
// them: they are written as quotient and remainder by 10^9. The division only estimates the
// quotient; the remainder is then taken exactly (the quotient split in two so that each product
// with 10^9 fits 53 bits) and the estimate set right.
function integerText(value) {
  if (typeof value !== 'number' || (value <= MAX_SAFE && value >= -MAX_SAFE)) return '' + value;
  const magnitude = value < 0 ? -value : value;
  let high = Math.floor(magnitude / 1e9);
  const upper = Math.floor(high / 65536);
  let low = magnitude - upper * 65536e9 - (high - upper * 65536) * 1e9;
  if (low < 0) {
    high -= 1;
    low += 1e9;
  } else if (low >= 1e9) {
    high += 1;
    low -= 1e9;
  }
  const text = low >= 1e8 ? `${high}${low}` : `${high}${('' + low).padStart(9, '0')}`;
  return value < 0 ? `-${text}` : text;
}

const MEASUREMENT_ESCAPED = /[, \\]/g;
const KEY_ESCAPED = /[,= \\]/g;
const STRING_ESCAPED = /["\\]/g;
const LINE_BREAK = /[\n\r]/;

// A line break would end the line and start another (the grammar has no escape for it), and a
// line beginning with '#' is a comment the server skips: such elements are refused.
function shown(text) {
  return JSON.stringify(text.length > 64 ? `${text.slice(0, 64)}…` : text);
}

function lineBreak(element) {
  return coded('InvalidArg', `${element} contains a line break (CR or LF), which line protocol cannot carry`);
}

// Whether `text` holds a character that `special` (indexed by code unit) marks. A loop costs
// less than a regular expression on the short texts of a line.
function hasSpecial(text, special) {
  for (let i = 0; i < text.length; i++) {
    const c = text.charCodeAt(i);
    if (c < 128 && special[c] !== 0) return true;
  }
  return false;
}

function marks(characters) {
  const table = new Uint8Array(128);
  for (const c of characters) table[c.charCodeAt(0)] = 1;
  return table;
}

const MEASUREMENT_MARKS = marks(', \\\n\r');
const KEY_MARKS = marks(',= \\\n\r');
const STRING_MARKS = marks('"\\');

function measurementText(text) {
  if (text.charCodeAt(0) === 35) {
    throw coded('InvalidArg', `Measurement ${shown(text)} begins with '#', which makes the line a comment`);
  }
  if (!hasSpecial(text, MEASUREMENT_MARKS)) return text;
  if (LINE_BREAK.test(text)) throw lineBreak(`Measurement ${shown(text)}`);
  return text.replace(MEASUREMENT_ESCAPED, '\\$&');
}

// The elements a key text can be, as errors name them.
const Element = Object.freeze({ TagName: 0, TagValue: 1, DefaultTagName: 2, DefaultTagValue: 3, FieldName: 4 });
const ELEMENT_NAMES = ['Tag name', 'Value of tag', 'Default tag name', 'Value of default tag', 'Field name'];

// A tag name, tag value or field name; `element` says which and `name` whose, for the error.
function keyText(text, element, name) {
  if (!hasSpecial(text, KEY_MARKS)) return text;
  if (LINE_BREAK.test(text)) throw lineBreak(`${ELEMENT_NAMES[element]} ${shown(name)}`);
  return text.replace(KEY_ESCAPED, '\\$&');
}

// A field's value, after the '=' that precedes it.
function valueText(kind, value) {
  switch (kind) {
    case Kind.Float: return floatText(value);
    case Kind.Integer: return integerText(value) + 'i';
    case Kind.UInteger: return integerText(value) + 'u';
    case Kind.String: return hasSpecial(value, STRING_MARKS) ? `"${value.replace(STRING_ESCAPED, '\\$&')}"` : `"${value}"`;
  }
  return value ? 'true' : 'false';
}

// The text before a value, for the names points use again and again: ",name=" for a tag, and
// " name=" or ",name=" for the first or a later field. Kept for names of up to
// MAX_KEPT_NAME code units, up to MAX_KEPT names each, and forgotten all at once when full
// (names made per point must not grow them without bound).
const MAX_KEPT = 4096;
const MAX_KEPT_NAME = 128;
const tagPrefixes = new Map();
const firstFieldPrefixes = new Map();
const nextFieldPrefixes = new Map();

function prefix(kept, name, element, lead) {
  let text = kept.get(name);
  if (text === undefined) {
    text = lead + keyText(name, element, name) + '=';
    if (name.length <= MAX_KEPT_NAME) {
      if (kept.size >= MAX_KEPT) kept.clear();
      kept.set(name, text);
    }
  }
  return text;
}

function hasTag(entries, tagEnd, name) {
  for (let i = 0; i < tagEnd; i += 2) if (entries[i] === name) return true;
  return false;
}

// `entries` holds the tags as name, value pairs up to `tagEnd` and then the fields as name,
// kind, value triples, each group in name order; `defaults` name, value pairs in the caller's
// order (or null); `timestamp` undefined or an integer; `precision` a TimeUnitV2 value or
// undefined. Null when there are no fields. The texts naming an element for an error are made
// only when one fails: this runs once per point written.
function renderLine(measurement, entries, tagEnd, timestamp, precision, defaults) {
  const end = entries.length;
  if (end === tagEnd) return null;
  let line = measurementText(measurement);
  if (defaults !== null) {
    for (let i = 0; i < defaults.length; i += 2) {
      const name = defaults[i];
      if (name !== '' && !hasTag(entries, tagEnd, name)) {
        line += ',' + keyText(name, Element.DefaultTagName, name) + '=' +
          keyText(defaults[i + 1], Element.DefaultTagValue, name);
      }
    }
  }
  for (let i = 0; i < tagEnd; i += 2) {
    const name = entries[i];
    if (name !== '') line += prefix(tagPrefixes, name, Element.TagName, ',') + keyText(entries[i + 1], Element.TagValue, name);
  }
  line += prefix(firstFieldPrefixes, entries[tagEnd], Element.FieldName, ' ') + valueText(entries[tagEnd + 1], entries[tagEnd + 2]);
  for (let i = tagEnd + 3; i < end; i += 3) {
    line += prefix(nextFieldPrefixes, entries[i], Element.FieldName, ',') + valueText(entries[i + 1], entries[i + 2]);
  }
  return line + ' ' + (timestamp === undefined ? clock(precision) : integerText(timestamp));
}

module.exports = { precedes, floatText, integerText, renderLine };
