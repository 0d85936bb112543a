/*
 * Implements reading, listing and removal on a point's two maps. Lookups by name report absence as
 * an empty result, and the typed read builds on the untyped one, adding a check of the stored
 * kind. Only removal changes the record.
 */
#include "point/point_values.h"

namespace zx {

namespace {

// The primary template has no body, so a typed read of a kind without a message below does not
// build.
template <class T>
const char* mismatch_message();
template <>
const char* mismatch_message<double>() { return "Field exists but is not a float"; }
template <>
const char* mismatch_message<int64_t>() { return "Field exists but is not an integer"; }
template <>
const char* mismatch_message<uint64_t>() { return "Field exists but is not an unsigned integer"; }
template <>
const char* mismatch_message<std::string>() { return "Field exists but is not a string"; }
template <>
const char* mismatch_message<bool>() { return "Field exists but is not a boolean"; }

template <class Map>
std::vector<std::string> keys(const Map& map) {
  std::vector<std::string> names;
  names.reserve(map.size());
  for (const auto& entry : map) names.push_back(entry.first);
  return names;
}

}  // namespace

std::vector<std::string> PointRecord::tag_names() const { return keys(tags); }
std::vector<std::string> PointRecord::field_names() const { return keys(fields); }

std::optional<std::string> PointRecord::tag(const std::string& name) const {
  auto it = tags.find(name);
  if (it == tags.end()) return std::nullopt;
  return it->second;
}

// The pointer refers into the map, so it is valid only until that field is erased or the record
// goes away.
const FieldValue* PointRecord::field(const std::string& name) const {
  auto it = fields.find(name);
  return it == fields.end() ? nullptr : &it->second;
}

template <class T>
Result<std::optional<T>> PointRecord::typed_field(const std::string& name) const {
  const FieldValue* value = field(name);
  if (value == nullptr) return std::optional<T>();
  // The kind must match exactly: an unsigned 5 read as int64_t is a failure, even though the
  // number would fit.
  if (const T* typed = std::get_if<T>(value)) return std::optional<T>(*typed);
  return generic_failure(mismatch_message<T>());
}

// The template's body is visible only here, so each kind that other sources read needs an
// instantiation in this list.
template Result<std::optional<double>> PointRecord::typed_field<double>(const std::string&) const;
template Result<std::optional<int64_t>> PointRecord::typed_field<int64_t>(const std::string&) const;
template Result<std::optional<uint64_t>> PointRecord::typed_field<uint64_t>(const std::string&) const;
template Result<std::optional<std::string>> PointRecord::typed_field<std::string>(const std::string&) const;
template Result<std::optional<bool>> PointRecord::typed_field<bool>(const std::string&) const;

Status PointRecord::remove_field(const std::string& name) {
  if (fields.erase(name) == 0) return generic_failure("Field '" + name + "' not found");
  return {};
}

}  // namespace zx
