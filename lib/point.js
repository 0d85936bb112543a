'use strict';
// Point and PointValues: one data point each (measurement, string tags, typed fields, optional
// timestamp), kept in JavaScript, where building and rendering a point costs less than one
// native call per member would.

const args = require('./point-arguments');
const { precedes, renderLine } = require('./line-protocol');

const { Kind, KIND_KEYS, KIND_VALUES, coded, string, int64, uint64, timestamp, integerResult } = args;

// The entries of a point, in one flat array: its tags (name, value), then its fields (name,
// kind, value), each group in name order; `tagEnd` is where the fields begin. A point without
// any shares this empty array; every other array belongs to one point and is allocated at its
// exact size, since retained points are counted in bytes.
const NONE = Object.freeze([]);
const SMALL = 48;

// Index of `name` among the entries `stride` wide from `from` to `to`, or the bitwise
// complement of the index where it belongs.
function find(entries, from, to, stride, name) {
  if (from === to) return ~from;
  const last = to - stride;
  if (entries[last] === name) return last;
  if (precedes(entries[last], name)) return ~to;
  for (let i = from; i < last; i += stride) {
    const other = entries[i];
    if (other === name) return i;
    if (precedes(name, other)) return ~i;
  }
  return ~last;
}

function inserted(entries, at, stride, a, b, c) {
  const n = entries.length;
  if (n >= SMALL) {
    if (stride === 2) entries.splice(at, 0, a, b);
    else entries.splice(at, 0, a, b, c);
    return entries;
  }
  const out = new Array(n + stride);
  for (let i = 0; i < at; i++) out[i] = entries[i];
  out[at] = a;
  out[at + 1] = b;
  if (stride === 3) out[at + 2] = c;
  for (let i = at; i < n; i++) out[i + stride] = entries[i];
  return out;
}

function removed(entries, at, stride) {
  const n = entries.length;
  if (n === stride) return NONE;
  if (n >= SMALL) {
    entries.splice(at, stride);
    return entries;
  }
  const out = new Array(n - stride);
  for (let i = 0; i < at; i++) out[i] = entries[i];
  for (let i = at + stride; i < n; i++) out[i - stride] = entries[i];
  return out;
}

function names(entries, from, to, stride) {
  const out = new Array((to - from) / stride);
  for (let i = from, j = 0; i < to; i += stride, j++) out[j] = entries[i];
  return out;
}

const MISMATCH = [
  'Field exists but is not a float',
  'Field exists but is not an integer',
  'Field exists but is not an unsigned integer',
  'Field exists but is not a string',
  'Field exists but is not a boolean',
];
const PROVIDED = ['float', 'integer', 'unsigned integer', 'string', 'boolean'];

// A base whose constructor hands back the object it is given: a class extending it adds its
// private fields to an object that already exists (the `this` of a public constructor).
class Stamp {
  constructor(target) {
    return target;
  }
}

// The state and members of one class of points. Each call makes new private names, so an
// instance of one class is never taken for an instance of the other.
function pointClass(typeName) {
  return class PointState extends Stamp {
    #measurement;
    #timestamp;
    #entries;
    #tagEnd;

    constructor(target, measurement) {
      super(target);
      this.#measurement = measurement;
      this.#timestamp = undefined;
      this.#entries = NONE;
      this.#tagEnd = 0;
    }

    static owns(object) {
      return typeof object === 'object' && object !== null && #measurement in object;
    }

    #setField(name, kind, value) {
      const entries = this.#entries;
      const i = find(entries, this.#tagEnd, entries.length, 3, name);
      if (i >= 0) {
        entries[i + 1] = kind;
        entries[i + 2] = value;
      } else {
        this.#entries = inserted(entries, ~i, 3, name, kind, value);
      }
    }

    // Index of the named field, or -1.
    #field(name) {
      const entries = this.#entries;
      const i = find(entries, this.#tagEnd, entries.length, 3, name);
      return i >= 0 ? i : -1;
    }

    #tag(name) {
      return find(this.#entries, 0, this.#tagEnd, 2, name);
    }

    #typed(name, kind) {
      const i = this.#field(string(name));
      if (i < 0) return null;
      if (this.#entries[i + 1] !== kind) throw coded('GenericFailure', MISMATCH[kind]);
      return this.#entries[i + 2];
    }

    get measurement() {
      if (!PointState.owns(this)) throw args.unwrapFailure(typeName);
      return this.#measurement;
    }

    set measurement(value) {
      if (!PointState.owns(this)) throw args.unwrapFailure(typeName);
      value = string(value);
      if (value !== '') this.#measurement = value;
    }

    get timestamp() {
      if (!PointState.owns(this)) throw args.unwrapFailure(typeName);
      const value = this.#timestamp;
      return value === undefined ? null : integerResult(value);
    }

    set timestamp(value) {
      if (!PointState.owns(this)) throw args.unwrapFailure(typeName);
      this.#timestamp = timestamp(value);
    }

    setTimestamp(value) {
      if (!PointState.owns(this)) throw args.unwrapFailure(typeName);
      this.#timestamp = timestamp(value);
    }

    get tagNames() {
      if (!PointState.owns(this)) throw args.unwrapFailure(typeName);
      return names(this.#entries, 0, this.#tagEnd, 2);
    }

    getTag(name) {
      if (!PointState.owns(this)) throw args.unwrapFailure(typeName);
      const i = this.#tag(string(name));
      return i >= 0 ? this.#entries[i + 1] : null;
    }

    setTag(name, value) {
      if (!PointState.owns(this)) throw args.unwrapFailure(typeName);
      name = string(name);
      value = string(value);
      const i = this.#tag(name);
      if (i >= 0) {
        this.#entries[i + 1] = value;
      } else {
        this.#entries = inserted(this.#entries, ~i, 2, name, value);
        this.#tagEnd += 2;
      }
    }

    removeTag(name) {
      if (!PointState.owns(this)) throw args.unwrapFailure(typeName);
      const i = this.#tag(string(name));
      if (i >= 0) {
        this.#entries = removed(this.#entries, i, 2);
        this.#tagEnd -= 2;
      }
    }

    getFieldNames() {
      if (!PointState.owns(this)) throw args.unwrapFailure(typeName);
      return names(this.#entries, this.#tagEnd, this.#entries.length, 3);
    }

    hasFields() {
      if (!PointState.owns(this)) throw args.unwrapFailure(typeName);
      return this.#entries.length !== this.#tagEnd;
    }

    getFieldType(name) {
      if (!PointState.owns(this)) throw args.unwrapFailure(typeName);
      const i = this.#field(string(name));
      return i < 0 ? null : KIND_VALUES[this.#entries[i + 1]];
    }

    getField(name) {
      if (!PointState.owns(this)) throw args.unwrapFailure(typeName);
      const i = this.#field(string(name));
      if (i < 0) return null;
      const kind = this.#entries[i + 1];
      const value = this.#entries[i + 2];
      return kind === Kind.Integer || kind === Kind.UInteger ? integerResult(value) : value;
    }

    getFloatField(name) {
      if (!PointState.owns(this)) throw args.unwrapFailure(typeName);
      return this.#typed(name, Kind.Float);
    }

    getIntField(name) {
      if (!PointState.owns(this)) throw args.unwrapFailure(typeName);
      return integerResult(this.#typed(name, Kind.Integer));
    }

    getUintegerField(name) {
      if (!PointState.owns(this)) throw args.unwrapFailure(typeName);
      return integerResult(this.#typed(name, Kind.UInteger));
    }

    getStringField(name) {
      if (!PointState.owns(this)) throw args.unwrapFailure(typeName);
      return this.#typed(name, Kind.String);
    }

    getBooleanField(name) {
      if (!PointState.owns(this)) throw args.unwrapFailure(typeName);
      return this.#typed(name, Kind.Boolean);
    }

    setFloatField(name, value) {
      if (!PointState.owns(this)) throw args.unwrapFailure(typeName);
      name = string(name);
      this.#setField(name, Kind.Float, args.float(value));
    }

    setIntField(name, value) {
      if (!PointState.owns(this)) throw args.unwrapFailure(typeName);
      name = string(name);
      this.#setField(name, Kind.Integer, int64(value));
    }

    setUintegerField(name, value) {
      if (!PointState.owns(this)) throw args.unwrapFailure(typeName);
      name = string(name);
      this.#setField(name, Kind.UInteger, uint64(value));
    }

    setStringField(name, value) {
      if (!PointState.owns(this)) throw args.unwrapFailure(typeName);
      name = string(name);
      this.#setField(name, Kind.String, string(value));
    }

    setBooleanField(name, value) {
      if (!PointState.owns(this)) throw args.unwrapFailure(typeName);
      name = string(name);
      this.#setField(name, Kind.Boolean, args.boolean(value));
    }

    // The value's own kind, or the one asked for: a number asked to be an integer converts as
    // the typed setters convert it (NaN, the infinities and numbers out of range fail); one
    // that cannot be unsigned is a mismatch.
    setField(name, value, type) {
      if (!PointState.owns(this)) throw args.unwrapFailure(typeName);
      name = string(name);
      const own = args.classify(value);
      if (own === Kind.String) value = string(value);
      const asked = args.optionalFieldType(type);
      if (asked === -1 || asked === own) {
        this.#setField(name, own, value);
        return;
      }
      if (own === Kind.Float && asked === Kind.Integer) {
        this.#setField(name, Kind.Integer, int64(value));
        return;
      }
      if (own === Kind.Float && asked === Kind.UInteger) {
        const truncated = Math.trunc(value);
        if (truncated >= 0 && truncated < 2 ** 64) {
          this.#setField(name, Kind.UInteger, truncated + 0);
          return;
        }
      }
      throw coded('GenericFailure', `Type mismatch: provided ${PROVIDED[own]} value but expected type ${KIND_KEYS[asked]}`);
    }

    // Every value is classified before any field changes, so a failure leaves the point as it was.
    setFields(fields) {
      if (!PointState.owns(this)) throw args.unwrapFailure(typeName);
      const keys = args.mapKeys(fields);
      const staged = [];
      for (let i = 0; i < keys.length; i++) {
        const value = fields[keys[i]];
        if (value === undefined) continue;
        const kind = args.classify(value);
        staged.push(string(keys[i]), kind, kind === Kind.String ? string(value) : value);
      }
      for (let i = 0; i < staged.length; i += 3) this.#setField(staged[i], staged[i + 1], staged[i + 2]);
    }

    removeField(name) {
      if (!PointState.owns(this)) throw args.unwrapFailure(typeName);
      name = string(name);
      const i = this.#field(name);
      if (i < 0) throw coded('GenericFailure', `Field '${args.quoted(name)}' not found`);
      this.#entries = removed(this.#entries, i, 3);
    }

    toLineProtocol(precision, defaultTags) {
      if (!PointState.owns(this)) throw args.unwrapFailure(typeName);
      precision = args.optionalTimeUnit(precision);
      let defaults = null;
      if (defaultTags !== undefined && defaultTags !== null) {
        const keys = args.mapKeys(defaultTags);
        defaults = [];
        for (let i = 0; i < keys.length; i++) {
          const value = defaultTags[keys[i]];
          if (value !== undefined) defaults.push(string(keys[i]), string(value));
        }
      }
      return renderLine(this.#measurement, this.#entries, this.#tagEnd, this.#timestamp, precision, defaults);
    }
  };
}

// Members as the prototype carries them: enumerable, writable (methods) and configurable;
// accessors keep their setter only when named in `writable`.
function defineMembers(prototype, State, members, writable) {
  for (const name of members) {
    const descriptor = Object.getOwnPropertyDescriptor(State.prototype, name);
    descriptor.enumerable = true;
    if (descriptor.get && !writable.includes(name)) delete descriptor.set;
    Object.defineProperty(prototype, name, descriptor);
  }
}

const SHARED = [
  'getBooleanField', 'getFieldNames', 'getFieldType', 'getFloatField', 'getIntField', 'getStringField', 'getTag',
  'getUintegerField', 'hasFields', 'measurement', 'removeField', 'removeTag', 'setBooleanField', 'setFields',
  'setFloatField', 'setIntField', 'setStringField', 'setTag', 'setUintegerField', 'tagNames', 'timestamp',
];

const PointState = pointClass('Point');
const ValuesState = pointClass('PointValues');

// Plain functions rather than classes, so that a call without `new` can fail with a code.
function Point(measurement) {
  if (new.target === undefined) throw args.notConstructed('Point');
  new PointState(this, string(measurement));
}

function PointValues(measurement) {
  if (new.target === undefined) throw args.notConstructed('PointValues');
  new ValuesState(this, string(measurement));
}

defineMembers(Point.prototype, PointState, [...SHARED, 'toLineProtocol'], ['measurement', 'timestamp']);
defineMembers(PointValues.prototype, ValuesState, [...SHARED, 'getField', 'setField', 'setTimestamp'], []);

// Static, like the native classes' static members: neither writable, enumerable nor configurable.
Object.defineProperty(Point, 'fromMeasurement', {
  value: function fromMeasurement(measurement) {
    return new Point(measurement);
  },
});
Object.defineProperty(PointValues, 'fromMeasurement', {
  value: function fromMeasurement(measurement) {
    return new PointValues(measurement);
  },
});

// Whether a value is a Point of this module (a PointValues is not).
const isPoint = (value) => PointState.owns(value);

module.exports = { Point, PointValues, isPoint };
