// Builders for small arrays and batches, and helpers to run streams through the decoder.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "arrow/array.h"
#include "arrow/decoder.h"
#include "arrow/encoder.h"
#include "arrow/tools/json_dump.h"
#include "arrow/types.h"

namespace zx::arrow::testing {

// Copies the elements' raw bytes, so the size is in bytes and not in elements. With a braced list
// T must be spelled out, since it cannot be deduced.
template <class T>
Buffer values_buffer(const std::vector<T>& v) {
  return Buffer::copy_of(v.data(), static_cast<int64_t>(v.size() * sizeof(T)));
}

// Packs bits lowest first, as Arrow bitmaps are: {true, false, true} becomes 0x05. The size rounds
// up to whole bytes, so nine bits take two, and the unused high bits stay zero.
inline Buffer bitmap(const std::vector<bool>& bits) {
  std::vector<uint8_t> out((bits.size() + 7) / 8, 0);
  for (size_t i = 0; i < bits.size(); ++i)
    if (bits[i]) out[i / 8] |= static_cast<uint8_t>(1u << (i % 8));
  return Buffer::from_vector(std::move(out));
}

// Validity bitmap and null count of optional values (no bitmap when nothing is null).
template <class T>
std::pair<Buffer, int64_t> validity_of(const std::vector<std::optional<T>>& v) {
  std::vector<bool> bits;
  int64_t nulls = 0;
  for (const auto& x : v) {
    bits.push_back(x.has_value());
    nulls += !x.has_value();
  }
  // The bitmap and the count are made together, so an empty buffer goes with a count of 0.
  return {nulls ? bitmap(bits) : Buffer{}, nulls};
}

template <class T>
ArrayPtr primitive_array(TypePtr type, const std::vector<std::optional<T>>& v) {
  auto [valid, nulls] = validity_of(v);
  std::vector<T> raw;
  // A null still takes up a slot, filled with T{}, so that later values keep their positions: {1,
  // null, -3} is stored as 1, 0, -3.
  for (const auto& x : v) raw.push_back(x.value_or(T{}));
  return make_array(std::move(type), static_cast<int64_t>(v.size()), nulls, {valid, values_buffer(raw)});
}

inline ArrayPtr int32_array(const std::vector<std::optional<int32_t>>& v) { return primitive_array(int32(), v); }
inline ArrayPtr int64_array(const std::vector<std::optional<int64_t>>& v) { return primitive_array(int64(), v); }

// O is the width of the offsets and must suit the type: int64_t goes with a large type passed
// explicitly, as the default is utf8.
template <class O = int32_t>
ArrayPtr string_array(const std::vector<std::optional<std::string>>& v, TypePtr type = utf8()) {
  auto [valid, nulls] = validity_of(v);
  // There is one more offset than values. A null repeats the previous offset, just as an empty
  // string does: {"a", null, "", "zzz"} gives 0, 1, 1, 1, 4.
  std::vector<O> offsets{0};
  std::string data;
  for (const auto& s : v) {
    if (s) data += *s;
    offsets.push_back(static_cast<O>(data.size()));
  }
  return make_array(std::move(type), static_cast<int64_t>(v.size()), nulls,
                    {valid, values_buffer(offsets), Buffer::copy_of(data.data(), static_cast<int64_t>(data.size()))});
}

// The offsets need at least one entry, since the list count is their number less one. An empty
// valid means no nulls; otherwise it holds one flag per list.
inline ArrayPtr list_array(TypePtr type, const std::vector<int32_t>& offsets, ArrayPtr child,
                           std::vector<bool> valid = {}) {
  int64_t nulls = 0;
  for (bool b : valid) nulls += !b;
  return make_array(std::move(type), static_cast<int64_t>(offsets.size() - 1), nulls,
                    {nulls ? bitmap(valid) : Buffer{}, values_buffer(offsets)}, {std::move(child)});
}

inline SchemaPtr schema_of(std::vector<FieldPtr> fields, Metadata md = {}) {
  auto s = std::make_shared<Schema>();
  s->fields = std::move(fields);
  s->metadata = std::move(md);
  return s;
}

inline RecordBatchPtr batch_of(SchemaPtr schema, std::vector<ArrayPtr> columns) {
  auto b = std::make_shared<RecordBatch>();
  b->schema = std::move(schema);
  // The length is read before the columns are moved away. The first column speaks for all, so
  // callers must pass columns of equal length.
  b->num_rows = columns.empty() ? 0 : columns[0]->length;
  b->columns = std::move(columns);
  return b;
}

inline Buffer to_buffer(std::vector<uint8_t> bytes) { return Buffer::from_vector(std::move(bytes)); }

// Encodes, splits and decodes a batch; fails the test on any error.
inline RecordBatchPtr round_trip(const RecordBatch& batch) {
  auto bytes = encode_stream(batch);
  EXPECT_TRUE(bytes.ok()) << (bytes.ok() ? "" : bytes.error().reason);
  // EXPECT does not leave the function, so each failure returns null explicitly, and callers
  // assert on the result before they use it.
  if (!bytes.ok()) return nullptr;
  auto decoded = read_stream(to_buffer(std::move(*bytes)));
  EXPECT_TRUE(decoded.ok()) << (decoded.ok() ? "" : decoded.error().reason);
  // One batch went in, so any other number coming out also yields null.
  if (!decoded.ok() || decoded->batches.size() != 1) return nullptr;
  return decoded->batches[0];
}

// A batch in the integration JSON form (schema and columns), for whole-batch comparisons.
inline std::string json_of(const RecordBatch& b) {
  std::string out;
  tools::write_schema_json(out, *b.schema);
  for (int i = 0; i < b.num_columns(); ++i) tools::write_column_json(out, b.schema->field(i).name, b.column(i));
  return out;
}

inline std::string testing_data() {
  // A variable that is set but empty counts as unset.
  if (const char* d = std::getenv("ARROW_TESTING_DATA"); d && *d) return d;
  return std::string(ZX_SOURCE_DIR) + "/../shared/arrow-testing";
}

inline std::vector<uint8_t> read_file(const std::string& path) {
  // A file that cannot be opened gives an empty vector, not an error.
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The span only refers to the bytes, so the buffer must outlive it.
inline std::span<const uint8_t> span_of(const Buffer& b) { return {b.data, static_cast<size_t>(b.size)}; }

// A small deterministic generator (xorshift64) for damage that is the same on every run.
class XorShift {
 public:
  // The seed must not be zero: shifts and xors of zero stay zero, so the generator would return
  // nothing else.
  explicit XorShift(uint64_t seed) : state_(seed) {}
  uint64_t operator()() {
    state_ ^= state_ << 13;
    state_ ^= state_ >> 7;
    state_ ^= state_ << 17;
    return state_;
  }

 private:
  uint64_t state_;
};

}  // namespace zx::arrow::testing
