// Keys and string values of the exported enumerations, in variant order.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

#include "options.h"

namespace zx {

struct EnumVariant {
  const char* key;    // property name on the exported object
  const char* value;  // the string JavaScript passes and receives
};

template <class E>
struct EnumInfo;

#define ZX_ENUM_INFO(E, NAME, ...)                                          \
  template <>                                                               \
  struct EnumInfo<E> {                                                      \
    static constexpr const char* name = NAME;                               \
    static constexpr EnumVariant variants[] = {__VA_ARGS__};                \
    static constexpr size_t count = sizeof(variants) / sizeof(variants[0]); \
  };

ZX_ENUM_INFO(SerializerKind, "Serializer", {"Unsafe", "unsafe"}, {"Library", "library"}, {"Raw", "raw"})
ZX_ENUM_INFO(PointFieldType, "PointFieldType", {"Float", "float"}, {"Integer", "integer"}, {"UInteger", "uinteger"},
             {"String", "string"}, {"Boolean", "boolean"})
ZX_ENUM_INFO(QueryType, "QueryType", {"Sql", "sql"}, {"ZephyxQl", "zephyxql"}, {"FlightSql", "flight_sql"})
ZX_ENUM_INFO(TimeUnitV2, "TimeUnitV2", {"Second", "s"}, {"Millisecond", "ms"}, {"Microsecond", "us"},
             {"Nanosecond", "ns"})
ZX_ENUM_INFO(TimeUnitV3, "TimeUnitV3", {"Second", "second"}, {"Millisecond", "millisecond"},
             {"Microsecond", "microsecond"}, {"Nanosecond", "nanosecond"})
#undef ZX_ENUM_INFO

template <class E>
std::optional<E> enum_from_text(std::string_view text) {
  for (size_t i = 0; i < EnumInfo<E>::count; ++i) {
    if (text == EnumInfo<E>::variants[i].value) return static_cast<E>(i);
  }
  return std::nullopt;
}

template <class E>
const char* enum_text(E value) {
  return EnumInfo<E>::variants[static_cast<size_t>(value)].value;
}

template <class E>
const char* enum_key(E value) {
  return EnumInfo<E>::variants[static_cast<size_t>(value)].key;
}

}  // namespace zx
