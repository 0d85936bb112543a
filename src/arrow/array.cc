/*
 * Backs the array views with the work too large for the header: sizing a batch, owning bytes,
 * widening half floats, and resolving union codes, dictionary indices and runs to child rows.
 * Index lookups all funnel through integer_at, which physical_index reaches once per search step
 * by way of run_end. Nothing here checks bounds, so arrays must already be valid.
 */
#include "arrow/array.h"

#include <cmath>

namespace zx::arrow {

namespace {
// Recurses through children but not into the dictionary. Sizes are summed per buffer, so two
// slices of the same bytes count twice.
size_t tree_bytes(const ArrayData& a) {
  size_t total = 0;
  for (const Buffer& b : a.buffers) total += static_cast<size_t>(b.size);
  for (const ArrayPtr& c : a.children)
    if (c) total += tree_bytes(*c);
  return total;
}
}  // namespace

size_t buffer_bytes(const RecordBatch& batch) {
  size_t total = 0;
  for (const ArrayPtr& c : batch.columns)
    if (c) total += tree_bytes(*c);
  return total;
}

Buffer Buffer::from_vector(std::vector<uint8_t> bytes) {
  auto owned = std::make_shared<std::vector<uint8_t>>(std::move(bytes));
  Buffer b;
  b.data = owned->data();
  b.size = static_cast<int64_t>(owned->size());
  // Moved last because data and size are read through this pointer, which is null afterwards.
  b.owner = std::move(owned);
  return b;
}

Buffer Buffer::copy_of(const void* bytes, int64_t size) {
  const auto* p = static_cast<const uint8_t*>(bytes);
  return from_vector(std::vector<uint8_t>(p, p + size));
}

float half_to_float(uint16_t h) {
  const uint32_t sign = static_cast<uint32_t>(h >> 15) << 31;
  const uint32_t exp = (h >> 10) & 0x1f;
  const uint32_t mant = h & 0x3ff;
  uint32_t bits;
  if (exp == 0x1f) {
    bits = sign | 0x7f800000u | (mant << 13);  // infinity or NaN, payload kept
  } else if (exp != 0) {
    // Rebiases the exponent from 15 to 127: 0x3c00 has exponent 15, giving 127, which is 1.0f.
    bits = sign | ((exp + 112) << 23) | (mant << 13);
  } else if (mant == 0) {
    bits = sign;
  } else {
    // Subnormal half: normalise into a single-precision normal number.
    int e = -1;
    uint32_t m = mant;
    // Shifts until the implicit leading bit appears. For mant 1 that takes ten shifts, so e is 9
    // and the exponent 103, giving 2^-24. A zero mant would never end the loop, hence the earlier
    // branch.
    do {
      ++e;
      m <<= 1;
    } while ((m & 0x400) == 0);
    bits = sign | (static_cast<uint32_t>(112 - e) << 23) | ((m & 0x3ff) << 13);
  }
  float f;
  std::memcpy(&f, &bits, 4);
  return f;
}

UnionArray::UnionArray(const ArrayData& data) : ArrayView(data) {
  // Codes the type doesn't list stay mapped to child 0.
  std::memset(child_of_code_, 0, sizeof(child_of_code_));
  const auto& codes = data.type->type_codes;
  for (size_t k = 0; k < codes.size(); ++k)
    if (codes[k] >= 0) child_of_code_[codes[k]] = static_cast<int8_t>(k);
}

int64_t integer_at(const ArrayData& data, int64_t i) {
  const uint8_t* p = data.buffers[1].data;
  const int64_t j = data.offset + i;
  switch (data.type->id == TypeId::Dictionary ? data.type->index_type->id : data.type->id) {
    case TypeId::Int8: return load<int8_t>(p + j);
    case TypeId::UInt8: return load<uint8_t>(p + j);
    case TypeId::Int16: return load<int16_t>(p + j * 2);
    case TypeId::UInt16: return load<uint16_t>(p + j * 2);
    case TypeId::Int32: return load<int32_t>(p + j * 4);
    case TypeId::UInt32: return load<uint32_t>(p + j * 4);
    case TypeId::Int64: return load<int64_t>(p + j * 8);
    // Values above INT64_MAX come out negative.
    case TypeId::UInt64: return static_cast<int64_t>(load<uint64_t>(p + j * 8));
    default: return 0;
  }
}

int64_t DictionaryArray::index(int64_t i) const { return integer_at(*data_, i); }

int64_t RunEndEncodedArray::run_end(int64_t run) const { return integer_at(run_ends(), run); }

// Binary search over ascending, exclusive run ends: with ends 3, 5, 9, target 3 gives run 1. A
// target at or past the last end returns num_runs(), which is no valid row.
int64_t RunEndEncodedArray::physical_index(int64_t i) const {
  // First run whose end exceeds the logical position.
  const int64_t target = data_->offset + i;
  int64_t lo = 0, hi = num_runs();
  while (lo < hi) {
    const int64_t mid = lo + (hi - lo) / 2;
    if (run_end(mid) <= target) lo = mid + 1;
    else hi = mid;
  }
  return lo;
}

// Stores the parts unvalidated and leaves offset at 0.
ArrayPtr make_array(TypePtr type, int64_t length, int64_t null_count, std::vector<Buffer> buffers,
                    std::vector<ArrayPtr> children, ArrayPtr dictionary) {
  auto a = std::make_shared<ArrayData>();
  a->type = std::move(type);
  a->length = length;
  a->null_count = null_count;
  a->buffers = std::move(buffers);
  a->children = std::move(children);
  a->dictionary = std::move(dictionary);
  return a;
}

}  // namespace zx::arrow
