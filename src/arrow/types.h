// Arrow data types, fields and schemas.
//
// A DataType is an immutable value shared by pointer (TypePtr). Its `id` names the logical type;
// the parameters that apply to that id are filled in, the others keep their defaults. Nested
// types hold their children as fields. A dictionary-encoded column has a type whose id is
// TypeId::Dictionary: `index_type` is the integer type of the stored indices, `value_type` the
// type of the dictionary's values, `dictionary_id` the id that dictionary batches refer to.
//
// The physical layout (which buffers an array has and how they are read) depends only on
// layout_of(type); code that walks buffers switches on Layout, never on TypeId.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace zx::arrow {

enum class TypeId : uint8_t {
  Null,
  Bool,
  Int8,
  Int16,
  Int32,
  Int64,
  UInt8,
  UInt16,
  UInt32,
  UInt64,
  Float16,
  Float32,
  Float64,
  Decimal32,
  Decimal64,
  Decimal128,
  Decimal256,
  Date32,  // days since the epoch
  Date64,  // milliseconds since the epoch
  Time32,
  Time64,
  Timestamp,
  Duration,
  IntervalYearMonth,     // int32 months
  IntervalDayTime,       // int32 days, int32 milliseconds
  IntervalMonthDayNano,  // int32 months, int32 days, int64 nanoseconds
  Binary,
  Utf8,
  LargeBinary,
  LargeUtf8,
  BinaryView,
  Utf8View,
  FixedSizeBinary,
  List,
  LargeList,
  ListView,
  LargeListView,
  FixedSizeList,
  Struct,
  Map,
  SparseUnion,
  DenseUnion,
  Dictionary,
  RunEndEncoded,
};

enum class TimeUnit : uint8_t { Second, Milli, Micro, Nano };

// How an array of a type is laid out in memory. Buffer 0 is always the validity bitmap slot
// (empty when there is none, and always empty for Null, unions and run-end encoded arrays).
enum class Layout : uint8_t {
  Null,           // no buffers
  Bool,           // validity, bit-packed values
  FixedWidth,     // validity, values of byte_width(type) bytes
  Binary,         // validity, int32 offsets, data
  LargeBinary,    // validity, int64 offsets, data
  BinaryView,     // validity, 16-byte views, variadic data buffers...
  List,           // validity, int32 offsets; child 0
  LargeList,      // validity, int64 offsets; child 0
  ListView,       // validity, int32 offsets, int32 sizes; child 0
  LargeListView,  // validity, int64 offsets, int64 sizes; child 0
  FixedSizeList,  // validity; child 0
  Struct,         // validity; one child per field
  SparseUnion,    // (none), int8 type codes; one child per alternative
  DenseUnion,     // (none), int8 type codes, int32 offsets; one child per alternative
  RunEndEncoded,  // (none); child 0 run ends, child 1 values
};

// The buffers and children of a layout: the one table that the decoder, the validator and the
// encoder walk. `buffers` counts the ArrayData slots, the validity slot included. An IPC message
// carries every slot except the validity slot of a layout without validity (Null, unions, run-end
// encoded), which stays empty in ArrayData.
struct LayoutBuffers {
  uint8_t buffers;  // fixed buffer slots, validity slot included
  bool validity;    // slot 0 is a validity bitmap carried in IPC
  bool variadic;    // data buffers follow the fixed ones (BinaryView), counted per message
  int8_t children;  // child arrays, or kChildPerField: one per child field of the type
};
inline constexpr int8_t kChildPerField = -1;
const LayoutBuffers& layout_buffers(Layout layout);

// Nesting depth of types and arrays accepted anywhere (a list of lists of ... counts one per
// level): decoded schemas, validated and encoded arrays. Bounds the recursion of every tree walk.
inline constexpr int kMaxNestingDepth = 64;

struct DataType;
struct Field;
using TypePtr = std::shared_ptr<const DataType>;
using FieldPtr = std::shared_ptr<const Field>;

struct KeyValue {
  std::string key;
  std::string value;
  bool operator==(const KeyValue&) const = default;
};
using Metadata = std::vector<KeyValue>;

struct DataType {
  TypeId id = TypeId::Null;

  // FixedSizeBinary: bytes per value. FixedSizeList: values per slot.
  int32_t byte_width = 0;
  int32_t list_size = 0;
  // Decimals.
  int32_t precision = 0;
  int32_t scale = 0;
  // Time32, Time64, Timestamp, Duration.
  TimeUnit unit = TimeUnit::Second;
  // Timestamp: the time zone name; empty means a timestamp without time zone.
  std::string timezone;
  // Map.
  bool keys_sorted = false;
  // Unions: the type code of each child, in child order.
  std::vector<int8_t> type_codes;
  // List kinds and Map (one child), Struct and unions (one per member), RunEndEncoded (run
  // ends, values).
  std::vector<FieldPtr> children;
  // Dictionary.
  TypePtr index_type;
  TypePtr value_type;
  int64_t dictionary_id = 0;
  bool ordered = false;

  int num_children() const { return static_cast<int>(children.size()); }
  const Field& child(int i) const { return *children[i]; }
  bool is_dictionary() const { return id == TypeId::Dictionary; }
};

struct Field {
  std::string name;
  TypePtr type;
  bool nullable = true;
  Metadata metadata;

  const DataType& data_type() const { return *type; }
  // The dictionary type (index type, value type, id) when the field is dictionary-encoded.
  const DataType* dictionary_encoding() const { return type->is_dictionary() ? type.get() : nullptr; }
  // Child fields of the field's values (of the dictionary values when dictionary-encoded).
  const std::vector<FieldPtr>& children() const {
    return type->is_dictionary() ? type->value_type->children : type->children;
  }
};

struct Schema {
  std::vector<FieldPtr> fields;
  Metadata metadata;

  int num_fields() const { return static_cast<int>(fields.size()); }
  const Field& field(int i) const { return *fields[i]; }
};
using SchemaPtr = std::shared_ptr<const Schema>;

// Physical layout of a type (a dictionary type has the layout of its index type).
Layout layout_of(const DataType& type);
// Bytes per value for Layout::FixedWidth types (index width for dictionaries), 0 otherwise.
int byte_width(const DataType& type);
bool is_integer(TypeId id);
bool is_signed_integer(TypeId id);
// Structural equality: ids, parameters, children (names, nullability, metadata, types).
bool equals(const DataType& a, const DataType& b);
bool equals(const Field& a, const Field& b);
bool equals(const Schema& a, const Schema& b);
// A readable name such as "timestamp[ms, UTC]" or "list<item: int32>", for messages and tests.
std::string to_string(const DataType& type);
const char* unit_suffix(TimeUnit unit);  // "s", "ms", "us", "ns"

// Constructors for building types in code (tests, encoder callers).
TypePtr null_type();
TypePtr boolean();
TypePtr int8();
TypePtr int16();
TypePtr int32();
TypePtr int64();
TypePtr uint8();
TypePtr uint16();
TypePtr uint32();
TypePtr uint64();
TypePtr float16();
TypePtr float32();
TypePtr float64();
TypePtr utf8();
TypePtr binary();
TypePtr large_utf8();
TypePtr large_binary();
TypePtr utf8_view();
TypePtr binary_view();
TypePtr date32();
TypePtr date64();
TypePtr primitive(TypeId id);  // any type without parameters
TypePtr decimal(int bit_width, int32_t precision, int32_t scale);
TypePtr time32(TimeUnit unit);
TypePtr time64(TimeUnit unit);
TypePtr timestamp(TimeUnit unit, std::string timezone = {});
TypePtr duration(TimeUnit unit);
TypePtr fixed_size_binary(int32_t byte_width);
TypePtr list(FieldPtr item);
TypePtr large_list(FieldPtr item);
TypePtr list_view(FieldPtr item);
TypePtr large_list_view(FieldPtr item);
TypePtr fixed_size_list(FieldPtr item, int32_t list_size);
TypePtr struct_(std::vector<FieldPtr> fields);
TypePtr map(FieldPtr key, FieldPtr item, bool keys_sorted = false);
TypePtr sparse_union(std::vector<FieldPtr> members, std::vector<int8_t> type_codes);
TypePtr dense_union(std::vector<FieldPtr> members, std::vector<int8_t> type_codes);
TypePtr dictionary(TypePtr index_type, TypePtr value_type, int64_t id, bool ordered = false);
TypePtr run_end_encoded(TypePtr run_end_type, TypePtr value_type);
FieldPtr field(std::string name, TypePtr type, bool nullable = true, Metadata metadata = {});

}  // namespace zx::arrow
