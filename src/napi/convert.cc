/*
 * Converts JavaScript values into native ones and back, reporting each failure as a returned error
 * instead of throwing. The scalar conversions read through a typed Node-API getter and then check
 * ranges themselves, while enums are read as strings and matched against their known texts. Option
 * objects are assembled field by field through a small reader that separates absent fields from
 * bad ones and names the place of a failure. A failed conversion is worded in one shared function,
 * which first looks for an exception that script code left pending. The outgoing conversions at
 * the end wrap the matching Node-API create calls.
 */
#include "napi/convert.h"

#include <cmath>

#include "enums.h"
#include "safe_integer.h"

namespace zx::js {

namespace {

// Both limits are powers of two and so exact as doubles. The largest 64-bit integers are not:
// 9223372036854775807 would round up to 2^63. The range checks therefore compare with `<` against
// these values, not with `<=` against the integer maximum.
constexpr double kTwoTo63 = 9223372036854775808.0;
constexpr double kTwoTo64 = 18446744073709551616.0;

// Reads the value as a string first, so a number or null fails as a wrong type, while an unknown
// string fails with the text that was given.
template <class E>
Result<E> enum_from_js(napi_env env, napi_value value) {
  auto text = string_value(env, value);
  if (!text.ok()) {
    ModuleError inner = std::move(text).error();
    // A captured failure is passed on as it is, here and in annotate; extra wording is added only
    // to failures whose reason was composed natively.
    if (inner.captured) return inner;
    std::string reason = std::string("Failed to convert napi value into enum `") + EnumInfo<E>::name + "`. " +
                         status_name(inner.status) + ", " + inner.reason;
    return ModuleError(inner.status, std::move(reason));
  }
  if (auto variant = enum_from_text<E>(text.value())) return *variant;
  return invalid_arg("value `" + quoted_text(text.value()) + "` does not match any variant of enum `" +
                     EnumInfo<E>::name + "`");
}

// Reads the fields of one option object in order, adding " on {Object}.{field}" to failures.
class ObjectReader {
 public:
  // Keeps the name's pointer without copying the text, so it must outlive the reader; the callers
  // below pass literals. The object is not examined until the first read, since a constructor has
  // no result in which to return a failure.
  ObjectReader(napi_env env, napi_value object, const char* object_name)
      : env_(env), object_(object), object_name_(object_name) {}

  // The field's value, or nothing when it is `undefined` (or missing).
  Result<std::optional<napi_value>> raw(const char* field) {
    // Done once, on the first field read. Only null and undefined are refused here; other values
    // go on to the property read.
    if (!checked_) {
      // Properties of null cannot be read at all: say so with a code instead of letting the
      // engine throw a bare TypeError.
      ZX_ASSIGN(napi_valuetype type, type_of(env_, object_));
      if (type == napi_null || type == napi_undefined) {
        return conversion_failure(env_, object_, napi_object_expected, object_name_);
      }
      checked_ = true;
    }
    napi_value key, value;
    napi_status status = napi_create_string_utf8(env_, field, NAPI_AUTO_LENGTH, &key);
    // The read may run a getter or a proxy trap, so a failure can come with a script exception,
    // which take_exception_or is given the chance to pick up.
    if (status == napi_ok) status = napi_get_property(env_, object_, key, &value);
    if (status != napi_ok) {
      return take_exception_or(
          env_, napi_failure(status, std::string("Failed to read property `") + field + "`" + suffix(field)));
    }
    napi_valuetype type;
    status = napi_typeof(env_, value, &type);
    if (status != napi_ok) return napi_failure(status, "Failed to get the type of property" + suffix(field));
    // Only undefined counts as absent. A field set to null is returned as a value and goes on to
    // the conversion, so `noSync: null` fails instead of meaning "not given".
    if (type == napi_undefined) return std::optional<napi_value>();
    return std::optional<napi_value>(value);
  }

  template <class T>
  Result<std::optional<T>> optional(const char* field) {
    // The result has two layers: an error means that the field was unreadable or of the wrong
    // kind, an empty optional means that it was absent.
    ZX_ASSIGN(std::optional<napi_value> value, raw(field));
    if (!value) return std::optional<T>();
    auto converted = From<T>::convert(env_, *value);
    if (!converted.ok()) return annotate(std::move(converted).error(), field);
    return std::optional<T>(std::move(converted).value());
  }

  // Built on optional, so a wrong value is reported as a conversion failure and only an absent
  // field as missing.
  template <class T>
  Result<T> required(const char* field) {
    ZX_ASSIGN(std::optional<T> value, optional<T>(field));
    if (!value) return missing(field);
    return std::move(*value);
  }

  // Static and free of the object's name, so that a caller using raw directly can report an absent
  // field in the same words.
  static ModuleError missing(const char* field) { return invalid_arg(std::string("Missing field `") + field + "`"); }

  ModuleError annotate(ModuleError error, const char* field) const {
    // Nested objects stack their suffixes, innermost first: write options with `precision: {type:
    // 5}` produce a reason ending in " on Precision.type on WriteOptions.precision".
    if (!error.captured) error.reason += suffix(field);
    return error;
  }

 private:
  std::string suffix(const char* field) const { return std::string(" on ") + object_name_ + "." + field; }

  napi_env env_;
  napi_value object_;
  const char* object_name_;
  bool checked_ = false;
};

}  // namespace

const char* kind_name(napi_valuetype type) {
  switch (type) {
    case napi_undefined: return "Undefined";
    case napi_null: return "Null";
    case napi_boolean: return "Boolean";
    case napi_number: return "Number";
    case napi_string: return "String";
    case napi_symbol: return "Symbol";
    case napi_object: return "Object";
    case napi_function: return "Function";
    case napi_external: return "External";
    case napi_bigint: return "BigInt";
  }
  // Reached only for a type that the switch does not list.
  return "Unknown";
}

Result<napi_valuetype> type_of(napi_env env, napi_value value) {
  napi_valuetype type;
  napi_status status = napi_typeof(env, value, &type);
  if (status != napi_ok) return napi_failure(status, "Failed to get the type of a value");
  return type;
}

ModuleError conversion_failure(napi_env env, napi_value value, napi_status status, const char* native_type) {
  // A failed Node-API call may itself have left an exception (a throwing getter, for example).
  ModuleError failure = napi_failure(status, "");
  bool pending = false;
  if (napi_is_exception_pending(env, &pending) == napi_ok && pending) return take_exception_or(env, failure);
  // The value is described only after the pending check, since Node-API calls that can run script
  // fail while an exception is pending.
  failure.reason = "Failed to convert JavaScript value `" + describe(env, value) + "` into native type `" +
                   native_type + "`";
  return failure;
}

Result<std::string> string_value(napi_env env, napi_value value) {
  // Most strings fit a small buffer and are read with one call. The copy stops only at the end
  // of the string or when the next character does not fit the room left (one byte goes to the
  // terminating NUL): a copy that leaves room for a whole character (up to 4 UTF-8 bytes)
  // cannot have been cut.
  constexpr size_t kMaxCharBytes = 4;
  char small[256];
  size_t length = 0;
  napi_status status = napi_get_value_string_utf8(env, value, small, sizeof small, &length);
  if (status != napi_ok) return conversion_failure(env, value, status, "String");
  // With 256 bytes, up to 255 hold text, so lengths up to 250 are returned at once. A cut copy has
  // at least 252 bytes, because the character that did not fit leaves at most 3 free. Passing the
  // length keeps embedded NULs.
  if (length + kMaxCharBytes < sizeof small - 1) return std::string(small, length);
  // A null buffer asks for the length alone, in UTF-8 bytes without the terminating NUL.
  status = napi_get_value_string_utf8(env, value, nullptr, 0, &length);
  if (status != napi_ok) return conversion_failure(env, value, status, "String");
  std::string text;
  text.resize(length);
  // The size includes the terminator, which lands on the string's own closing NUL. Passing
  // `length` alone would cost the text its last character.
  status = napi_get_value_string_utf8(env, value, text.data(), length + 1, &length);
  if (status != napi_ok) return conversion_failure(env, value, status, "String");
  return text;
}

namespace {

// A primitive read by one Node-API getter; its failure is the conversion failure.
template <class T>
Result<T> primitive(napi_env env, napi_value value, napi_status (*get)(napi_env, napi_value, T*),
                    const char* native_type) {
  T result;
  // The getters do not coerce: the string "42" is refused as a number, and 1 is refused as a
  // boolean. `result` is read only after success.
  napi_status status = get(env, value, &result);
  if (status != napi_ok) return conversion_failure(env, value, status, native_type);
  return result;
}

}  // namespace

Result<bool> From<bool>::convert(napi_env env, napi_value value) {
  return primitive<bool>(env, value, napi_get_value_bool, "bool");
}

// NaN and the infinities pass through, so a caller that needs a finite or non-negative number has
// to check for it, as the timeout check in WriteOptions does.
Result<double> From<double>::convert(napi_env env, napi_value value) {
  return primitive<double>(env, value, napi_get_value_double, "f64");
}

Result<uint32_t> From<uint32_t>::convert(napi_env env, napi_value value) {
  // Not napi_get_value_uint32: it wraps modulo 2^32 (-1 would become 4294967295, 2^32 become 0).
  ZX_ASSIGN(double number, primitive<double>(env, value, napi_get_value_double, "u32"));
  double truncated = std::trunc(number);
  // The fraction is dropped before the check: 4294967295.9 gives 4294967295 and -0.5 gives 0,
  // while -1 and 4294967296 fail. NaN fails both comparisons, so the cast sees only values that
  // fit.
  if (truncated >= 0 && truncated <= 4294967295.0) return static_cast<uint32_t>(truncated);
  std::string text = describe(env, value);
  return invalid_arg("Value `" + text + "` is outside the unsigned 32-bit integer range");
}

Result<Int64Arg> From<Int64Arg>::convert(napi_env env, napi_value value) {
  ZX_ASSIGN(napi_valuetype type, type_of(env, value));
  if (type == napi_bigint) {
    int64_t result;
    bool lossless = false;
    napi_status status = napi_get_value_bigint_int64(env, value, &result, &lossless);
    if (status != napi_ok) return conversion_failure(env, value, status, "i64");
    // For a BigInt that does not fit, the call still succeeds and stores the wrapped low 64 bits:
    // 2^63 would arrive as -2^63. Only this flag tells the two apart.
    if (!lossless) {
      std::string text = describe(env, value);
      return invalid_arg("Value `" + text + "` is outside the signed 64-bit integer range");
    }
    return Int64Arg{result};
  }
  // A number must name a signed 64-bit integer once its fraction is dropped: NaN, the
  // infinities and numbers beyond the range fail instead of becoming 0 or saturating.
  ZX_ASSIGN(double number, primitive<double>(env, value, napi_get_value_double, "i64"));
  double truncated = std::trunc(number);
  // The lower bound is inclusive because -2^63 is itself a valid value. The check has to come
  // before the cast, which is undefined for a double outside the target range.
  if (truncated >= -kTwoTo63 && truncated < kTwoTo63) return Int64Arg{static_cast<int64_t>(truncated)};
  std::string text = describe(env, value);
  return invalid_arg("Value `" + text + "` is outside the signed 64-bit integer range");
}

Result<UInt64Arg> From<UInt64Arg>::convert(napi_env env, napi_value value) {
  ZX_ASSIGN(napi_valuetype type, type_of(env, value));
  if (type == napi_bigint) {
    uint64_t result;
    bool lossless = false;
    napi_status status = napi_get_value_bigint_uint64(env, value, &result, &lossless);
    if (status != napi_ok) return conversion_failure(env, value, status, "u64");
    // A negative BigInt is not lossless either, so -1n is refused instead of becoming 2^64 - 1.
    // Lossy values fall through to the range message shared with numbers.
    if (lossless) return UInt64Arg{result};
  } else {
    ZX_ASSIGN(double number, primitive<double>(env, value, napi_get_value_double, "u64"));
    double truncated = std::trunc(number);
    // Fractions between -1 and 0 truncate to zero and are accepted; -1 and below fail, as do NaN
    // and 2^64.
    if (truncated >= 0 && truncated < kTwoTo64) return UInt64Arg{static_cast<uint64_t>(truncated)};
  }
  std::string text = describe(env, value);
  return invalid_arg("Value `" + text + "` is outside the unsigned 64-bit integer range");
}

// Unlike the 64-bit conversions above, every value that is not accepted, whether of another type,
// not finite or out of range, ends in the one message at the bottom.
Result<TimestampArg> From<TimestampArg>::convert(napi_env env, napi_value value) {
  ZX_ASSIGN(napi_valuetype type, type_of(env, value));
  if (type == napi_bigint) {
    int64_t result;
    bool lossless = false;
    // A failed call and a lossy result are treated alike: both leave the branch without returning.
    if (napi_get_value_bigint_int64(env, value, &result, &lossless) == napi_ok && lossless) {
      return TimestampArg{result};
    }
  } else if (type == napi_number) {
    double number = 0;
    napi_get_value_double(env, value, &number);
    // Drops the fraction toward zero, so 1.9 becomes 1 and -1.9 becomes -1.
    double truncated = std::trunc(number);
    if (truncated >= -kTwoTo63 && truncated < kTwoTo63) return TimestampArg{static_cast<int64_t>(truncated)};
  }
  std::string text = describe(env, value);
  return invalid_arg("Timestamp must be a finite number or a BigInt within the signed 64-bit range, got `" + text +
                     "`");
}

// `length` is written only once the value is known to be an array, so callers must not use it
// after a failure.
Status check_array(napi_env env, napi_value value, uint32_t* length) {
  bool is_array = false;
  napi_status status = napi_is_array(env, value, &is_array);
  if (status != napi_ok) return napi_failure(status, "Failed to check given napi value is array");
  if (!is_array) return invalid_arg("Given napi value is not an array");
  status = napi_get_array_length(env, value, length);
  if (status != napi_ok) return napi_failure(status, "Failed to get Array length");
  return {};
}

// The enum conversions differ only in their type; the accepted texts are those that enum_from_text
// knows for it.
Result<SerializerKind> From<SerializerKind>::convert(napi_env env, napi_value value) {
  return enum_from_js<SerializerKind>(env, value);
}
Result<PointFieldType> From<PointFieldType>::convert(napi_env env, napi_value value) {
  return enum_from_js<PointFieldType>(env, value);
}
Result<QueryType> From<QueryType>::convert(napi_env env, napi_value value) {
  return enum_from_js<QueryType>(env, value);
}
Result<TimeUnitV2> From<TimeUnitV2>::convert(napi_env env, napi_value value) {
  return enum_from_js<TimeUnitV2>(env, value);
}
Result<TimeUnitV3> From<TimeUnitV3>::convert(napi_env env, napi_value value) {
  return enum_from_js<TimeUnitV3>(env, value);
}

// Reads a tagged object: `type` picks the variant, and the variant decides which enum `field0` is
// read as. That is why `type` has to be read first.
Result<Precision> From<Precision>::convert(napi_env env, napi_value value) {
  ObjectReader reader(env, value, "Precision");
  ZX_ASSIGN(std::string kind, reader.required<std::string>("type"));
  Precision precision;
  if (kind == "V2") {
    precision.kind = Precision::Kind::V2;
  } else if (kind == "V3") {
    precision.kind = Precision::Kind::V3;
  } else {
    return invalid_arg("Unknown variant `" + quoted_text(kind) + "`");
  }
  // Read raw because its native type depends on the variant. Its conversion bypasses the reader's
  // annotate, so a bad unit is reported without " on Precision.field0".
  ZX_ASSIGN(std::optional<napi_value> unit, reader.raw("field0"));
  if (!unit) return ObjectReader::missing("field0");
  if (precision.kind == Precision::Kind::V2) {
    ZX_ASSIGN(TimeUnitV2 v2, From<TimeUnitV2>::convert(env, *unit));
    // The unit is stored as a bare number whose meaning depends on `kind`, so code casting it back
    // has to look at `kind` first.
    precision.unit = static_cast<uint8_t>(v2);
  } else {
    ZX_ASSIGN(TimeUnitV3 v3, From<TimeUnitV3>::convert(env, *unit));
    precision.unit = static_cast<uint8_t>(v3);
  }
  return precision;
}

// Fields are read in the order written here, and the first bad one ends the conversion, so
// reordering them changes which error a caller sees. Only `gzip` is required.
Result<WriteOptions> From<WriteOptions>::convert(napi_env env, napi_value value) {
  ObjectReader reader(env, value, "WriteOptions");
  WriteOptions options;
  ZX_ASSIGN(options.precision, reader.optional<Precision>("precision"));
  ZX_ASSIGN(options.headers, reader.optional<StringMap>("headers"));
  ZX_ASSIGN(options.gzip, reader.required<bool>("gzip"));
  ZX_ASSIGN(options.no_sync, reader.optional<bool>("noSync"));
  ZX_ASSIGN(options.default_tags, reader.optional<StringMap>("defaultTags"));
  ZX_ASSIGN(options.gzip_threshold, reader.optional<uint32_t>("gzipThreshold"));
  ZX_ASSIGN(options.timeout_ms, reader.optional<double>("timeout"));
  // Written as a negated `>=` so that NaN, which fails every comparison, is refused as well; `< 0`
  // would let it through. Positive infinity is accepted, and an absent timeout skips the check.
  if (options.timeout_ms && !(*options.timeout_ms >= 0))
    return invalid_arg("Invalid `timeout`: it must be a number of milliseconds, 0 or more");
  return options;
}

Result<FlightOptions> From<FlightOptions>::convert(napi_env env, napi_value value) {
  ObjectReader reader(env, value, "FlightOptions");
  FlightOptions options;
  ZX_ASSIGN(options.keep_alive_interval, reader.optional<uint32_t>("keepAliveInterval"));
  ZX_ASSIGN(options.keep_alive_timeout, reader.optional<uint32_t>("keepAliveTimeout"));
  ZX_ASSIGN(options.connect_timeout, reader.optional<uint32_t>("connectTimeout"));
  // The integer conversion has already dropped any fraction, so 0.5 arrives here as 0 and is
  // refused too. The two keep-alive values have no such check and may be 0.
  if (options.connect_timeout && *options.connect_timeout == 0)
    return invalid_arg("`connectTimeout` must be a positive number of milliseconds");
  ZX_ASSIGN(options.tls_ca, reader.optional<std::string>("tlsCa"));
  ZX_ASSIGN(options.tls_cert, reader.optional<std::string>("tlsCert"));
  ZX_ASSIGN(options.tls_key, reader.optional<std::string>("tlsKey"));
  ZX_ASSIGN(options.adaptive_window, reader.optional<bool>("adaptiveWindow"));
  return options;
}

Result<QueryPayload> From<QueryPayload>::convert(napi_env env, napi_value value) {
  ObjectReader reader(env, value, "QueryPayload");
  QueryPayload payload;
  // An empty string counts as present: only an absent `database` or `query` is reported as
  // missing.
  ZX_ASSIGN(payload.database, reader.required<std::string>("database"));
  ZX_ASSIGN(payload.query, reader.required<std::string>("query"));
  ZX_ASSIGN(payload.type, reader.optional<QueryType>("type"));
  ZX_ASSIGN(payload.params, reader.optional<StringMap>("params"));
  return payload;
}

Result<std::vector<std::pair<std::string, napi_value>>> property_names(napi_env env, napi_value object) {
  // Own enumerable string keys only (Object.keys): what an object inherits, a polluted
  // Object.prototype included, is no part of it.
  napi_value names;
  // Index keys are asked for as strings because string_value below accepts nothing else. On a
  // proxy this call can run script, which is why its failure may carry an exception.
  napi_status status = napi_get_all_property_names(
      env, object, napi_key_own_only, static_cast<napi_key_filter>(napi_key_enumerable | napi_key_skip_symbols),
      napi_key_numbers_to_strings, &names);
  if (status != napi_ok) {
    return take_exception_or(env, napi_failure(status, "Failed to get property names of given object"));
  }
  uint32_t length = 0;
  status = napi_get_array_length(env, names, &length);
  if (status != napi_ok) return napi_failure(status, "Failed to get property names of given object");
  std::vector<std::pair<std::string, napi_value>> out;
  out.reserve(length);
  for (uint32_t i = 0; i < length; ++i) {
    napi_value key;
    status = napi_get_element(env, names, i, &key);
    if (status != napi_ok) return take_exception_or(env, napi_failure(status, "Failed to get property name"));
    ZX_ASSIGN(std::string name, string_value(env, key));
    // The original key is kept beside its text so that read_string_map can look the property up
    // without creating the string again.
    out.emplace_back(std::move(name), key);
  }
  return out;
}

Result<StringMap> read_string_map(napi_env env, napi_value value, bool skip_undefined) {
  // A string would otherwise read as entries "0", "1", ...; null could not be read at all.
  ZX_ASSIGN(napi_valuetype type, type_of(env, value));
  // Arrays have type object and pass: ["a"] reads as the entry "0" with value "a". Functions have
  // a type of their own and are refused.
  if (type != napi_object) return conversion_failure(env, value, napi_object_expected, "Object");
  ZX_ASSIGN(auto names, property_names(env, value));
  StringMap map;
  map.reserve(names.size());
  for (auto& [name, key] : names) {
    napi_value item;
    napi_status status = napi_get_property(env, value, key, &item);
    if (status != napi_ok)
      return take_exception_or(env, napi_failure(status, "Failed to read property `" + name + "`"));
    // Without this option an undefined value reaches string_value and fails the whole map. The
    // test needs the value itself, so a getter has already run by then.
    if (skip_undefined) {
      ZX_ASSIGN(napi_valuetype type, type_of(env, item));
      if (type == napi_undefined) continue;
    }
    // Values are not coerced: a number or null among them fails the whole map, and no partial map
    // is returned.
    ZX_ASSIGN(std::string text, string_value(env, item));
    map.emplace_back(std::move(name), std::move(text));
  }
  return map;
}

// Also the result of members that return nothing or a plain Status, by way of call_and_convert.
Result<napi_value> To<Undefined>::convert(napi_env env, const Undefined&) {
  napi_value result;
  napi_status status = napi_get_undefined(env, &result);
  if (status != napi_ok) return napi_failure(status, "Failed to get undefined");
  return result;
}

Result<napi_value> To<std::string>::convert(napi_env env, const std::string& value) {
  napi_value result;
  // The size is passed explicitly, so the text may contain NUL characters and need not end in one.
  napi_status status = napi_create_string_utf8(env, value.data(), value.size(), &result);
  if (status != napi_ok) return napi_failure(status, "Failed to create string");
  return result;
}

Result<napi_value> To<bool>::convert(napi_env env, bool value) {
  napi_value result;
  napi_status status = napi_get_boolean(env, value, &result);
  if (status != napi_ok) return napi_failure(status, "Failed to create boolean");
  return result;
}

Result<napi_value> To<double>::convert(napi_env env, double value) {
  napi_value result;
  napi_status status = napi_create_double(env, value, &result);
  if (status != napi_ok) return napi_failure(status, "Failed to create number");
  return result;
}

// Script code may receive either a number or a BigInt, depending on the value. A number is a
// double and cannot hold every larger integer: 9007199254740993 would read back as
// 9007199254740992.
Result<napi_value> To<int64_t>::convert(napi_env env, int64_t value) {
  napi_value result;
  napi_status status = (value >= -kMaxSafeInteger && value <= kMaxSafeInteger)
                           ? napi_create_int64(env, value, &result)
                           : napi_create_bigint_int64(env, value, &result);
  if (status != napi_ok) return napi_failure(status, "Failed to create integer");
  return result;
}

Result<napi_value> To<uint64_t>::convert(napi_env env, uint64_t value) {
  napi_value result;
  // The limit is cast to unsigned so that both sides of the comparison have one type. The cast to
  // int64_t in the number branch loses nothing, since only values up to that limit reach it.
  napi_status status = value <= static_cast<uint64_t>(kMaxSafeInteger)
                           ? napi_create_int64(env, static_cast<int64_t>(value), &result)
                           : napi_create_bigint_uint64(env, value, &result);
  if (status != napi_ok) return napi_failure(status, "Failed to create integer");
  return result;
}

// Goes out as the enum's text, not its numeric value.
Result<napi_value> To<PointFieldType>::convert(napi_env env, PointFieldType value) {
  return To<std::string>::convert(env, enum_text(value));
}

}  // namespace zx::js
