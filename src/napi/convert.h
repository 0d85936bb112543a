// The typed conversion layer between JavaScript values and native values. A member's C++
// signature picks the From<T>/To<T> specialisations below, so every conversion rule and every
// conversion-failure text lives here.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "napi/describe.h"
#include "napi/errors.h"
#include "napi/napi.h"
#include "options.h"
#include "result.h"

namespace zx::js {

// Kind names of napi_typeof results as they appear in messages.
const char* kind_name(napi_valuetype type);
Result<napi_valuetype> type_of(napi_env env, napi_value value);

// The failure of converting `value` into the native type `native_type`, with the status that
// Node-API reported.
ModuleError conversion_failure(napi_env env, napi_value value, napi_status status, const char* native_type);

// Text of a JavaScript string (UTF-8).
Result<std::string> string_value(napi_env env, napi_value value);

// A raw JavaScript value, converted by the member itself.
struct JsValue {
  napi_env env;
  napi_value value;
};

// Signed 64-bit integer given as a number inside the signed 64-bit range (fraction dropped) or
// as a BigInt inside that range.
struct Int64Arg {
  int64_t value;
};
// Unsigned 64-bit integer: a finite, non-negative number below 2^64 (fraction dropped) or a
// BigInt inside the unsigned 64-bit range.
struct UInt64Arg {
  uint64_t value;
};
// A point timestamp: a finite number inside the signed 64-bit range (fraction dropped) or a
// BigInt inside that range.
struct TimestampArg {
  int64_t value;
};

template <class T>
struct From;  // static Result<T> convert(napi_env, napi_value)

template <class T>
struct To;  // static Result<napi_value> convert(napi_env, const T&)

template <>
struct From<std::string> {
  static Result<std::string> convert(napi_env env, napi_value value) { return string_value(env, value); }
};

template <>
struct From<bool> {
  static Result<bool> convert(napi_env env, napi_value value);
};

template <>
struct From<double> {
  static Result<double> convert(napi_env env, napi_value value);
};

// A finite number from 0 to 2^32 - 1 (fraction dropped); anything else fails (InvalidArg).
template <>
struct From<uint32_t> {
  static Result<uint32_t> convert(napi_env env, napi_value value);
};

template <>
struct From<Int64Arg> {
  static Result<Int64Arg> convert(napi_env env, napi_value value);
};

template <>
struct From<UInt64Arg> {
  static Result<UInt64Arg> convert(napi_env env, napi_value value);
};

template <>
struct From<TimestampArg> {
  static Result<TimestampArg> convert(napi_env env, napi_value value);
};

template <>
struct From<JsValue> {
  static Result<JsValue> convert(napi_env env, napi_value value) { return JsValue{env, value}; }
};

// Optional arguments: `undefined` and `null` are absent.
template <class T>
struct From<std::optional<T>> {
  static Result<std::optional<T>> convert(napi_env env, napi_value value) {
    napi_valuetype type;
    napi_status status = napi_typeof(env, value, &type);
    if (status != napi_ok) {
      return napi_failure(status, "Failed to check whether the given value can be converted into an optional value");
    }
    if (type == napi_undefined || type == napi_null) return std::optional<T>();
    ZX_ASSIGN(T converted, From<T>::convert(env, value));
    return std::optional<T>(std::move(converted));
  }
};

// Arrays: each element converted in order; the first failing element fails the call.
Status check_array(napi_env env, napi_value value, uint32_t* length);

template <class T>
struct From<std::vector<T>> {
  static Result<std::vector<T>> convert(napi_env env, napi_value value) {
    uint32_t length = 0;
    ZX_TRY(check_array(env, value, &length));
    std::vector<T> out;
    out.reserve(length);
    for (uint32_t i = 0; i < length; ++i) {
      napi_value element;
      napi_status status = napi_get_element(env, value, i, &element);
      if (status != napi_ok) return take_exception_or(env, napi_failure(status, "Failed to get element of Array"));
      ZX_ASSIGN(T converted, From<T>::convert(env, element));
      out.push_back(std::move(converted));
    }
    return out;
  }
};

// Enumerations: converted from their string values.
template <>
struct From<SerializerKind> {
  static Result<SerializerKind> convert(napi_env env, napi_value value);
};
template <>
struct From<PointFieldType> {
  static Result<PointFieldType> convert(napi_env env, napi_value value);
};
template <>
struct From<QueryType> {
  static Result<QueryType> convert(napi_env env, napi_value value);
};
template <>
struct From<TimeUnitV2> {
  static Result<TimeUnitV2> convert(napi_env env, napi_value value);
};
template <>
struct From<TimeUnitV3> {
  static Result<TimeUnitV3> convert(napi_env env, napi_value value);
};

// Option objects, read field by field.
template <>
struct From<Precision> {
  static Result<Precision> convert(napi_env env, napi_value value);
};
template <>
struct From<WriteOptions> {
  static Result<WriteOptions> convert(napi_env env, napi_value value);
};
template <>
struct From<FlightOptions> {
  static Result<FlightOptions> convert(napi_env env, napi_value value);
};
template <>
struct From<QueryPayload> {
  static Result<QueryPayload> convert(napi_env env, napi_value value);
};

// An object read as ordered (name, text) pairs, its own enumerable string-keyed properties in
// the order of Object.keys; anything but an object (null, a string, a function, ...) fails
// with ObjectExpected. With `skip_undefined`, properties whose value is `undefined` are left out.
Result<StringMap> read_string_map(napi_env env, napi_value value, bool skip_undefined);

template <>
struct From<StringMap> {
  static Result<StringMap> convert(napi_env env, napi_value value) { return read_string_map(env, value, false); }
};

// The own enumerable string-keyed property names of an object (as Object.keys lists them),
// as texts beside their keys.
Result<std::vector<std::pair<std::string, napi_value>>> property_names(napi_env env, napi_value object);

// ---- results ----

struct Undefined {};

template <>
struct To<Undefined> {
  static Result<napi_value> convert(napi_env env, const Undefined&);
};
template <>
struct To<std::string> {
  static Result<napi_value> convert(napi_env env, const std::string& value);
};
template <>
struct To<bool> {
  static Result<napi_value> convert(napi_env env, bool value);
};
template <>
struct To<double> {
  static Result<napi_value> convert(napi_env env, double value);
};
// 64-bit integers: a number up to ±(2^53−1), a BigInt beyond.
template <>
struct To<int64_t> {
  static Result<napi_value> convert(napi_env env, int64_t value);
};
template <>
struct To<uint64_t> {
  static Result<napi_value> convert(napi_env env, uint64_t value);
};
template <>
struct To<PointFieldType> {
  static Result<napi_value> convert(napi_env env, PointFieldType value);
};

template <class T>
struct To<std::optional<T>> {
  static Result<napi_value> convert(napi_env env, const std::optional<T>& value) {
    if (value) return To<T>::convert(env, *value);
    napi_value null;
    napi_status status = napi_get_null(env, &null);
    if (status != napi_ok) return napi_failure(status, "Failed to create null");
    return null;
  }
};

template <class T>
struct To<std::vector<T>> {
  static Result<napi_value> convert(napi_env env, const std::vector<T>& values) {
    napi_value array;
    napi_status status = napi_create_array_with_length(env, values.size(), &array);
    if (status != napi_ok) return napi_failure(status, "Failed to create Array");
    for (size_t i = 0; i < values.size(); ++i) {
      ZX_ASSIGN(napi_value element, To<T>::convert(env, values[i]));
      status = napi_set_element(env, array, static_cast<uint32_t>(i), element);
      if (status != napi_ok) return napi_failure(status, "Failed to set element of Array");
    }
    return array;
  }
};

template <>
struct To<napi_value> {
  static Result<napi_value> convert(napi_env, napi_value value) { return value; }
};

}  // namespace zx::js
