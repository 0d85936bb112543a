// The point record shared by PointValues and Point: measurement, timestamp, name-ordered tags
// and name-ordered typed fields. Plain C++; the JavaScript classes wrap it.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "options.h"
#include "result.h"

namespace zx {

// Alternatives in PointFieldType order: Float, Integer, UInteger, String, Boolean.
using FieldValue = std::variant<double, int64_t, uint64_t, std::string, bool>;

inline PointFieldType field_type(const FieldValue& value) { return static_cast<PointFieldType>(value.index()); }

// std::map over std::string compares byte-wise, which is the order names are listed in.
struct PointRecord {
  std::optional<std::string> measurement;
  std::optional<int64_t> timestamp;
  std::map<std::string, std::string> tags;
  std::map<std::string, FieldValue> fields;

  std::vector<std::string> tag_names() const;
  std::vector<std::string> field_names() const;
  std::optional<std::string> tag(const std::string& name) const;
  const FieldValue* field(const std::string& name) const;

  // Typed read: nothing when there is no such field, a failure when it has another kind.
  template <class T>
  Result<std::optional<T>> typed_field(const std::string& name) const;

  Status remove_field(const std::string& name);
};

}  // namespace zx
