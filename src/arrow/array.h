// Arrow arrays: ArrayData (the buffers, children and dictionary of one array) and typed,
// read-only views over it, one view per physical layout.
//
// Buffers are slices of memory kept alive by a shared owner: arrays decoded from an IPC message
// point straight into the message body, so column data is never copied. Arrays produced by the
// decoder have passed full validation: every index a view computes from the array's own
// offsets, views, type codes, run ends or dictionary indices lies inside its buffers, so the
// views below read without bounds checks. Values are read with unaligned loads (message bodies
// carry no alignment promise).
//
// Which view fits an array follows from layout_of(*data.type):
//   Bool            BooleanArray
//   FixedWidth      PrimitiveArray<T> (T = int8_t..uint64_t, float, double, uint16_t for Float16,
//                   DayTime, MonthDayNano) or FixedSizeBinaryArray (fixed-size binary, decimals);
//                   dictionary-encoded arrays: DictionaryArray
//   Binary          BinaryArray (also Utf8);     LargeBinary  LargeBinaryArray (also LargeUtf8)
//   BinaryView      BinaryViewArray (also Utf8View)
//   List            ListArray (also Map: MapArray); LargeList LargeListArray
//   ListView        ListViewArray;               LargeListView LargeListViewArray
//   FixedSizeList   FixedSizeListArray
//   Struct          StructArray
//   SparseUnion / DenseUnion  UnionArray
//   RunEndEncoded   RunEndEncodedArray
//   Null            NullArray (every slot null)
#pragma once

#include <cstdint>
#include <cstring>
#include <memory>
#include <string_view>
#include <vector>

#include "arrow/types.h"

namespace zx::arrow {

// A read-only byte range whose memory is kept alive by `owner`.
struct Buffer {
  std::shared_ptr<const void> owner;
  const uint8_t* data = nullptr;
  int64_t size = 0;

  bool empty() const { return size == 0; }
  std::string_view view() const { return {reinterpret_cast<const char*>(data), static_cast<size_t>(size)}; }
  Buffer slice(int64_t offset, int64_t length) const { return {owner, data + offset, length}; }
  // A buffer that owns a copy of the bytes (for arrays built in code).
  static Buffer copy_of(const void* bytes, int64_t size);
  static Buffer from_vector(std::vector<uint8_t> bytes);
};

struct ArrayData;
using ArrayPtr = std::shared_ptr<const ArrayData>;

struct ArrayData {
  TypePtr type;
  int64_t length = 0;
  int64_t null_count = 0;
  // Logical offset of slot 0 into the buffers (in values, or bits for bitmaps); children keep
  // their own offsets. Arrays decoded from IPC have offset 0.
  int64_t offset = 0;
  // In layout order; buffers[0] is the validity bitmap (empty: no bitmap, every slot valid
  // unless the layout is Null).
  std::vector<Buffer> buffers;
  std::vector<ArrayPtr> children;
  // Dictionary-encoded arrays: the dictionary values that the indices select.
  ArrayPtr dictionary;

  bool is_valid(int64_t i) const {
    if (type->id == TypeId::Null) return false;
    if (buffers.empty() || buffers[0].empty()) return true;
    const int64_t bit = offset + i;
    return (buffers[0].data[bit >> 3] >> (bit & 7)) & 1;
  }
  bool is_null(int64_t i) const { return !is_valid(i); }
};

struct RecordBatch {
  SchemaPtr schema;
  int64_t num_rows = 0;
  std::vector<ArrayPtr> columns;  // one per schema field, each of length num_rows

  int num_columns() const { return static_cast<int>(columns.size()); }
  const ArrayData& column(int i) const { return *columns[i]; }
};
using RecordBatchPtr = std::shared_ptr<const RecordBatch>;

// The bytes of the buffers a batch's arrays hold (their dictionaries, shared across batches,
// aside): what the batch keeps alive of its message body and of buffers decompressed from it.
size_t buffer_bytes(const RecordBatch& batch);

template <class T>
inline T load(const uint8_t* p) {
  T v;
  std::memcpy(&v, p, sizeof(T));
  return v;
}

inline bool get_bit(const uint8_t* bits, int64_t i) { return (bits[i >> 3] >> (i & 7)) & 1; }

struct DayTime {
  int32_t days;
  int32_t milliseconds;
};
struct MonthDayNano {
  int32_t months;
  int32_t days;
  int64_t nanoseconds;
};

// Widens an IEEE 754 half-precision value exactly (subnormals, infinities, NaN payloads).
float half_to_float(uint16_t half);

class ArrayView {
 public:
  explicit ArrayView(const ArrayData& data) : data_(&data) {}
  const ArrayData& data() const { return *data_; }
  const DataType& type() const { return *data_->type; }
  int64_t length() const { return data_->length; }
  int64_t null_count() const { return data_->null_count; }
  bool is_valid(int64_t i) const { return data_->is_valid(i); }
  bool is_null(int64_t i) const { return !data_->is_valid(i); }

 protected:
  const uint8_t* buf(int i) const { return data_->buffers[i].data; }
  const ArrayData* data_;
};

class NullArray : public ArrayView {
 public:
  using ArrayView::ArrayView;
};

class BooleanArray : public ArrayView {
 public:
  using ArrayView::ArrayView;
  bool value(int64_t i) const { return get_bit(buf(1), data_->offset + i); }
};

// Fixed-width values: T must have the byte width of the type (uint16_t for Float16 bits).
template <class T>
class PrimitiveArray : public ArrayView {
 public:
  using ArrayView::ArrayView;
  T value(int64_t i) const { return load<T>(buf(1) + (data_->offset + i) * sizeof(T)); }
  // Start of the value bytes of slot 0 (not necessarily aligned for T).
  const uint8_t* raw_values() const { return buf(1) + data_->offset * sizeof(T); }
};

// Fixed-size binary and decimals (little-endian two's complement of byte_width bytes).
class FixedSizeBinaryArray : public ArrayView {
 public:
  explicit FixedSizeBinaryArray(const ArrayData& data) : ArrayView(data), width_(zx::arrow::byte_width(*data.type)) {}
  int32_t byte_width() const { return width_; }
  std::string_view value(int64_t i) const {
    return {reinterpret_cast<const char*>(buf(1)) + (data_->offset + i) * width_, static_cast<size_t>(width_)};
  }
  // Decimal32/64/128 values as a signed integer (the unscaled value); not for Decimal256.
  __int128 decimal_value(int64_t i) const {
    const uint8_t* p = buf(1) + (data_->offset + i) * width_;
    switch (width_) {
      case 4: return load<int32_t>(p);
      case 8: return load<int64_t>(p);
      default:
        return static_cast<__int128>((static_cast<unsigned __int128>(load<uint64_t>(p + 8)) << 64) | load<uint64_t>(p));
    }
  }

 private:
  int32_t width_;
};

template <class Offset>
class BaseBinaryArray : public ArrayView {
 public:
  using ArrayView::ArrayView;
  Offset value_offset(int64_t i) const { return load<Offset>(buf(1) + (data_->offset + i) * sizeof(Offset)); }
  Offset value_length(int64_t i) const { return value_offset(i + 1) - value_offset(i); }
  std::string_view value(int64_t i) const {
    const Offset begin = value_offset(i);
    return {reinterpret_cast<const char*>(buf(2)) + begin, static_cast<size_t>(value_offset(i + 1) - begin)};
  }
  const Buffer& value_data() const { return data_->buffers[2]; }
};
using BinaryArray = BaseBinaryArray<int32_t>;
using LargeBinaryArray = BaseBinaryArray<int64_t>;

// Utf8View / BinaryView: 16-byte views; values of up to 12 bytes are stored inline, longer ones
// in variadic data buffer `buffer_index` at `offset`.
class BinaryViewArray : public ArrayView {
 public:
  using ArrayView::ArrayView;
  static constexpr int32_t kInlineLimit = 12;
  const uint8_t* raw_view(int64_t i) const { return buf(1) + (data_->offset + i) * 16; }
  int32_t value_length(int64_t i) const { return load<int32_t>(raw_view(i)); }
  bool is_inline(int64_t i) const { return value_length(i) <= kInlineLimit; }
  // For out-of-line values: which variadic buffer and where in it.
  int32_t buffer_index(int64_t i) const { return load<int32_t>(raw_view(i) + 8); }
  int32_t buffer_offset(int64_t i) const { return load<int32_t>(raw_view(i) + 12); }
  std::string_view value(int64_t i) const {
    const uint8_t* v = raw_view(i);
    const int32_t len = load<int32_t>(v);
    if (len <= kInlineLimit) return {reinterpret_cast<const char*>(v + 4), static_cast<size_t>(len)};
    const Buffer& b = data_->buffers[2 + load<int32_t>(v + 8)];
    return {reinterpret_cast<const char*>(b.data) + load<int32_t>(v + 12), static_cast<size_t>(len)};
  }
  int num_data_buffers() const { return static_cast<int>(data_->buffers.size()) - 2; }
  const Buffer& data_buffer(int k) const { return data_->buffers[2 + k]; }
};

template <class Offset>
class BaseListArray : public ArrayView {
 public:
  using ArrayView::ArrayView;
  Offset value_offset(int64_t i) const { return load<Offset>(buf(1) + (data_->offset + i) * sizeof(Offset)); }
  Offset value_length(int64_t i) const { return value_offset(i + 1) - value_offset(i); }
  const ArrayData& values() const { return *data_->children[0]; }
  const ArrayPtr& values_ptr() const { return data_->children[0]; }
};
using ListArray = BaseListArray<int32_t>;
using LargeListArray = BaseListArray<int64_t>;

// Map: a list of (key, item) struct entries.
class MapArray : public ListArray {
 public:
  using ListArray::ListArray;
  const ArrayData& entries() const { return values(); }
  const ArrayData& keys() const { return *values().children[0]; }
  const ArrayData& items() const { return *values().children[1]; }
};

template <class Offset>
class BaseListViewArray : public ArrayView {
 public:
  using ArrayView::ArrayView;
  Offset value_offset(int64_t i) const { return load<Offset>(buf(1) + (data_->offset + i) * sizeof(Offset)); }
  Offset value_size(int64_t i) const { return load<Offset>(buf(2) + (data_->offset + i) * sizeof(Offset)); }
  const ArrayData& values() const { return *data_->children[0]; }
};
using ListViewArray = BaseListViewArray<int32_t>;
using LargeListViewArray = BaseListViewArray<int64_t>;

class FixedSizeListArray : public ArrayView {
 public:
  using ArrayView::ArrayView;
  int32_t list_size() const { return type().list_size; }
  int64_t value_offset(int64_t i) const { return (data_->offset + i) * type().list_size; }
  const ArrayData& values() const { return *data_->children[0]; }
};

// A struct's slot i is row (offset + i) of every child.
class StructArray : public ArrayView {
 public:
  using ArrayView::ArrayView;
  int num_fields() const { return static_cast<int>(data_->children.size()); }
  const ArrayData& field(int k) const { return *data_->children[k]; }
  int64_t child_index(int64_t i) const { return data_->offset + i; }
};

class UnionArray : public ArrayView {
 public:
  explicit UnionArray(const ArrayData& data);
  bool is_dense() const { return type().id == TypeId::DenseUnion; }
  int8_t type_code(int64_t i) const { return static_cast<int8_t>(buf(1)[data_->offset + i]); }
  // Index of the child that holds slot i.
  int child_id(int64_t i) const { return child_of_code_[static_cast<uint8_t>(type_code(i)) & 127]; }
  // Row of that child: the dense offset, or offset + i for sparse unions.
  int64_t value_offset(int64_t i) const {
    return is_dense() ? load<int32_t>(buf(2) + (data_->offset + i) * 4) : data_->offset + i;
  }
  int num_children() const { return static_cast<int>(data_->children.size()); }
  const ArrayData& child(int k) const { return *data_->children[k]; }

 private:
  int8_t child_of_code_[128];
};

// Dictionary-encoded array: integer indices into dictionary(). The index of every valid slot is
// inside the dictionary; the index stored in a null slot is arbitrary and must not be used.
class DictionaryArray : public ArrayView {
 public:
  using ArrayView::ArrayView;
  int64_t index(int64_t i) const;
  const ArrayData& dictionary() const { return *data_->dictionary; }
  const DataType& index_type() const { return *type().index_type; }
};

class RunEndEncodedArray : public ArrayView {
 public:
  using ArrayView::ArrayView;
  const ArrayData& run_ends() const { return *data_->children[0]; }
  const ArrayData& values() const { return *data_->children[1]; }
  int64_t num_runs() const { return run_ends().length; }
  int64_t run_end(int64_t run) const;
  // The run (row of values()) that covers logical slot i.
  int64_t physical_index(int64_t i) const;
};

// Reads an integer of any integer type at slot i of `data` (used for run ends and indices).
int64_t integer_at(const ArrayData& data, int64_t i);

// Array building for tests and callers that construct batches in code.
ArrayPtr make_array(TypePtr type, int64_t length, int64_t null_count, std::vector<Buffer> buffers,
                    std::vector<ArrayPtr> children = {}, ArrayPtr dictionary = nullptr);

}  // namespace zx::arrow
