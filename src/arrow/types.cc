/*
 * Answers three kinds of question about Arrow types: how their arrays are laid out, whether two of
 * them are equal, and how they read as text. It also holds the factories that build them.
 * Buffer-walking code goes from a type to its Layout with layout_of, then to the buffer table with
 * layout_buffers, and asks byte_width for the value size of fixed-width data. The factories fill
 * in a fresh DataType and hand it out as a pointer to const, so a type can be shared once it is
 * built. Comparison and printing recurse through child fields and through the index and value
 * types of dictionaries.
 */
#include "arrow/types.h"

#include <iterator>

namespace zx::arrow {

Layout layout_of(const DataType& type) {
  switch (type.id) {
    case TypeId::Null: return Layout::Null;
    case TypeId::Bool: return Layout::Bool;
    case TypeId::Binary:
    case TypeId::Utf8: return Layout::Binary;
    case TypeId::LargeBinary:
    case TypeId::LargeUtf8: return Layout::LargeBinary;
    case TypeId::BinaryView:
    case TypeId::Utf8View: return Layout::BinaryView;
    // A map is stored as a list whose single child is the struct of entries, so it needs no layout
    // of its own.
    case TypeId::List:
    case TypeId::Map: return Layout::List;
    case TypeId::LargeList: return Layout::LargeList;
    case TypeId::ListView: return Layout::ListView;
    case TypeId::LargeListView: return Layout::LargeListView;
    case TypeId::FixedSizeList: return Layout::FixedSizeList;
    case TypeId::Struct: return Layout::Struct;
    case TypeId::SparseUnion: return Layout::SparseUnion;
    case TypeId::DenseUnion: return Layout::DenseUnion;
    case TypeId::RunEndEncoded: return Layout::RunEndEncoded;
    // Covers integers, floats, decimals, temporal types, FixedSizeBinary and Dictionary, whose
    // array buffers hold the indices. A new TypeId with any other layout needs its own case above,
    // or it will be treated as fixed-width without a warning.
    default: return Layout::FixedWidth;
  }
}

// Returns a reference into a static table, so the result stays valid for the whole run and callers
// may keep it.
const LayoutBuffers& layout_buffers(Layout layout) {
  // Indexed by Layout, in its declaration order.
  static constexpr LayoutBuffers kTable[] = {
      /* Null          */ {1, false, false, 0},
      /* Bool          */ {2, true, false, 0},
      /* FixedWidth    */ {2, true, false, 0},
      /* Binary        */ {3, true, false, 0},
      /* LargeBinary   */ {3, true, false, 0},
      /* BinaryView    */ {2, true, true, 0},
      /* List          */ {2, true, false, 1},
      /* LargeList     */ {2, true, false, 1},
      /* ListView      */ {3, true, false, 1},
      /* LargeListView */ {3, true, false, 1},
      /* FixedSizeList */ {1, true, false, 1},
      /* Struct        */ {1, true, false, kChildPerField},
      /* SparseUnion   */ {2, false, false, kChildPerField},
      /* DenseUnion    */ {3, false, false, kChildPerField},
      /* RunEndEncoded */ {1, false, false, 2},
  };
  // Checks the number of rows, 15 for enumerators 0 to 14, but not their order. RunEndEncoded has
  // to remain the last enumerator: one added after it would pass this check and index beyond the
  // table.
  static_assert(std::size(kTable) == static_cast<size_t>(Layout::RunEndEncoded) + 1);
  return kTable[static_cast<size_t>(layout)];
}

// A result of 0 means there is no whole-byte width, as for Bool, whose values are bit-packed, and
// for nested or variable-length types.
int byte_width(const DataType& type) {
  switch (type.id) {
    case TypeId::Int8:
    case TypeId::UInt8: return 1;
    case TypeId::Int16:
    case TypeId::UInt16:
    case TypeId::Float16: return 2;
    case TypeId::Int32:
    case TypeId::UInt32:
    case TypeId::Float32:
    case TypeId::Decimal32:
    case TypeId::Date32:
    case TypeId::Time32:
    case TypeId::IntervalYearMonth: return 4;
    case TypeId::Int64:
    case TypeId::UInt64:
    case TypeId::Float64:
    case TypeId::Decimal64:
    case TypeId::Date64:
    case TypeId::Time64:
    case TypeId::Timestamp:
    case TypeId::Duration:
    case TypeId::IntervalDayTime: return 8;
    case TypeId::Decimal128:
    case TypeId::IntervalMonthDayNano: return 16;
    case TypeId::Decimal256: return 32;
    // The one width that comes from the type's own parameter instead of its id.
    case TypeId::FixedSizeBinary: return type.byte_width;
    // The stored values are indices, so int16 indices into strings give 2 whatever the strings'
    // length. A dictionary type with no index type gives 0.
    case TypeId::Dictionary: return type.index_type ? byte_width(*type.index_type) : 0;
    default: return 0;
  }
}

// Both range tests rely on TypeId declaring Int8 to Int64 and then UInt8 to UInt64 without a gap.
// An enumerator inserted among them would count as an integer.
bool is_integer(TypeId id) { return id >= TypeId::Int8 && id <= TypeId::UInt64; }
bool is_signed_integer(TypeId id) { return id >= TypeId::Int8 && id <= TypeId::Int64; }

// Two absent types are equal and an absent one differs from any present one, so types without
// index_type and value_type compare cleanly in equals.
static bool equal_ptr(const TypePtr& a, const TypePtr& b) {
  if (!a || !b) return !a && !b;
  return equals(*a, *b);
}

bool equals(const DataType& a, const DataType& b) {
  // Shortcut for shared types: two calls of int32() yield the same object, and no members need
  // comparing.
  if (&a == &b) return true;
  // Every parameter is compared, including those that do not apply to the id. This works because
  // unused ones keep their defaults; a stray value in one makes two otherwise identical types
  // unequal. Dictionary ids count as well, so the same index and value types under ids 1 and 2
  // differ. The child counts must match here before the loop below can index both vectors.
  if (a.id != b.id || a.byte_width != b.byte_width || a.list_size != b.list_size || a.precision != b.precision ||
      a.scale != b.scale || a.unit != b.unit || a.timezone != b.timezone || a.keys_sorted != b.keys_sorted ||
      a.type_codes != b.type_codes || a.dictionary_id != b.dictionary_id || a.ordered != b.ordered ||
      a.children.size() != b.children.size())
    return false;
  for (size_t i = 0; i < a.children.size(); ++i)
    if (!equals(*a.children[i], *b.children[i])) return false;
  return equal_ptr(a.index_type, b.index_type) && equal_ptr(a.value_type, b.value_type);
}

// Metadata is compared as a sequence, so the same pairs in a different order make the fields
// unequal.
bool equals(const Field& a, const Field& b) {
  return a.name == b.name && a.nullable == b.nullable && a.metadata == b.metadata && equal_ptr(a.type, b.type);
}

// Fields are matched by position, not by name: a schema with columns a, b is not equal to one with
// b, a.
bool equals(const Schema& a, const Schema& b) {
  if (a.metadata != b.metadata || a.fields.size() != b.fields.size()) return false;
  for (size_t i = 0; i < a.fields.size(); ++i)
    if (!equals(*a.fields[i], *b.fields[i])) return false;
  return true;
}

// With no default label, compilers can warn when a new enumerator lacks a case. The final return
// handles a value outside the enumerators.
const char* unit_suffix(TimeUnit unit) {
  switch (unit) {
    case TimeUnit::Second: return "s";
    case TimeUnit::Milli: return "ms";
    case TimeUnit::Micro: return "us";
    case TimeUnit::Nano: return "ns";
  }
  return "?";
}

// Gives the stem that to_string extends with parameters. Some spellings differ from the
// enumerator, such as "halffloat" for Float16 and "string" for Utf8.
static const char* base_name(TypeId id) {
  switch (id) {
    case TypeId::Null: return "null";
    case TypeId::Bool: return "bool";
    case TypeId::Int8: return "int8";
    case TypeId::Int16: return "int16";
    case TypeId::Int32: return "int32";
    case TypeId::Int64: return "int64";
    case TypeId::UInt8: return "uint8";
    case TypeId::UInt16: return "uint16";
    case TypeId::UInt32: return "uint32";
    case TypeId::UInt64: return "uint64";
    case TypeId::Float16: return "halffloat";
    case TypeId::Float32: return "float";
    case TypeId::Float64: return "double";
    case TypeId::Decimal32: return "decimal32";
    case TypeId::Decimal64: return "decimal64";
    case TypeId::Decimal128: return "decimal128";
    case TypeId::Decimal256: return "decimal256";
    case TypeId::Date32: return "date32";
    case TypeId::Date64: return "date64";
    case TypeId::Time32: return "time32";
    case TypeId::Time64: return "time64";
    case TypeId::Timestamp: return "timestamp";
    case TypeId::Duration: return "duration";
    case TypeId::IntervalYearMonth: return "interval_months";
    case TypeId::IntervalDayTime: return "interval_day_time";
    case TypeId::IntervalMonthDayNano: return "interval_month_day_nano";
    case TypeId::Binary: return "binary";
    case TypeId::Utf8: return "string";
    case TypeId::LargeBinary: return "large_binary";
    case TypeId::LargeUtf8: return "large_string";
    case TypeId::BinaryView: return "binary_view";
    case TypeId::Utf8View: return "string_view";
    case TypeId::FixedSizeBinary: return "fixed_size_binary";
    case TypeId::List: return "list";
    case TypeId::LargeList: return "large_list";
    case TypeId::ListView: return "list_view";
    case TypeId::LargeListView: return "large_list_view";
    case TypeId::FixedSizeList: return "fixed_size_list";
    case TypeId::Struct: return "struct";
    case TypeId::Map: return "map";
    case TypeId::SparseUnion: return "sparse_union";
    case TypeId::DenseUnion: return "dense_union";
    case TypeId::Dictionary: return "dictionary";
    case TypeId::RunEndEncoded: return "run_end_encoded";
  }
  return "?";
}

// Types with scalar parameters return from the switch; the rest fall through to the child list.
// The text is no substitute for equals: it leaves out nullability, metadata, type codes,
// keys_sorted, and a dictionary's id and ordered flag, so unequal types can print alike.
std::string to_string(const DataType& t) {
  std::string s = base_name(t.id);
  switch (t.id) {
    case TypeId::Decimal32:
    case TypeId::Decimal64:
    case TypeId::Decimal128:
    // Precision 10 and scale 2 print as "decimal128(10, 2)".
    case TypeId::Decimal256: return s + "(" + std::to_string(t.precision) + ", " + std::to_string(t.scale) + ")";
    case TypeId::Time32:
    case TypeId::Time64:
    case TypeId::Duration: return s + "[" + unit_suffix(t.unit) + "]";
    case TypeId::Timestamp: return s + "[" + unit_suffix(t.unit) + (t.timezone.empty() ? "" : ", " + t.timezone) + "]";
    case TypeId::FixedSizeBinary: return s + "[" + std::to_string(t.byte_width) + "]";
    case TypeId::Dictionary:
      // Prints for example "dictionary<values=string, indices=int8>", with "?" for a part that is
      // not set.
      return s + "<values=" + (t.value_type ? to_string(*t.value_type) : "?") +
             ", indices=" + (t.index_type ? to_string(*t.index_type) : "?") + ">";
    default: break;
  }
  // A struct without fields also ends here and prints as plain "struct", with no brackets.
  if (t.children.empty()) return s;
  s += "<";
  for (size_t i = 0; i < t.children.size(); ++i) {
    if (i) s += ", ";
    // Both the child and its type must be set, since they are dereferenced without a test.
    s += t.children[i]->name + ": " + to_string(*t.children[i]->type);
  }
  s += ">";
  // The size follows the closing bracket, as in "fixed_size_list<item: int32>[3]".
  if (t.id == TypeId::FixedSizeList) s += "[" + std::to_string(t.list_size) + "]";
  return s;
}

// Allocates a new object on each call; the conversion to TypePtr makes it const for every holder.
static TypePtr make(TypeId id) {
  auto t = std::make_shared<DataType>();
  t->id = id;
  return t;
}

// Unlike the named factories below, this returns a separate object each time. It is still equal to
// theirs by equals, just not by address.
TypePtr primitive(TypeId id) { return make(id); }
// This and the parameterless factories down to date64 create their type on the first call, which
// C++ makes thread-safe for a local static, and then return pointers to that same object.
TypePtr null_type() {
  static const TypePtr t = make(TypeId::Null);
  return t;
}
TypePtr boolean() {
  static const TypePtr t = make(TypeId::Bool);
  return t;
}
TypePtr int8() {
  static const TypePtr t = make(TypeId::Int8);
  return t;
}
TypePtr int16() {
  static const TypePtr t = make(TypeId::Int16);
  return t;
}
TypePtr int32() {
  static const TypePtr t = make(TypeId::Int32);
  return t;
}
TypePtr int64() {
  static const TypePtr t = make(TypeId::Int64);
  return t;
}
TypePtr uint8() {
  static const TypePtr t = make(TypeId::UInt8);
  return t;
}
TypePtr uint16() {
  static const TypePtr t = make(TypeId::UInt16);
  return t;
}
TypePtr uint32() {
  static const TypePtr t = make(TypeId::UInt32);
  return t;
}
TypePtr uint64() {
  static const TypePtr t = make(TypeId::UInt64);
  return t;
}
TypePtr float16() {
  static const TypePtr t = make(TypeId::Float16);
  return t;
}
TypePtr float32() {
  static const TypePtr t = make(TypeId::Float32);
  return t;
}
TypePtr float64() {
  static const TypePtr t = make(TypeId::Float64);
  return t;
}
TypePtr utf8() {
  static const TypePtr t = make(TypeId::Utf8);
  return t;
}
TypePtr binary() {
  static const TypePtr t = make(TypeId::Binary);
  return t;
}
TypePtr large_utf8() {
  static const TypePtr t = make(TypeId::LargeUtf8);
  return t;
}
TypePtr large_binary() {
  static const TypePtr t = make(TypeId::LargeBinary);
  return t;
}
TypePtr utf8_view() {
  static const TypePtr t = make(TypeId::Utf8View);
  return t;
}
TypePtr binary_view() {
  static const TypePtr t = make(TypeId::BinaryView);
  return t;
}
TypePtr date32() {
  static const TypePtr t = make(TypeId::Date32);
  return t;
}
TypePtr date64() {
  static const TypePtr t = make(TypeId::Date64);
  return t;
}

// Widths 32, 64 and 256 select their own type, and every other value selects Decimal128. Precision
// and scale are stored as given.
TypePtr decimal(int bit_width, int32_t precision, int32_t scale) {
  TypeId id = bit_width == 32    ? TypeId::Decimal32
              : bit_width == 64  ? TypeId::Decimal64
              : bit_width == 256 ? TypeId::Decimal256
                                 : TypeId::Decimal128;
  auto t = std::make_shared<DataType>();
  t->id = id;
  t->precision = precision;
  t->scale = scale;
  return t;
}

// Shared by the four types that carry a unit. Only timestamp passes a zone; for the others it
// stays empty.
static TypePtr with_unit(TypeId id, TimeUnit unit, std::string tz = {}) {
  auto t = std::make_shared<DataType>();
  t->id = id;
  t->unit = unit;
  t->timezone = std::move(tz);
  return t;
}
TypePtr time32(TimeUnit unit) { return with_unit(TypeId::Time32, unit); }
TypePtr time64(TimeUnit unit) { return with_unit(TypeId::Time64, unit); }
TypePtr timestamp(TimeUnit unit, std::string tz) { return with_unit(TypeId::Timestamp, unit, std::move(tz)); }
TypePtr duration(TimeUnit unit) { return with_unit(TypeId::Duration, unit); }

// The width set here is what byte_width later returns for the type.
TypePtr fixed_size_binary(int32_t width) {
  auto t = std::make_shared<DataType>();
  t->id = TypeId::FixedSizeBinary;
  t->byte_width = width;
  return t;
}

// For types described fully by their id and children. The result is already const, so a factory
// that must set a further parameter builds its DataType itself.
static TypePtr nested(TypeId id, std::vector<FieldPtr> children) {
  auto t = std::make_shared<DataType>();
  t->id = id;
  t->children = std::move(children);
  return t;
}
TypePtr list(FieldPtr item) { return nested(TypeId::List, {std::move(item)}); }
TypePtr large_list(FieldPtr item) { return nested(TypeId::LargeList, {std::move(item)}); }
TypePtr list_view(FieldPtr item) { return nested(TypeId::ListView, {std::move(item)}); }
TypePtr large_list_view(FieldPtr item) { return nested(TypeId::LargeListView, {std::move(item)}); }
// Does not use nested because list_size has to be set before the type becomes const.
TypePtr fixed_size_list(FieldPtr item, int32_t list_size) {
  auto t = std::make_shared<DataType>();
  t->id = TypeId::FixedSizeList;
  t->list_size = list_size;
  t->children = {std::move(item)};
  return t;
}
TypePtr struct_(std::vector<FieldPtr> fields) { return nested(TypeId::Struct, std::move(fields)); }
// Wraps key and item in a non-nullable "entries" struct, which gives the map the single child that
// the List layout expects. The key field's own nullability is kept as the caller set it.
TypePtr map(FieldPtr key, FieldPtr item, bool keys_sorted) {
  auto entries = field("entries", struct_({std::move(key), std::move(item)}), false);
  auto t = std::make_shared<DataType>();
  t->id = TypeId::Map;
  t->keys_sorted = keys_sorted;
  t->children = {std::move(entries)};
  return t;
}
// Codes pair with members by position: with codes 5 and 7, the second member has type code 7.
// Callers must pass as many codes as members, as the lengths are not compared here.
static TypePtr make_union(TypeId id, std::vector<FieldPtr> members, std::vector<int8_t> codes) {
  auto t = std::make_shared<DataType>();
  t->id = id;
  t->children = std::move(members);
  t->type_codes = std::move(codes);
  return t;
}
TypePtr sparse_union(std::vector<FieldPtr> members, std::vector<int8_t> codes) {
  return make_union(TypeId::SparseUnion, std::move(members), std::move(codes));
}
TypePtr dense_union(std::vector<FieldPtr> members, std::vector<int8_t> codes) {
  return make_union(TypeId::DenseUnion, std::move(members), std::move(codes));
}
// The children stay empty even when the values are nested; Field::children looks them up through
// value_type instead.
TypePtr dictionary(TypePtr index_type, TypePtr value_type, int64_t id, bool ordered) {
  auto t = std::make_shared<DataType>();
  t->id = TypeId::Dictionary;
  t->index_type = std::move(index_type);
  t->value_type = std::move(value_type);
  t->dictionary_id = id;
  t->ordered = ordered;
  return t;
}
// Child order matters, since the layout defines child 0 as run ends and child 1 as values. Run
// ends are non-nullable, while values take the nullable default of field.
TypePtr run_end_encoded(TypePtr run_end_type, TypePtr value_type) {
  return nested(TypeId::RunEndEncoded,
                {field("run_ends", std::move(run_end_type), false), field("values", std::move(value_type))});
}
FieldPtr field(std::string name, TypePtr type, bool nullable, Metadata metadata) {
  auto f = std::make_shared<Field>();
  f->name = std::move(name);
  f->type = std::move(type);
  f->nullable = nullable;
  f->metadata = std::move(metadata);
  return f;
}

}  // namespace zx::arrow
