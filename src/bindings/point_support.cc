// Native helpers behind the JavaScript point classes (lib/point.js). A point's data lives in
// JavaScript, which takes the common argument values itself (a native call per member costs
// more than the member's work); every other value goes through `convert`, which applies the
// module's own conversion rules, so a point member fails exactly as any other member would.
// `clock` reads the wall clock, with nanoseconds, for points without a timestamp.
#include <chrono>
#include <cstdint>

#include "bindings/registrations.h"
#include "napi/class.h"

namespace zx::js {

namespace {

// What `convert` reads a value as; lib/point-arguments.js numbers them the same way.
enum class Conversion : uint32_t { String, Boolean, Float, Int64, UInt64, Timestamp, FieldType, TimeUnit, Object };

template <class T, class Out = T>
Result<napi_value> round_trip(napi_env env, napi_value value) {
  ZX_ASSIGN(T converted, From<T>::convert(env, value));
  return To<Out>::convert(env, static_cast<Out>(converted));
}

std::string decimal(unsigned __int128 value) {
  char buf[48];
  char* p = buf + sizeof buf;
  do {
    *--p = static_cast<char>('0' + static_cast<int>(value % 10));
    value /= 10;
  } while (value != 0);
  return std::string(p, buf + sizeof buf);
}

struct PointSupport : NativeObject {
  // The value converted as `kind` (back as a JavaScript value), or the conversion's failure.
  static Result<napi_value> convert(napi_env env, uint32_t kind, JsValue value) {
    switch (static_cast<Conversion>(kind)) {
      case Conversion::String: return round_trip<std::string>(env, value.value);
      case Conversion::Boolean: return round_trip<bool>(env, value.value);
      case Conversion::Float: return round_trip<double>(env, value.value);
      case Conversion::Int64: {
        ZX_ASSIGN(Int64Arg v, From<Int64Arg>::convert(env, value.value));
        return To<int64_t>::convert(env, v.value);
      }
      case Conversion::UInt64: {
        ZX_ASSIGN(UInt64Arg v, From<UInt64Arg>::convert(env, value.value));
        return To<uint64_t>::convert(env, v.value);
      }
      case Conversion::Timestamp: {
        ZX_ASSIGN(TimestampArg v, From<TimestampArg>::convert(env, value.value));
        return To<int64_t>::convert(env, v.value);
      }
      case Conversion::FieldType: return round_trip<PointFieldType, double>(env, value.value);
      case Conversion::TimeUnit: return round_trip<TimeUnitV2, double>(env, value.value);
      case Conversion::Object: {
        ZX_ASSIGN(napi_valuetype type, type_of(env, value.value));
        if (type != napi_object && type != napi_function) {
          return conversion_failure(env, value.value, napi_object_expected, "Object");
        }
        return value.value;
      }
    }
    return invalid_arg("Unknown conversion");
  }

  // The current time since the Unix epoch in `precision` (nanoseconds when absent), as
  // decimal text; 0 when the clock reads earlier than the epoch.
  static std::string clock(napi_env, std::optional<TimeUnitV2> precision) {
    auto since = std::chrono::system_clock::now().time_since_epoch();
    if (since.count() < 0) return "0";
    auto whole = std::chrono::duration_cast<std::chrono::seconds>(since);
    auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since - whole);
    unsigned __int128 s = static_cast<uint64_t>(whole.count());
    unsigned __int128 n = static_cast<uint64_t>(nanos.count());
    switch (precision.value_or(TimeUnitV2::Nanosecond)) {
      case TimeUnitV2::Second: return decimal(s);
      case TimeUnitV2::Millisecond: return decimal(s * 1000 + n / 1000000);
      case TimeUnitV2::Microsecond: return decimal(s * 1000000 + n / 1000);
      case TimeUnitV2::Nanosecond: break;
    }
    return decimal(s * 1000000000 + n);
  }
};

template <auto Fn>
constexpr napi_callback cb = &Member<Fn>::callback;

}  // namespace

// Not one of the package's exports: index.js hands it to lib/point.js and leaves it out.
void register_point_support_class() {
  register_class<PointSupport>("PointSupport", {
                                                   static_method("convert", cb<&PointSupport::convert>),
                                                   static_method("clock", cb<&PointSupport::clock>),
                                               });
}

}  // namespace zx::js
