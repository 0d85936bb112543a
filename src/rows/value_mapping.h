// The mapping from Arrow values to the values a row object holds, shared by the two row
// serializers (`Unsafe`, `Library`).
//
// A column is read through a tree of ValueReaders built once per column and batch from the
// column's type (one reader class per physical layout and value rule, so the per-slot work is a
// direct indexed read, never a switch on the type). A reader hands each value to a ValueSink:
// the JavaScript side implements the sink with Node-API calls, the tests with a JSON-like text.
//
// The readers of one batch borrow the batch's arrays: keep the batch alive while they are used.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "arrow/array.h"
#include "arrow/types.h"
#include "result.h"
#include "safe_integer.h"

namespace zx::serializer {

enum class RowMode { Unsafe, Library };

// Decimal text of an unscaled 128-bit value with `scale` (negative scales append zeros).
std::string decimal_text(__int128 value, int32_t scale);
// Decimal128 columns whose scale lies beyond this (either sign) have no row value.
inline constexpr int32_t kMaxDecimalScale = 76;

// "<value>_<unit>" with the units "s", "ms", "µs" (U+00B5), "ns". `out` holds 32 bytes;
// returns the length written.
inline constexpr size_t kUnitTextMax = 32;
size_t write_unit_text(char* out, int64_t value, arrow::TimeUnit unit);
std::string unit_text(int64_t value, arrow::TimeUnit unit);
const char* unit_text_suffix(arrow::TimeUnit unit);

// A timestamp's zone that reads as plain epoch counts: none, or "UTC" in any letter case.
bool is_utc_or_none(std::string_view timezone);

// "column \"<name>\" of type <type>", the subject of every failure about one column.
std::string describe_column(std::string_view name, const arrow::DataType& type);

inline constexpr std::string_view kUnsupportedText = "<unsupported type>";

// Field names of a struct (or the columns of a row) in the order the object lists them, after
// duplicates were resolved: `source[k]` is the child that supplies property k.
struct ObjectShape {
  std::vector<std::string> names;
  std::vector<int> source;
};
// Unsafe: ascending byte order; Library: schema order. A repeated name keeps the value of the
// later child in both.
ObjectShape object_shape(const std::vector<std::string>& names, RowMode mode);

// Receives the values of one slot, depth first. Arrays announce their length, objects their
// shape (struct) or entry count (map, each entry a key() then its value).
class ValueSink {
 public:
  virtual ~ValueSink() = default;
  virtual void null() = 0;
  virtual void boolean(bool v) = 0;
  virtual void int32(int32_t v) = 0;
  virtual void uint32(uint32_t v) = 0;
  virtual void number(double v) = 0;
  virtual void bigint(bool negative, uint64_t magnitude) = 0;  // a BigInt of one word
  virtual void string(std::string_view utf8) = 0;
  virtual void unsupported() = 0;  // the string "<unsupported type>"
  virtual void begin_array(int64_t length) = 0;
  virtual void end_array() = 0;
  virtual void begin_struct(const ObjectShape& shape) = 0;
  virtual void end_struct() = 0;
  virtual void begin_map(int64_t entries) = 0;
  virtual void key(std::string_view utf8) = 0;
  virtual void end_map() = 0;
};

// What a reader does in its layout, for callers that fill whole columns at once.
enum class ReaderKind : uint8_t {
  Null,      // every slot null
  Constant,  // Library: every slot "<unsupported type>", null slots included
  Bool,
  Int32,  // value read as int32: int8, int16, int32, uint8, uint16, date32, time32
  UInt32,
  Int64,       // Unsafe: number inside the safe range, BigInt beyond; Library: nearest double
  UInt64,      // Unsafe: number up to 2^53 - 1, BigInt beyond; Library: always BigInt
  Float,       // float16, float32 or float64 (see nan_as_null)
  DictString,  // dictionary of Utf8 / LargeUtf8 values (Unsafe)
  String,      // Utf8, LargeUtf8, Utf8View
  UnitText,    // Library: temporal values as "<count>_<unit>" (int64_at, unit())
  Other,       // nested, decimals, failing readers: read() per slot
};

class ValueReader {
 public:
  explicit ValueReader(const arrow::ArrayData& array, ReaderKind kind = ReaderKind::Other)
      : array_(&array), kind_(kind) {}
  virtual ~ValueReader() = default;

  ReaderKind kind() const { return kind_; }
  const arrow::ArrayData& array() const { return *array_; }
  int64_t length() const { return array_->length; }
  bool is_valid(int64_t i) const { return array_->is_valid(i); }

  // The value of slot i (null for a null slot, unless the reader says otherwise).
  void read(int64_t i, ValueSink& sink) const {
    if (!array_->is_valid(i) && !ignores_validity()) {
      sink.null();
      return;
    }
    read_valid(i, sink);
  }

  // Whether some value below this reader can fail the batch (only then is check() needed).
  bool can_fail() const { return can_fail_; }
  // Fails when slot i, or a value nested in it, cannot be converted. Only for can_fail().
  virtual Status check(int64_t i) const;

  // Typed access for whole-column fills; meaningful for the kind that says so.
  virtual int32_t int32_at(int64_t) const { return 0; }
  virtual uint32_t uint32_at(int64_t) const { return 0; }
  virtual int64_t int64_at(int64_t) const { return 0; }
  virtual uint64_t uint64_at(int64_t) const { return 0; }
  virtual double double_at(int64_t) const { return 0; }
  // Whole-column forms of the above for slots 0..length()-1 (a null slot's entry is
  // unspecified): Int32 and Bool readers fill int32; Int32, UInt32, Int64 and UInt64 readers
  // fill int64 (UInt64 as its bits); numeric and Float readers fill doubles (floats widened).
  virtual void fill_int32(int32_t*) const {}
  virtual void fill_int64(int64_t*) const {}
  virtual void fill_doubles(double*) const {}
  virtual std::string_view string_at(int64_t) const { return {}; }
  // UnitText readers: the unit of the counts.
  virtual arrow::TimeUnit unit() const { return arrow::TimeUnit::Second; }
  // Float readers: NaN and infinities become null (Unsafe).
  bool nan_as_null() const { return nan_as_null_; }
  // DictString: the index of slot i and the dictionary's reader.
  virtual int64_t dictionary_index(int64_t) const { return 0; }
  virtual const ValueReader* dictionary() const { return nullptr; }
  // String readers over one offsets buffer: the bytes of slots [begin, end) in one piece (null
  // data for every other reader), and where slot i starts in it.
  virtual std::string_view contiguous_text(int64_t, int64_t) const { return {}; }
  virtual int64_t text_offset(int64_t) const { return 0; }

  // What the values of slots [begin, end) cost once laid out for JavaScript (kValueCost per
  // value, plus the bytes of each text), nested values included. Computed without laying
  // anything out, in time bounded by the bytes received: values whose cost does not depend on
  // the slot (numbers, nulls, constants) are counted per slot, never visited.
  virtual uint64_t cost(int64_t begin, int64_t end) const;
  // The cost of every slot when it is the same for all of them (0: it depends on the slot).
  virtual uint64_t slot_cost() const;

 protected:
  virtual void read_valid(int64_t i, ValueSink& sink) const = 0;
  virtual bool ignores_validity() const { return false; }

  const arrow::ArrayData* array_;
  ReaderKind kind_;
  bool can_fail_ = false;
  bool nan_as_null_ = false;
};
using ReaderPtr = std::unique_ptr<ValueReader>;

// 1 for valid slots, 0 for null ones; returns the number of null slots.
int64_t fill_validity(const arrow::ArrayData& array, uint8_t* out);

// Unsafe: the reader of a column, or the failure of a type without one.
Result<ReaderPtr> make_unsafe_reader(const arrow::Field& field, const arrow::ArrayData& array);
// Library, top-level column: every type has a reader.
ReaderPtr make_library_reader(const arrow::Field& field, const arrow::ArrayData& array);

// The laid-out cost of one value (a JavaScript value's slot, handle and header) and of one text
// byte; saturating arithmetic keeps hostile claims from wrapping.
inline constexpr uint64_t kValueCost = 32;
uint64_t add_cost(uint64_t a, uint64_t b);
uint64_t mul_cost(uint64_t a, uint64_t b);

// The most a batch may lay out for JavaScript (typed-array columns, texts, nested values), by
// the cost above: 64 MiB, 16 times the 4 MiB a message has on the wire. Honest batches stay far
// below; a layout whose rows share bytes (string views pointing at one long string, lists of
// nulls) can claim far more than it carries, and fails its batch before anything is laid out.
inline constexpr uint64_t kMaxBatchLayoutBytes = uint64_t{64} << 20;
// Text and nested values are laid out a piece at a time, as their rows are reached: a piece is
// up to kTextPieceValues rows, fewer when its rows would lay out more than kPieceBytes (one row
// at least).
inline constexpr uint64_t kPieceBytes = uint64_t{1} << 20;
// Rows a batch may claim beyond what its data accounts for: a batch of no columns, or of
// columns that hold no bytes per row (nulls, empty structs), may claim at most this many rows;
// others at most 8 per byte of their message body (a one-bit column). Checked when the batch is
// decoded (arrow/decoder.h: kMaxRowsWithoutData).

// A column of Latin-1 texts (ASCII strings, Library unit texts) for the JavaScript side, which
// makes each piece one string and every value a slice of it: `bounds` holds (start, end) per
// slot within its piece (start 0xFFFFFFFF for a null slot), found on a worker thread; piece k
// holds slots [rows_per_piece * k, rows_per_piece * (k + 1)) and is laid out only when its rows
// are reached (piece()). A take of rows stops at the end of a piece, so each run the JavaScript
// side builds slices one.
inline constexpr int64_t kTextPieceValues = 128;
struct TextColumn {
  const ValueReader* reader = nullptr;
  int64_t rows_per_piece = kTextPieceValues;
  bool contiguous = false;  // the values lie in one buffer in slot order (Utf8, LargeUtf8)
  std::vector<uint32_t> bounds;
  // The text of piece k: a view of the column's own bytes when they lie in one piece, else laid
  // out into `scratch`.
  std::string_view piece(size_t k, std::string& scratch) const;
};
// Null when the column is not text or not all Latin-1 (ASCII for UTF-8 strings).
std::unique_ptr<TextColumn> prepare_text(const ValueReader& reader, int64_t rows_per_piece);

// A column of numbers, booleans or dictionary codes laid out on a worker thread as the contents
// of a JavaScript typed array (kinds in rows/column_kinds.h), so that the JavaScript thread only copies
// it: `values` (length × element size bytes), `valid` for 'V' (1 valid, 0 null), and for 'D'
// the dictionary slots the codes refer to, in code order (code entries.size() is null).
enum class ElementType : uint8_t { Uint8, Int32, Float64, BigInt64, BigUint64 };
struct NumericColumn {
  char kind = 'I';  // 'B', 'I', 'f', 'V' or 'D' (rows/column_kinds.h)
  ElementType type = ElementType::Float64;
  std::vector<uint8_t> values;
  std::vector<uint8_t> valid;
  std::vector<int64_t> entries;
};
// Null when the column is none of these (or, under Unsafe, mixes integers inside and beyond
// the safe range, which then become numbers and BigInts one by one).
std::unique_ptr<NumericColumn> prepare_numeric(const ValueReader& reader, RowMode mode);

// The readers of a batch's columns plus the row shape. `failure` set when the batch cannot be
// converted (Unsafe); its message names the column and its type.
struct BatchPlan {
  arrow::RecordBatchPtr batch;
  std::vector<ReaderPtr> columns;  // one per schema field
  ObjectShape shape;
  std::vector<std::unique_ptr<TextColumn>> texts;        // per schema field, where prepared
  std::vector<std::unique_ptr<NumericColumn>> numerics;  // likewise
  // Rows per piece of text and nested values (texts and the columns made value by value).
  int64_t rows_per_piece = kTextPieceValues;
  // What the batch holds while it waits: its buffers, and the columns prepared for JavaScript
  // (counted twice: here and as the typed arrays made from them).
  size_t held_bytes = 0;
};
Result<std::shared_ptr<BatchPlan>> plan_batch(arrow::RecordBatchPtr batch, RowMode mode);

}  // namespace zx::serializer
