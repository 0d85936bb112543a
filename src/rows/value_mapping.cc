/*
 * Chooses for each column of a batch a reader that turns its slots into JavaScript values, and
 * plans how the batch is laid out. plan_batch drives the work: it builds the readers, runs check()
 * over the rows of those that can fail, settles which fields form the row object, and adds up the
 * layout cost before it prepares typed arrays and text bounds. Values are read only after the
 * checks, and read_valid() relies on that. Nested readers own the readers of their children and
 * address them by child slot. Unsafe rejects what it cannot convert, while Library puts a fixed
 * text in its place.
 */
#include "rows/value_mapping.h"

#include "rows/column_kinds.h"

#include <algorithm>
#include <charconv>
#include <climits>
#include <cmath>
#include <cstring>
#include <limits>
#include <numeric>
#include <unordered_map>

namespace zx::serializer {

using arrow::ArrayData;
using arrow::DataType;
using arrow::TimeUnit;
using arrow::TypeId;

// ---------------------------------------------------------------------------------------------
// Texts

std::string decimal_text(__int128 value, int32_t scale) {
  const bool negative = value < 0;
  // Negating after the cast to unsigned gives the right magnitude even for -2^127, whose signed
  // negation would overflow.
  unsigned __int128 magnitude = negative ? -static_cast<unsigned __int128>(value)
                                         : static_cast<unsigned __int128>(value);
  char digits[48];
  size_t n = 0;
  // Digits come out lowest first and are reversed below. The loop runs at least once, so zero
  // yields "0"; a 128-bit magnitude has at most 39 digits, which fits the buffer.
  do {
    digits[n++] = static_cast<char>('0' + static_cast<int>(magnitude % 10));
    magnitude /= 10;
  } while (magnitude != 0);
  std::reverse(digits, digits + n);
  const std::string_view d(digits, n);
  const bool zero = n == 1 && digits[0] == '0';

  std::string out;
  if (negative) out += '-';
  // A negative scale appends zeros: 12 with scale -3 gives "12000", while zero stays "0" instead
  // of "0000". The scale is widened before it is negated, so the smallest int32 does not overflow.
  if (scale <= 0) {
    out += d;
    if (!zero) out.append(static_cast<size_t>(-static_cast<int64_t>(scale)), '0');
  } else if (n > static_cast<size_t>(scale)) {
    // More digits than the scale: the point goes inside the number. 12345 with scale 2 splits
    // after n - 2 = 3 digits and gives "123.45".
    out += d.substr(0, n - static_cast<size_t>(scale));
    out += '.';
    out += d.substr(n - static_cast<size_t>(scale));
  } else {
    // No digit is left for the integer part, so zeros fill the gap: 5 with scale 3 gives "0.005",
    // 123 with scale 3 gives "0.123", and zero with scale 2 gives "0.00".
    out += "0.";
    out.append(static_cast<size_t>(scale) - n, '0');
    out += d;
  }
  return out;
}

const char* unit_text_suffix(TimeUnit unit) {
  switch (unit) {
    case TimeUnit::Second: return "s";
    case TimeUnit::Milli: return "ms";
    // The micro sign in UTF-8 takes two bytes; latin1_unit_text() writes its own one-byte form
    // instead of using this suffix.
    case TimeUnit::Micro: return "\xC2\xB5s";
    case TimeUnit::Nano: return "ns";
  }
  return "";
}

// Returns the length and writes no terminator: 1500 in milliseconds gives "1500_ms" and 7. The
// longest result is 24 bytes: 20 for the count, one underscore and three for the micro suffix.
size_t write_unit_text(char* out, int64_t value, TimeUnit unit) {
  // The longest int64, -9223372036854775808, has exactly 20 characters, so to_chars cannot run out
  // of room and its error code need not be read.
  char* p = std::to_chars(out, out + 20, value).ptr;
  *p++ = '_';
  for (const char* s = unit_text_suffix(unit); *s; ++s) *p++ = *s;
  return static_cast<size_t>(p - out);
}

std::string unit_text(int64_t value, TimeUnit unit) {
  char buf[kUnitTextMax];
  return std::string(buf, write_unit_text(buf, value, unit));
}

// Accepts an empty zone and "UTC" in any mix of cases. Other spellings of the same zone, such as
// "Etc/UTC" or "+00:00", fail the length test. The letters are folded by hand, so the process's
// locale plays no part.
bool is_utc_or_none(std::string_view tz) {
  if (tz.empty()) return true;
  if (tz.size() != 3) return false;
  auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; };
  return lower(tz[0]) == 'u' && lower(tz[1]) == 't' && lower(tz[2]) == 'c';
}

std::string describe_column(std::string_view name, const DataType& type) {
  std::string out = "column \"";
  out += name;
  out += "\" of type ";
  out += arrow::to_string(type);
  return out;
}

// Decides which fields form the object and in which order: source[p] is the index of the field
// that supplies names[p]. For the names b, a, b, Unsafe gives names a, b with sources 1, 2 (sorted
// by bytes), and Library gives names b, a with sources 2, 1 (order of first appearance). In both,
// the last field of a repeated name supplies the value.
ObjectShape object_shape(const std::vector<std::string>& names, RowMode mode) {
  // The later of two equal names supplies the value: keep, per name, its last index.
  std::vector<int> order(names.size());
  std::iota(order.begin(), order.end(), 0);
  if (mode == RowMode::Unsafe) {
    // The sort has to be stable: it keeps equal names in field order, which is what makes the last
    // of a run the last one declared.
    std::stable_sort(order.begin(), order.end(), [&](int a, int b) { return names[a] < names[b]; });
  }
  ObjectShape shape;
  std::vector<int> first_slot_of;  // Library: position of a name already placed
  for (size_t k = 0; k < order.size(); ++k) {
    const int idx = order[k];
    if (mode == RowMode::Unsafe) {
      // Equal names are adjacent after the stable sort; the last of a run wins.
      if (k + 1 < order.size() && names[order[k + 1]] == names[idx]) continue;
      shape.names.push_back(names[idx]);
      shape.source.push_back(idx);
    } else {
      bool replaced = false;
      for (size_t p = 0; p < shape.names.size(); ++p) {
        if (shape.names[p] == names[idx]) {
          shape.source[p] = idx;  // keeps the place of the first, value of the later
          replaced = true;
          break;
        }
      }
      if (!replaced) {
        shape.names.push_back(names[idx]);
        shape.source.push_back(idx);
      }
    }
  }
  return shape;
}

// The default for readers that accept every value. plan_batch calls check() only where can_fail()
// is true, so a reader that overrides this must set can_fail_ too, or its check is skipped.
Status ValueReader::check(int64_t) const { return {}; }

// Costs saturate instead of wrapping, because a wrapped sum could slip under a limit. Two operands
// of at most UINT64_MAX / 2 cannot overflow; a sum above that value is cut back by the next
// addition.
uint64_t add_cost(uint64_t a, uint64_t b) { return a > UINT64_MAX / 2 || b > UINT64_MAX / 2 ? UINT64_MAX / 2 : a + b; }
uint64_t mul_cost(uint64_t a, uint64_t b) {
  // Zero is handled first because b is the divisor below. The division tests for overflow without
  // performing the multiplication.
  if (a == 0 || b == 0) return 0;
  return a > (UINT64_MAX / 2) / b ? UINT64_MAX / 2 : a * b;
}

// The cost of one slot when it is the same for all. An override returning 0 says that the cost
// depends on the slot; such a reader overrides cost() as well, and StructReader::slot_cost passes
// the 0 upwards.
uint64_t ValueReader::slot_cost() const { return kValueCost; }
uint64_t ValueReader::cost(int64_t begin, int64_t end) const {
  if (end <= begin) return 0;
  // Readers whose cost depends on the slot override this.
  return mul_cost(static_cast<uint64_t>(end - begin), slot_cost());
}

// Writes one byte per slot, 1 for valid and 0 for null, and returns the number of nulls; `out`
// needs room for a.length bytes. A Null array counts as all null before its buffers are looked at.
// In other types a missing bitmap means that no slot is null.
int64_t fill_validity(const ArrayData& a, uint8_t* out) {
  const int64_t n = a.length;
  if (a.type->id == TypeId::Null) {
    std::memset(out, 0, static_cast<size_t>(n));
    return n;
  }
  if (a.buffers.empty() || a.buffers[0].empty()) {
    std::memset(out, 1, static_cast<size_t>(n));
    return 0;
  }
  const uint8_t* bits = a.buffers[0].data;
  int64_t nulls = 0;
  for (int64_t i = 0; i < n; ++i) {
    // The bitmap belongs to the unsliced array, so the array's offset is added: slot 0 of a slice
    // that starts at 5 is bit 5.
    out[i] = arrow::get_bit(bits, a.offset + i);
    nulls += !out[i];
  }
  return nulls;
}

// ---------------------------------------------------------------------------------------------
// Readers of scalar values

namespace {

class NullReader final : public ValueReader {
 public:
  explicit NullReader(const ArrayData& a) : ValueReader(a, ReaderKind::Null) {}

 protected:
  void read_valid(int64_t, ValueSink& sink) const override { sink.null(); }
};

// Library: a type it does not convert. Top level: the text in every slot, null slots included;
// list elements: null elements stay null.
class UnsupportedReader final : public ValueReader {
 public:
  UnsupportedReader(const ArrayData& a, bool top_level)
      : ValueReader(a, top_level ? ReaderKind::Constant : ReaderKind::Other), top_level_(top_level) {}

 protected:
  void read_valid(int64_t, ValueSink& sink) const override { sink.unsupported(); }
  bool ignores_validity() const override { return top_level_; }

 private:
  bool top_level_;
};

class BoolReader final : public ValueReader {
 public:
  explicit BoolReader(const ArrayData& a) : ValueReader(a, ReaderKind::Bool), view_(a) {}
  // Gives 0 or 1. Under a null slot the stored bit means nothing, so prepare_numeric asks only for
  // slots it has found valid.
  int32_t int32_at(int64_t i) const override { return view_.value(i); }
  void fill_int32(int32_t* out) const override {
    for (int64_t i = 0, n = length(); i < n; ++i) out[i] = view_.value(i);
  }

 protected:
  void read_valid(int64_t i, ValueSink& sink) const override { sink.boolean(view_.value(i)); }

 private:
  arrow::BooleanArray view_;
};

// Integers that a JavaScript number made by napi_create_int32 holds.
template <class T>
class Int32Reader final : public ValueReader {
 public:
  explicit Int32Reader(const ArrayData& a) : ValueReader(a, ReaderKind::Int32), view_(a) {}
  int32_t int32_at(int64_t i) const override { return static_cast<int32_t>(view_.value(i)); }
  // The fill functions convert every slot, null ones included, whose stored bytes are arbitrary.
  // prepare_numeric masks or marks those slots with the validity.
  void fill_int32(int32_t* out) const override { fill(out); }
  void fill_int64(int64_t* out) const override { fill(out); }
  void fill_doubles(double* out) const override { fill(out); }

 protected:
  void read_valid(int64_t i, ValueSink& sink) const override { sink.int32(static_cast<int32_t>(view_.value(i))); }

 private:
  template <class Out>
  void fill(Out* out) const {
    const uint8_t* p = view_.raw_values();
    for (int64_t i = 0, n = length(); i < n; ++i) out[i] = static_cast<Out>(arrow::load<T>(p + i * sizeof(T)));
  }
  arrow::PrimitiveArray<T> view_;
};

// Separate from Int32Reader because values from 2^31 up do not fit an int32. Widened to int64 they
// stay positive, so prepare_numeric can compare them as signed words.
class UInt32Reader final : public ValueReader {
 public:
  explicit UInt32Reader(const ArrayData& a) : ValueReader(a, ReaderKind::UInt32), view_(a) {}
  uint32_t uint32_at(int64_t i) const override { return view_.value(i); }
  void fill_int64(int64_t* out) const override {
    const uint8_t* p = view_.raw_values();
    for (int64_t i = 0, n = length(); i < n; ++i) out[i] = arrow::load<uint32_t>(p + i * 4);
  }
  void fill_doubles(double* out) const override {
    const uint8_t* p = view_.raw_values();
    for (int64_t i = 0, n = length(); i < n; ++i) out[i] = arrow::load<uint32_t>(p + i * 4);
  }

 protected:
  void read_valid(int64_t i, ValueSink& sink) const override { sink.uint32(view_.value(i)); }

 private:
  arrow::PrimitiveArray<uint32_t> view_;
};

// Passes a double while the value lies within 2^53 - 1 of zero, where doubles are exact, and
// otherwise a BigInt as sign and magnitude. Subtracting from zero in unsigned arithmetic gives
// 2^63 for the smallest int64, which has no positive int64 counterpart.
inline void signed_number(ValueSink& sink, int64_t v) {
  if (v >= -kMaxSafeInteger && v <= kMaxSafeInteger) {
    sink.number(static_cast<double>(v));
  } else {
    const bool negative = v < 0;
    sink.bigint(negative, negative ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v));
  }
}

// Int64 and the 64-bit temporal counts. Unsafe: exact (BigInt beyond 2^53 - 1); Library: the
// nearest double.
class Int64Reader final : public ValueReader {
 public:
  Int64Reader(const ArrayData& a, RowMode mode)
      : ValueReader(a, ReaderKind::Int64), view_(a), exact_(mode == RowMode::Unsafe) {}
  int64_t int64_at(int64_t i) const override { return view_.value(i); }
  void fill_int64(int64_t* out) const override {
    std::memcpy(out, view_.raw_values(), static_cast<size_t>(length()) * 8);
  }
  // Beyond 2^53 the conversion rounds: 9007199254740993 becomes 9007199254740992. In Unsafe mode
  // prepare_numeric gets here only when every valid value is within the exact range, so rounding
  // shows in Library mode alone.
  void fill_doubles(double* out) const override {
    const uint8_t* p = view_.raw_values();
    for (int64_t i = 0, n = length(); i < n; ++i) out[i] = static_cast<double>(arrow::load<int64_t>(p + i * 8));
  }

 protected:
  void read_valid(int64_t i, ValueSink& sink) const override {
    const int64_t v = view_.value(i);
    if (exact_) signed_number(sink, v);
    else sink.number(static_cast<double>(v));
  }

 private:
  arrow::PrimitiveArray<int64_t> view_;
  bool exact_;
};

class UInt64Reader final : public ValueReader {
 public:
  // Library makes a BigInt of every value, so 5 becomes 5n; Unsafe does so only beyond 2^53 - 1.
  // prepare_numeric follows the same split, and the two must stay in step.
  UInt64Reader(const ArrayData& a, RowMode mode)
      : ValueReader(a, ReaderKind::UInt64), view_(a), always_bigint_(mode == RowMode::Library) {}
  uint64_t uint64_at(int64_t i) const override { return view_.value(i); }
  // Copies the raw bits, so a value from 2^63 up looks negative in the int64 output. A caller that
  // compares the words has to cast them back to unsigned, as prepare_numeric does.
  void fill_int64(int64_t* out) const override {
    std::memcpy(out, view_.raw_values(), static_cast<size_t>(length()) * 8);
  }
  void fill_doubles(double* out) const override {
    const uint8_t* p = view_.raw_values();
    for (int64_t i = 0, n = length(); i < n; ++i) out[i] = static_cast<double>(arrow::load<uint64_t>(p + i * 8));
  }

 protected:
  void read_valid(int64_t i, ValueSink& sink) const override {
    const uint64_t v = view_.value(i);
    if (!always_bigint_ && v <= static_cast<uint64_t>(kMaxSafeInteger)) sink.number(static_cast<double>(v));
    else sink.bigint(false, v);
  }

 private:
  arrow::PrimitiveArray<uint64_t> view_;
  bool always_bigint_;
};

// T is uint16_t (half-precision bits), float or double.
template <class T>
class FloatReader final : public ValueReader {
 public:
  FloatReader(const ArrayData& a, RowMode mode) : ValueReader(a, ReaderKind::Float), view_(a) {
    // Unsafe reads NaN and both infinities as null. prepare_numeric consults the same flag, so a
    // prepared column agrees with values read slot by slot.
    nan_as_null_ = mode == RowMode::Unsafe;
  }
  double double_at(int64_t i) const override {
    if constexpr (std::is_same_v<T, uint16_t>) return static_cast<double>(arrow::half_to_float(view_.value(i)));
    else return static_cast<double>(view_.value(i));
  }
  void fill_doubles(double* out) const override {
    const uint8_t* p = view_.raw_values();
    for (int64_t i = 0, n = length(); i < n; ++i) {
      if constexpr (std::is_same_v<T, uint16_t>)
        out[i] = static_cast<double>(arrow::half_to_float(arrow::load<uint16_t>(p + i * 2)));
      else out[i] = static_cast<double>(arrow::load<T>(p + i * sizeof(T)));
    }
  }

 protected:
  void read_valid(int64_t i, ValueSink& sink) const override {
    const double v = double_at(i);
    if (nan_as_null_ && !std::isfinite(v)) sink.null();
    else sink.number(v);
  }

 private:
  arrow::PrimitiveArray<T> view_;
};

class DecimalReader final : public ValueReader {
 public:
  DecimalReader(const ArrayData& a) : ValueReader(a), view_(a), scale_(a.type->scale) {}
  // A flat estimate for each slot, with the same allowance as KeyReader::cost. The real length is
  // known only once decimal_text() has built the text.
  uint64_t slot_cost() const override { return kValueCost + 48; }

 protected:
  void read_valid(int64_t i, ValueSink& sink) const override {
    sink.string(decimal_text(view_.decimal_value(i), scale_));
  }

 private:
  arrow::FixedSizeBinaryArray view_;
  int32_t scale_;
};

// Library: temporal values as "<count>_<unit>".
template <class T>
class UnitTextReader final : public ValueReader {
 public:
  UnitTextReader(const ArrayData& a) : ValueReader(a, ReaderKind::UnitText), view_(a), unit_(a.type->unit) {}
  uint64_t slot_cost() const override { return kValueCost + kUnitTextMax; }
  // Together with unit(), this lets latin1_unit_text() build the same text without going through a
  // sink.
  int64_t int64_at(int64_t i) const override { return static_cast<int64_t>(view_.value(i)); }
  TimeUnit unit() const override { return unit_; }

 protected:
  void read_valid(int64_t i, ValueSink& sink) const override {
    char buf[kUnitTextMax];
    sink.string({buf, write_unit_text(buf, static_cast<int64_t>(view_.value(i)), unit_)});
  }

 private:
  arrow::PrimitiveArray<T> view_;
  TimeUnit unit_;
};

template <class Offset>
class StringReader final : public ValueReader {
 public:
  explicit StringReader(const ArrayData& a) : ValueReader(a, ReaderKind::String), view_(a) {}
  std::string_view string_at(int64_t i) const override { return view_.value(i); }
  // Offset-based strings lie back to back, so a run of slots is a single view and nothing is
  // copied. The view includes the bytes of null slots, if they have any. prepare_text calls it
  // with (0, 0) only to learn from the data pointer whether this layout is available.
  std::string_view contiguous_text(int64_t begin, int64_t end) const override {
    const Offset first = view_.value_offset(begin);
    return {reinterpret_cast<const char*>(array_->buffers[2].data) + first,
            static_cast<size_t>(view_.value_offset(end) - first)};
  }
  // The slot may equal the array's length, because the offsets hold one entry more than there are
  // slots; prepare_text asks for i + 1 to find where slot i ends.
  int64_t text_offset(int64_t i) const override { return static_cast<int64_t>(view_.value_offset(i)); }
  uint64_t slot_cost() const override { return 0; }
  // Takes constant time, as the two outer offsets give the bytes of the whole run: three slots
  // between offsets 10 and 25 cost 3 * kValueCost + 15.
  uint64_t cost(int64_t begin, int64_t end) const override {
    if (end <= begin) return 0;
    return add_cost(mul_cost(static_cast<uint64_t>(end - begin), kValueCost),
                    static_cast<uint64_t>(view_.value_offset(end) - view_.value_offset(begin)));
  }

 protected:
  void read_valid(int64_t i, ValueSink& sink) const override { sink.string(view_.value(i)); }

 private:
  arrow::BaseBinaryArray<Offset> view_;
};

class StringViewReader final : public ValueReader {
 public:
  explicit StringViewReader(const ArrayData& a) : ValueReader(a, ReaderKind::String), view_(a) {}
  std::string_view string_at(int64_t i) const override { return view_.value(i); }
  // Views may share bytes: each costs what it lays out.
  uint64_t slot_cost() const override { return 0; }
  // Walks the slots, because no pair of offsets covers a run of views. A null slot adds only
  // kValueCost, since it lays out no text.
  uint64_t cost(int64_t begin, int64_t end) const override {
    uint64_t total = 0;
    for (int64_t i = begin; i < end; ++i)
      total += kValueCost + (is_valid(i) ? static_cast<uint64_t>(view_.value_length(i)) : 0);
    return total;  // at most 2^31 slots of at most 2^31 bytes each: no wrap
  }

 protected:
  void read_valid(int64_t i, ValueSink& sink) const override { sink.string(view_.value(i)); }

 private:
  arrow::BinaryViewArray view_;
};

// Gives null for any type other than the three string types. DictStringReader and the key readers
// use the result without testing it, so their callers check the type beforehand.
ReaderPtr make_string_reader(const ArrayData& a) {
  switch (a.type->id) {
    case TypeId::Utf8: return std::make_unique<StringReader<int32_t>>(a);
    case TypeId::LargeUtf8: return std::make_unique<StringReader<int64_t>>(a);
    case TypeId::Utf8View: return std::make_unique<StringViewReader>(a);
    default: return nullptr;
  }
}

class DictStringReader final : public ValueReader {
 public:
  DictStringReader(const ArrayData& a, ReaderPtr values)
      : ValueReader(a, ReaderKind::DictString), view_(a), values_(std::move(values)) {}
  int64_t dictionary_index(int64_t i) const override { return view_.index(i); }
  const ValueReader* dictionary() const override { return values_.get(); }
  // Each slot costs the entry it repeats.
  uint64_t slot_cost() const override { return 0; }
  // An entry is counted each time a row refers to it: a text of one million bytes used by a
  // thousand rows counts as a thousand million, although the dictionary stores it once. That is
  // why the sum goes through the saturating add_cost.
  uint64_t cost(int64_t begin, int64_t end) const override {
    uint64_t total = 0;
    for (int64_t i = begin; i < end; ++i) {
      if (!is_valid(i)) total = add_cost(total, kValueCost);
      else total = add_cost(total, values_->cost(view_.index(i), view_.index(i) + 1));
    }
    return total;
  }

 protected:
  void read_valid(int64_t i, ValueSink& sink) const override { values_->read(view_.index(i), sink); }

 private:
  arrow::DictionaryArray view_;
  ReaderPtr values_;
};

// Unsafe: binary values have no row value; a non-null one fails the batch.
class BinaryReader final : public ValueReader {
 public:
  // Setting can_fail_ makes plan_batch visit every row. A column whose values are all null still
  // converts, and the first value that is not null rejects the batch.
  explicit BinaryReader(const ArrayData& a) : ValueReader(a) { can_fail_ = true; }
  Status check(int64_t i) const override {
    if (!is_valid(i)) return {};
    return generic_failure("a non-null " + arrow::to_string(*array_->type) + " value");
  }

 protected:
  void read_valid(int64_t, ValueSink& sink) const override { sink.null(); }
};

// Unsafe: dense unions with consecutive type ids; any value fails the batch.
class UnionReader final : public ValueReader {
 public:
  explicit UnionReader(const ArrayData& a) : ValueReader(a) { can_fail_ = true; }
  // Fails without looking at the slot, null or not. A union column therefore passes only when no
  // slot of it is checked, as in a batch without rows or beneath lists that are all empty.
  Status check(int64_t) const override { return generic_failure("a " + arrow::to_string(*array_->type) + " value"); }

 protected:
  void read_valid(int64_t, ValueSink& sink) const override { sink.null(); }
  bool ignores_validity() const override { return true; }
};

// ---------------------------------------------------------------------------------------------
// Nested readers

template <class Offset>
class ListReader final : public ValueReader {
 public:
  ListReader(const ArrayData& a, ReaderPtr element) : ValueReader(a), view_(a), element_(std::move(element)) {
    // Lists can fail only through their elements, so a list of plain numbers is spared the walk
    // over its rows in plan_batch.
    can_fail_ = element_->can_fail();
  }
  uint64_t slot_cost() const override { return 0; }
  // One unit for each list plus the cost of all elements between the outer offsets, asked for in a
  // single call. Elements that lie under a null list are counted too, so the figure can be higher
  // than what is read.
  uint64_t cost(int64_t begin, int64_t end) const override {
    if (end <= begin) return 0;
    return add_cost(mul_cost(static_cast<uint64_t>(end - begin), kValueCost),
                    element_->cost(view_.value_offset(begin), view_.value_offset(end)));
  }
  Status check(int64_t i) const override {
    if (!is_valid(i)) return {};
    // Only elements of valid lists are checked: a bad value beneath a null list is never read, so
    // it must not fail the batch.
    for (int64_t j = view_.value_offset(i), end = view_.value_offset(i + 1); j < end; ++j) ZX_TRY(element_->check(j));
    return {};
  }

 protected:
  void read_valid(int64_t i, ValueSink& sink) const override {
    // Offsets are positions in the child, so j goes to the element reader unchanged. With offsets
    // 0, 2, 2, 5, slot 1 is an empty array and slot 2 reads elements 2, 3 and 4. The sink receives
    // the length before the elements.
    const int64_t begin = view_.value_offset(i), end = view_.value_offset(i + 1);
    sink.begin_array(end - begin);
    for (int64_t j = begin; j < end; ++j) element_->read(j, sink);
    sink.end_array();
  }

 private:
  arrow::BaseListArray<Offset> view_;
  ReaderPtr element_;
};

class FixedSizeListReader final : public ValueReader {
 public:
  FixedSizeListReader(const ArrayData& a, ReaderPtr element) : ValueReader(a), view_(a), element_(std::move(element)) {
    can_fail_ = element_->can_fail();
  }
  uint64_t slot_cost() const override { return 0; }
  // A null list of fixed size still occupies its elements in the child, so the range counts them
  // as well.
  uint64_t cost(int64_t begin, int64_t end) const override {
    if (end <= begin) return 0;
    return add_cost(mul_cost(static_cast<uint64_t>(end - begin), kValueCost),
                    element_->cost(view_.value_offset(begin), view_.value_offset(end)));
  }
  Status check(int64_t i) const override {
    if (!is_valid(i)) return {};
    const int64_t begin = view_.value_offset(i);
    // There are no stored offsets to mark the end: each list takes list_size() elements from its
    // computed start.
    for (int64_t j = begin; j < begin + view_.list_size(); ++j) ZX_TRY(element_->check(j));
    return {};
  }

 protected:
  void read_valid(int64_t i, ValueSink& sink) const override {
    const int64_t begin = view_.value_offset(i), size = view_.list_size();
    sink.begin_array(size);
    for (int64_t j = begin; j < begin + size; ++j) element_->read(j, sink);
    sink.end_array();
  }

 private:
  arrow::FixedSizeListArray view_;
  ReaderPtr element_;
};

class StructReader final : public ValueReader {
 public:
  StructReader(const ArrayData& a, std::vector<ReaderPtr> children, ObjectShape shape)
      : ValueReader(a), children_(std::move(children)), shape_(std::move(shape)) {
    // One child that can fail is enough to have the whole struct checked row by row.
    for (const auto& c : children_) can_fail_ = can_fail_ || c->can_fail();
  }
  uint64_t slot_cost() const override {
    uint64_t total = kValueCost;
    for (int k : shape_.source) {
      const uint64_t c = children_[static_cast<size_t>(k)]->slot_cost();
      // One child whose cost varies by slot leaves the struct without a fixed cost, so callers
      // have to ask cost() for a range.
      if (c == 0) return 0;
      total = add_cost(total, c);
    }
    return total;
  }
  uint64_t cost(int64_t begin, int64_t end) const override {
    if (end <= begin) return 0;
    uint64_t total = mul_cost(static_cast<uint64_t>(end - begin), kValueCost);
    // A slice of a struct leaves its children unsliced, so the struct's own offset is added to
    // every child slot: slot 3 of a struct that starts at offset 10 is child slot 13. check() and
    // read_valid() make the same shift.
    const int64_t at = array_->offset;
    // Only the children named in the shape are laid out, so a field hidden by a later one of the
    // same name costs nothing.
    for (int k : shape_.source) total = add_cost(total, children_[static_cast<size_t>(k)]->cost(at + begin, at + end));
    return total;
  }
  Status check(int64_t i) const override {
    if (!is_valid(i)) return {};
    // Goes over all children, not just those in the shape: a bad value in a field hidden by a
    // later namesake still fails the batch.
    for (const auto& c : children_)
      if (c->can_fail()) ZX_TRY(c->check(array_->offset + i));
    return {};
  }

 protected:
  void read_valid(int64_t i, ValueSink& sink) const override {
    sink.begin_struct(shape_);
    const int64_t row = array_->offset + i;
    for (int k : shape_.source) children_[k]->read(row, sink);
    sink.end_struct();
  }

 private:
  std::vector<ReaderPtr> children_;
  ObjectShape shape_;
};

// A decimal128 value has at most 39 digits; a scale far beyond that would only pad the text with
// zeros (a server could claim any scale): such columns have no row value.
bool decimal_scale_in_range(const DataType& t) { return t.scale >= -kMaxDecimalScale && t.scale <= kMaxDecimalScale; }

// Map keys as text (Unsafe). Strings, dictionaries of strings and Decimal128 give their text;
// booleans "true"/"false"; dates, times, timestamps and durations their stored count in decimal.
class KeyReader {
 public:
  virtual ~KeyReader() = default;
  // The text of key slot i (valid slots only); `scratch` may hold it.
  virtual std::string_view text(int64_t i, std::string& scratch) const = 0;
  // The laid-out cost of keys [begin, end) (see ValueReader::cost).
  virtual uint64_t cost(int64_t begin, int64_t end) const {
    // A flat estimate that suits keys with short texts. StringKey and DictKey override it, because
    // their texts can have any length.
    return end <= begin ? 0 : mul_cost(static_cast<uint64_t>(end - begin), kValueCost + 48);
  }
};
using KeyPtr = std::unique_ptr<KeyReader>;

class StringKey final : public KeyReader {
 public:
  explicit StringKey(ReaderPtr r) : r_(std::move(r)) {}
  // The view points into the reader's own data, so scratch stays untouched.
  std::string_view text(int64_t i, std::string&) const override { return r_->string_at(i); }
  uint64_t cost(int64_t begin, int64_t end) const override { return r_->cost(begin, end); }

 private:
  ReaderPtr r_;
};

class DictKey final : public KeyReader {
 public:
  DictKey(const ArrayData& a, ReaderPtr values) : view_(a), values_(std::move(values)) {}
  uint64_t cost(int64_t begin, int64_t end) const override {
    uint64_t total = 0;
    for (int64_t i = begin; i < end; ++i) total = add_cost(total, values_->cost(view_.index(i), view_.index(i) + 1));
    return total;
  }
  std::string_view text(int64_t i, std::string& scratch) const override {
    const int64_t k = view_.index(i);
    // A valid index can point to a null dictionary entry, which MapReader::check does not notice
    // because it looks at the key slot only. Such a key becomes the text "null" and is merged with
    // a real key of that text.
    if (!values_->is_valid(k)) {
      scratch = "null";
      return scratch;
    }
    return values_->string_at(k);
  }

 private:
  arrow::DictionaryArray view_;
  ReaderPtr values_;
};

class DecimalKey final : public KeyReader {
 public:
  explicit DecimalKey(const ArrayData& a) : view_(a), scale_(a.type->scale) {}
  std::string_view text(int64_t i, std::string& scratch) const override {
    scratch = decimal_text(view_.decimal_value(i), scale_);
    return scratch;
  }

 private:
  arrow::FixedSizeBinaryArray view_;
  int32_t scale_;
};

class BoolKey final : public KeyReader {
 public:
  explicit BoolKey(const ArrayData& a) : view_(a) {}
  std::string_view text(int64_t i, std::string&) const override { return view_.value(i) ? "true" : "false"; }

 private:
  arrow::BooleanArray view_;
};

template <class T>
class CountKey final : public KeyReader {
 public:
  explicit CountKey(const ArrayData& a) : view_(a) {}
  std::string_view text(int64_t i, std::string& scratch) const override {
    // An int64 needs at most 20 characters, so to_chars always has room. The count carries no
    // unit.
    char buf[24];
    scratch.assign(buf, std::to_chars(buf, buf + sizeof buf, static_cast<int64_t>(view_.value(i))).ptr);
    return scratch;
  }

 private:
  arrow::PrimitiveArray<T> view_;
};

// Null when the key type has no text: the map then fails at its first entry.
KeyPtr make_key_reader(const ArrayData& keys) {
  const DataType& t = *keys.type;
  switch (t.id) {
    case TypeId::Utf8:
    case TypeId::LargeUtf8:
    case TypeId::Utf8View: return std::make_unique<StringKey>(make_string_reader(keys));
    case TypeId::Dictionary: {
      const TypeId v = t.value_type->id;
      // Only dictionaries of Utf8 or LargeUtf8 values give key text. A dictionary of another value
      // type, or a key column that has no dictionary attached, gets null.
      if (keys.dictionary && (v == TypeId::Utf8 || v == TypeId::LargeUtf8))
        return std::make_unique<DictKey>(keys, make_string_reader(*keys.dictionary));
      return nullptr;
    }
    case TypeId::Decimal128:
      if (!decimal_scale_in_range(t)) return nullptr;
      return std::make_unique<DecimalKey>(keys);
    case TypeId::Bool: return std::make_unique<BoolKey>(keys);
    case TypeId::Date32:
    case TypeId::Time32: return std::make_unique<CountKey<int32_t>>(keys);
    case TypeId::Date64:
    case TypeId::Time64:
    case TypeId::Timestamp:
    case TypeId::Duration: return std::make_unique<CountKey<int64_t>>(keys);
    // Integer, floating-point and binary keys end up here, among others. The column is still
    // accepted, and MapReader::check reports the key type once a valid map has an entry.
    default: return nullptr;
  }
}

class MapReader final : public ValueReader {
 public:
  MapReader(const ArrayData& a, KeyPtr keys, ReaderPtr items)
      : ValueReader(a), view_(a), keys_(std::move(keys)), items_(std::move(items)) {
    can_fail_ = true;  // key failures are found by check()
  }
  uint64_t slot_cost() const override { return 0; }
  uint64_t cost(int64_t begin, int64_t end) const override {
    if (end <= begin) return 0;
    const int64_t first = view_.value_offset(begin), last = view_.value_offset(end);
    uint64_t total = mul_cost(static_cast<uint64_t>(end - begin), kValueCost);
    // Without a key reader only the items are counted. A batch that has an entry in a valid map
    // has then already failed in check(), which plan_batch runs before it asks for costs.
    if (keys_) total = add_cost(total, keys_->cost(first, last));
    return add_cost(total, items_->cost(first, last));
  }
  Status check(int64_t i) const override {
    if (!is_valid(i)) return {};
    const int64_t begin = view_.value_offset(i), end = view_.value_offset(i + 1);
    // An empty map passes whatever its key type, so this test has to come before the one for a
    // missing key reader.
    if (begin == end) return {};
    const ArrayData& key_array = view_.keys();
    if (!keys_) return generic_failure("a map key of type " + arrow::to_string(*key_array.type));
    const ArrayData& entries = view_.entries();
    for (int64_t j = begin; j < end; ++j) {
      // The entry's validity is tested before the key's, and both before the item's, so the
      // message names the outermost cause.
      if (!entries.is_valid(j)) return generic_failure("a null map entry");
      if (!key_array.is_valid(j)) return generic_failure("a null map key");
      if (items_->can_fail()) ZX_TRY(items_->check(j));
    }
    return {};
  }

 protected:
  void read_valid(int64_t i, ValueSink& sink) const override {
    // Sorts the entries and drops repeated keys: entries b:1, a:2, b:3 come out as a:2, b:3. keys_
    // may be null here only for an empty map, for which the loop below does not touch it.
    const int64_t begin = view_.value_offset(i), end = view_.value_offset(i + 1);
    // Entries by ascending key bytes; of equal keys the later entry supplies the value.
    struct Entry {
      std::string key;
      int64_t row;
    };
    std::vector<Entry> entries;
    entries.reserve(static_cast<size_t>(end - begin));
    std::string scratch;
    // The key is copied because its view may point into scratch, which the next key overwrites.
    for (int64_t j = begin; j < end; ++j) entries.push_back({std::string(keys_->text(j, scratch)), j});
    // Stability keeps equal keys in entry order, so the last of a run is the later entry, the one
    // whose value is kept.
    std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.key < b.key; });
    // The sink wants the number of keys before the first one, so distinct keys are counted in a
    // pass of their own, with the same end-of-run test as the loop that emits them.
    size_t distinct = 0;
    for (size_t k = 0; k < entries.size(); ++k)
      if (k + 1 == entries.size() || entries[k + 1].key != entries[k].key) ++distinct;
    sink.begin_map(static_cast<int64_t>(distinct));
    for (size_t k = 0; k < entries.size(); ++k) {
      if (k + 1 < entries.size() && entries[k + 1].key == entries[k].key) continue;
      sink.key(entries[k].key);
      items_->read(entries[k].row, sink);
    }
    sink.end_map();
  }

 private:
  arrow::MapArray view_;
  KeyPtr keys_;
  ReaderPtr items_;
};

// ---------------------------------------------------------------------------------------------
// Reader choice

// `why` completes "<type> ...".
ModuleError no_reader(const DataType& type, const char* why = "has no row value") {
  return generic_failure(arrow::to_string(type) + " " + why);
}

// Picks the reader by type and calls itself for nested children. A type without a row value fails
// here, even when the batch has no rows and however deep it is nested; a type that is bad only for
// certain values gets a reader whose check() finds them.
Result<ReaderPtr> unsafe_reader(const ArrayData& a) {
  const DataType& t = *a.type;
  switch (t.id) {
    case TypeId::Null: return ReaderPtr(std::make_unique<NullReader>(a));
    case TypeId::Bool: return ReaderPtr(std::make_unique<BoolReader>(a));
    case TypeId::Int8: return ReaderPtr(std::make_unique<Int32Reader<int8_t>>(a));
    case TypeId::Int16: return ReaderPtr(std::make_unique<Int32Reader<int16_t>>(a));
    case TypeId::Int32:
    // Dates and times come out as their stored counts, not as Date objects or text.
    case TypeId::Date32:
    case TypeId::Time32: return ReaderPtr(std::make_unique<Int32Reader<int32_t>>(a));
    case TypeId::UInt8: return ReaderPtr(std::make_unique<Int32Reader<uint8_t>>(a));
    case TypeId::UInt16: return ReaderPtr(std::make_unique<Int32Reader<uint16_t>>(a));
    case TypeId::UInt32: return ReaderPtr(std::make_unique<UInt32Reader>(a));
    case TypeId::Int64:
    case TypeId::Date64:
    case TypeId::Time64:
    case TypeId::Duration: return ReaderPtr(std::make_unique<Int64Reader>(a, RowMode::Unsafe));
    case TypeId::Timestamp:
      if (!is_utc_or_none(t.timezone)) return no_reader(t, "has a time zone other than UTC");
      return ReaderPtr(std::make_unique<Int64Reader>(a, RowMode::Unsafe));
    case TypeId::UInt64: return ReaderPtr(std::make_unique<UInt64Reader>(a, RowMode::Unsafe));
    case TypeId::Float16: return ReaderPtr(std::make_unique<FloatReader<uint16_t>>(a, RowMode::Unsafe));
    case TypeId::Float32: return ReaderPtr(std::make_unique<FloatReader<float>>(a, RowMode::Unsafe));
    case TypeId::Float64: return ReaderPtr(std::make_unique<FloatReader<double>>(a, RowMode::Unsafe));
    case TypeId::Decimal128:
      if (!decimal_scale_in_range(t)) return no_reader(t, "has a scale beyond any decimal128 value");
      return ReaderPtr(std::make_unique<DecimalReader>(a));
    case TypeId::Utf8:
    case TypeId::LargeUtf8:
    case TypeId::Utf8View: return make_string_reader(a);
    case TypeId::Binary:
    case TypeId::LargeBinary:
    case TypeId::BinaryView:
    case TypeId::FixedSizeBinary: return ReaderPtr(std::make_unique<BinaryReader>(a));
    case TypeId::Dictionary: {
      const TypeId v = t.value_type->id;
      // The test comes before make_string_reader(), which is handed the dictionary by reference:
      // an array without one must be turned away here.
      if (!arrow::is_integer(t.index_type->id) || !a.dictionary || (v != TypeId::Utf8 && v != TypeId::LargeUtf8))
        return no_reader(t, "has values that are not strings");
      return ReaderPtr(std::make_unique<DictStringReader>(a, make_string_reader(*a.dictionary)));
    }
    case TypeId::List: {
      ZX_ASSIGN(ReaderPtr element, unsafe_reader(*a.children[0]));
      return ReaderPtr(std::make_unique<ListReader<int32_t>>(a, std::move(element)));
    }
    case TypeId::LargeList: {
      ZX_ASSIGN(ReaderPtr element, unsafe_reader(*a.children[0]));
      return ReaderPtr(std::make_unique<ListReader<int64_t>>(a, std::move(element)));
    }
    case TypeId::FixedSizeList: {
      ZX_ASSIGN(ReaderPtr element, unsafe_reader(*a.children[0]));
      return ReaderPtr(std::make_unique<FixedSizeListReader>(a, std::move(element)));
    }
    case TypeId::Struct: {
      std::vector<ReaderPtr> children;
      std::vector<std::string> names;
      for (int k = 0; k < t.num_children(); ++k) {
        ZX_ASSIGN(ReaderPtr child, unsafe_reader(*a.children[k]));
        children.push_back(std::move(child));
        names.push_back(t.child(k).name);
      }
      return ReaderPtr(std::make_unique<StructReader>(a, std::move(children), object_shape(names, RowMode::Unsafe)));
    }
    case TypeId::Map: {
      // A map has one child, the struct of entries, whose children are the keys and the items. A
      // bad item type fails at once, but an unreadable key type only passes a null key reader on.
      const ArrayData& entries = *a.children[0];
      ZX_ASSIGN(ReaderPtr items, unsafe_reader(*entries.children[1]));
      return ReaderPtr(std::make_unique<MapReader>(a, make_key_reader(*entries.children[0]), std::move(items)));
    }
    case TypeId::DenseUnion: {
      // The type codes must be 0, 1, 2 and so on in order: 0, 1, 2 is accepted, while 0, 2 is
      // refused already for its type.
      for (size_t k = 0; k < t.type_codes.size(); ++k)
        if (t.type_codes[k] != static_cast<int8_t>(k)) return no_reader(t, "has type ids with gaps");
      return ReaderPtr(std::make_unique<UnionReader>(a));
    }
    default: return no_reader(t);
  }
}

// Takes fewer types than a top-level column does: elements of Int8, UInt32 or Date32, for
// instance, get the fixed text. It does not call itself, so a list inside a list is unsupported as
// well.
ReaderPtr library_element_reader(const ArrayData& a) {
  switch (a.type->id) {
    case TypeId::Bool: return std::make_unique<BoolReader>(a);
    case TypeId::Int32: return std::make_unique<Int32Reader<int32_t>>(a);
    case TypeId::Int64: return std::make_unique<Int64Reader>(a, RowMode::Library);
    case TypeId::UInt16: return std::make_unique<Int32Reader<uint16_t>>(a);
    case TypeId::Float32: return std::make_unique<FloatReader<float>>(a, RowMode::Library);
    case TypeId::Float64: return std::make_unique<FloatReader<double>>(a, RowMode::Library);
    case TypeId::Utf8:
    case TypeId::LargeUtf8:
    case TypeId::Utf8View: return make_string_reader(a);
    default: return std::make_unique<UnsupportedReader>(a, false);
  }
}

}  // namespace

Result<ReaderPtr> make_unsafe_reader(const arrow::Field& field, const ArrayData& array) {
  // Puts the column in front of the inner reason, which may name a nested type: a list column
  // fails with its own name and type first, then the element type that has no reader.
  auto r = unsafe_reader(array);
  if (!r.ok())
    return generic_failure("cannot convert " + describe_column(field.name, *field.type) + ": " + r.error().reason);
  return r;
}

// Returns a reader for every type, so the choice itself cannot fail: whatever is not listed, such
// as structs, maps, decimals and dictionaries, falls through to the fixed text at the end.
ReaderPtr make_library_reader(const arrow::Field&, const ArrayData& a) {
  const DataType& t = *a.type;
  switch (t.id) {
    case TypeId::Null: return std::make_unique<NullReader>(a);
    case TypeId::Bool: return std::make_unique<BoolReader>(a);
    case TypeId::Int8: return std::make_unique<Int32Reader<int8_t>>(a);
    case TypeId::Int16: return std::make_unique<Int32Reader<int16_t>>(a);
    case TypeId::Int32:
    case TypeId::Date32: return std::make_unique<Int32Reader<int32_t>>(a);
    case TypeId::UInt8: return std::make_unique<Int32Reader<uint8_t>>(a);
    case TypeId::UInt16: return std::make_unique<Int32Reader<uint16_t>>(a);
    case TypeId::UInt32: return std::make_unique<UInt32Reader>(a);
    case TypeId::Int64:
    // Date64 stays a number, unlike timestamps and durations, which become text with their unit.
    case TypeId::Date64: return std::make_unique<Int64Reader>(a, RowMode::Library);
    case TypeId::UInt64: return std::make_unique<UInt64Reader>(a, RowMode::Library);
    case TypeId::Float16: return std::make_unique<FloatReader<uint16_t>>(a, RowMode::Library);
    case TypeId::Float32: return std::make_unique<FloatReader<float>>(a, RowMode::Library);
    case TypeId::Float64: return std::make_unique<FloatReader<double>>(a, RowMode::Library);
    case TypeId::Time32:
      // Time32 is defined for seconds and milliseconds only, and Time64 for the two finer units.
      // Any other pairing breaks out to the unsupported reader.
      if (t.unit == TimeUnit::Second || t.unit == TimeUnit::Milli) return std::make_unique<UnitTextReader<int32_t>>(a);
      break;
    case TypeId::Time64:
      if (t.unit == TimeUnit::Micro || t.unit == TimeUnit::Nano) return std::make_unique<UnitTextReader<int64_t>>(a);
      break;
    case TypeId::Timestamp:
    case TypeId::Duration: return std::make_unique<UnitTextReader<int64_t>>(a);
    case TypeId::Utf8:
    case TypeId::LargeUtf8:
    case TypeId::Utf8View: return make_string_reader(a);
    case TypeId::List: return std::make_unique<ListReader<int32_t>>(a, library_element_reader(*a.children[0]));
    case TypeId::LargeList: return std::make_unique<ListReader<int64_t>>(a, library_element_reader(*a.children[0]));
    case TypeId::FixedSizeList: return std::make_unique<FixedSizeListReader>(a, library_element_reader(*a.children[0]));
    default: break;
  }
  return std::make_unique<UnsupportedReader>(a, true);
}

namespace {

// Unit text of slot i into `buf` (Latin-1: the micro sign is the single byte B5).
size_t latin1_unit_text(const ValueReader& r, int64_t i, char* buf) {
  // The bounds made by prepare_text index characters of a JavaScript string, so each character
  // must be one byte: 250 microseconds take 6 bytes here but 7 in UTF-8. The other units are plain
  // ASCII and can share write_unit_text().
  if (r.unit() == TimeUnit::Micro) {
    char* p = std::to_chars(buf, buf + 20, r.int64_at(i)).ptr;
    std::memcpy(p, "_\xB5s", 3);
    return static_cast<size_t>(p + 3 - buf);
  }
  return write_unit_text(buf, r.int64_at(i), r.unit());
}

}  // namespace

// Computes for each row where its text starts and stops within the string of its piece, so that a
// row's value is a slice of one shared string. Returns null when the column is not text, holds a
// byte outside ASCII, or has a piece too long for 32-bit bounds.
std::unique_ptr<TextColumn> prepare_text(const ValueReader& r, int64_t rows_per_piece) {
  const int64_t n = r.length();
  const bool unit_text = r.kind() == ReaderKind::UnitText;
  if (!unit_text && r.kind() != ReaderKind::String) return nullptr;
  // The probe asks for an empty range and looks only at the pointer. A column without such a
  // pointer is handled slot by slot.
  const bool contiguous = !unit_text && r.contiguous_text(0, 0).data() != nullptr;
  if (!unit_text) {
    // OR-ing all bytes leaves the top bit set if any byte is outside ASCII. Bounds count bytes
    // while slices count characters, and the two agree only for ASCII: a two-byte letter would
    // shift every later row. In the contiguous case bytes beneath null slots are scanned too,
    // because piece() hands them over as well.
    uint8_t any = 0;
    if (contiguous) {
      for (unsigned char c : r.contiguous_text(0, n)) any |= c;
    } else {
      for (int64_t i = 0; i < n; ++i)
        if (r.is_valid(i))
          for (unsigned char c : r.string_at(i)) any |= c;
    }
    if (any >= 0x80) return nullptr;
  }
  auto text = std::make_unique<TextColumn>();
  // A plain pointer: the reader must outlive this object. In a BatchPlan both belong to the same
  // plan.
  text->reader = &r;
  text->rows_per_piece = rows_per_piece;
  text->contiguous = contiguous;
  text->bounds.resize(static_cast<size_t>(2 * n));
  uint32_t* b = text->bounds.data();
  for (int64_t begin = 0; begin < n; begin += rows_per_piece) {
    const int64_t end = std::min(n, begin + rows_per_piece);
    // Positions restart at zero for each piece, as each piece becomes a string of its own.
    const int64_t base = contiguous ? r.text_offset(begin) : 0;
    uint64_t at = 0;
    for (int64_t i = begin; i < end; ++i) {
      if (!r.is_valid(i)) {
        b[2 * i] = 0xFFFFFFFFu;
        b[2 * i + 1] = 0;
        continue;
      }
      uint64_t start = at, stop;
      if (contiguous) {
        // With text offsets 100, 103, 103, 110 and a piece that begins at the first, the rows get
        // (0, 3), (3, 3) and (3, 10); the second is an empty string, not a null.
        start = static_cast<uint64_t>(r.text_offset(i) - base);
        stop = static_cast<uint64_t>(r.text_offset(i + 1) - base);
      } else if (unit_text) {
        char buf[kUnitTextMax];
        stop = start + latin1_unit_text(r, i, buf);
      } else {
        stop = start + r.string_at(i).size();
      }
      // Keeps both bounds below 2^32 - 1, so that a real start can never equal the mark for null.
      if (stop >= 0xFFFFFFFFu) return nullptr;  // values that large take the general path
      b[2 * i] = static_cast<uint32_t>(start);
      b[2 * i + 1] = static_cast<uint32_t>(stop);
      at = stop;
    }
  }
  return text;
}

// Produces the text that the bounds of piece k refer to, so the two functions must treat slots
// alike: nulls are skipped when the text is joined, and their bytes stay in place when it is
// contiguous. The view points either into the array or into scratch, and in the second case lasts
// only until scratch changes.
std::string_view TextColumn::piece(size_t k, std::string& scratch) const {
  const ValueReader& r = *reader;
  const int64_t begin = static_cast<int64_t>(k) * rows_per_piece;
  const int64_t end = std::min(r.length(), begin + rows_per_piece);
  // A piece number past the last row gives an empty view.
  if (begin >= end) return {};
  if (contiguous) return r.contiguous_text(begin, end);
  scratch.clear();
  const bool unit_text = r.kind() == ReaderKind::UnitText;
  for (int64_t i = begin; i < end; ++i) {
    if (!r.is_valid(i)) continue;
    if (unit_text) {
      char buf[kUnitTextMax];
      scratch.append(buf, latin1_unit_text(r, i, buf));
    } else {
      scratch += r.string_at(i);
    }
  }
  return scratch;
}

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Resizes the byte vector to n values of T and returns it as such. The pointer is good until the
// vector is resized again, and bytes added by the resize are zero.
template <typename T>
T* sized(std::vector<uint8_t>& bytes, size_t n) {
  bytes.resize(n * sizeof(T));
  return reinterpret_cast<T*>(bytes.data());
}

// The column's 64-bit words as a BigInt64Array or BigUint64Array, with the validity when some
// slot is null ('V').
std::unique_ptr<NumericColumn> bigints(const ValueReader& r, std::vector<uint8_t>& valid, int64_t nulls,
                                       ElementType type) {
  auto col = std::make_unique<NumericColumn>();
  col->type = type;
  // valid.size() serves as the row count, so `valid` must have one byte per row even when nothing
  // is null, and has to be read before it is moved away.
  r.fill_int64(sized<int64_t>(col->values, valid.size()));
  if (nulls > 0) {
    col->kind = kind::kValid;
    col->valid = std::move(valid);
  }
  return col;
}

}  // namespace

// Lays a column out as one typed array, with the null slots marked in the way its kind prescribes.
// Returns null when no single array fits; plan_batch then treats the column as one to be read row
// by row.
std::unique_ptr<NumericColumn> prepare_numeric(const ValueReader& r, RowMode mode) {
  const int64_t n = r.length();
  const auto len = static_cast<size_t>(n);
  switch (r.kind()) {
    case ReaderKind::Bool: {
      auto col = std::make_unique<NumericColumn>();
      col->kind = kind::kBooleans;
      col->type = ElementType::Uint8;
      uint8_t* p = sized<uint8_t>(col->values, len);
      fill_validity(r.array(), p);  // 1 valid, 0 null
      // The array first holds the validity and is then overwritten in place: a valid slot gets its
      // value 0 or 1, a null slot gets 2.
      for (size_t i = 0; i < len; ++i) p[i] = p[i] ? static_cast<uint8_t>(r.int32_at(static_cast<int64_t>(i))) : 2;
      return col;
    }
    case ReaderKind::Int32:
    case ReaderKind::UInt32:
    case ReaderKind::Int64:
    case ReaderKind::UInt64: {
      std::vector<uint8_t> valid(len);
      const int64_t nulls = fill_validity(r.array(), valid.data());
      const bool is_unsigned = r.kind() == ReaderKind::UInt64;
      // Library gives a BigInt even for small values, as UInt64Reader does, so the range test
      // below does not apply.
      if (is_unsigned && mode == RowMode::Library) return bigints(r, valid, nulls, ElementType::BigUint64);
      std::vector<int64_t> words(len);
      r.fill_int64(words.data());
      // Numbers inside the safe range, BigInts beyond (Unsafe): one typed array when every
      // value is on one side.
      bool small = nulls == 0, outside = false, inside = false;
      for (size_t i = 0; i < len; ++i) {
        // Words beneath null slots are arbitrary and must not influence the choice of array.
        if (!valid[i]) continue;
        const int64_t v = words[i];
        const bool beyond = is_unsigned ? static_cast<uint64_t>(v) > static_cast<uint64_t>(kMaxSafeInteger)
                                        : (v < -kMaxSafeInteger || v > kMaxSafeInteger);
        (beyond ? outside : inside) = true;
        // An Int32Array has no spare value to stand for null, so a single null rules it out.
        // Testing `beyond` as well keeps out unsigned values from 2^63 up, which look like
        // negative numbers here.
        small = small && !beyond && v >= INT32_MIN && v <= INT32_MAX;
      }
      // Unsafe with 1 and 2^53 in one column needs both a number and a BigInt, which no typed
      // array holds, so null is returned; 2^53 and 2^60 together make a BigInt64Array. A column of
      // nulls only is on neither side and becomes doubles that are all NaN.
      if (mode == RowMode::Unsafe && outside) {
        if (inside) return nullptr;
        return bigints(r, valid, nulls, is_unsigned ? ElementType::BigUint64 : ElementType::BigInt64);
      }
      auto col = std::make_unique<NumericColumn>();
      if (small) {  // V8 keeps these in rows without allocating a number each
        col->type = ElementType::Int32;
        int32_t* p = sized<int32_t>(col->values, len);
        for (size_t i = 0; i < len; ++i) p[i] = static_cast<int32_t>(words[i]);
        return col;
      }
      double* p = sized<double>(col->values, len);
      // Filled again by the reader, which knows whether its type is signed; values beneath null
      // slots are replaced just below.
      r.fill_doubles(p);
      if (nulls == 0) return col;
      for (size_t i = 0; i < len; ++i)
        if (!valid[i]) p[i] = kNaN;
      col->kind = kind::kNaNNull;  // integers are never NaN: NaN marks the null slots
      return col;
    }
    case ReaderKind::Float: {
      std::vector<uint8_t> valid(len);
      const int64_t nulls = fill_validity(r.array(), valid.data());
      auto col = std::make_unique<NumericColumn>();
      double* p = sized<double>(col->values, len);
      r.fill_doubles(p);
      if (r.nan_as_null()) {  // NaN stands for null here, so NaN and infinities read as null
        for (size_t i = 0; i < len; ++i) {
          if (!valid[i] || !std::isfinite(p[i])) {
            p[i] = kNaN;
            // The kind changes only when some slot has to read as null, so a column of finite
            // values without nulls keeps the plain kind.
            col->kind = kind::kNaNNull;
          }
        }
        return col;
      }
      if (nulls > 0) {  // NaN stays NaN here
        col->kind = kind::kValid;
        col->valid = std::move(valid);
      }
      return col;
    }
    case ReaderKind::DictString: {
      // Codes into a table of the dictionary entries the batch uses, each once; the code after
      // the last entry is null.
      // A table as long as the dictionary when that is small next to the batch; a hash map
      // otherwise (a dictionary grown by many deltas is far longer than each batch).
      const ValueReader& dict = *r.dictionary();
      // The limit grows with the batch: for 1000 rows a dictionary of up to 8096 entries gets the
      // direct table, indexed by dictionary position, with -1 for entries not met yet.
      const bool direct = dict.length() <= 4 * n + 4096;
      std::vector<int32_t> local(direct ? static_cast<size_t>(dict.length()) : 0, -1);
      std::unordered_map<int64_t, int32_t> sparse;
      auto col = std::make_unique<NumericColumn>();
      col->kind = kind::kCodes;
      col->type = ElementType::Int32;
      int32_t* p = sized<int32_t>(col->values, len);
      std::vector<int64_t> nulls;
      for (int64_t i = 0; i < n; ++i) {
        if (!r.is_valid(i)) {
          nulls.push_back(i);
          continue;
        }
        const int64_t index = r.dictionary_index(i);
        int32_t& slot = direct ? local[static_cast<size_t>(index)] : sparse.try_emplace(index, -1).first->second;
        // The first use of an entry gives it the next free code. The indexes 7, 2, 7, null produce
        // the entries 7, 2 and the codes 0, 1, 0, 2.
        if (slot < 0) {
          slot = static_cast<int32_t>(col->entries.size());
          col->entries.push_back(index);
        }
        p[i] = slot;
      }
      // The code for null is the number of entries, which is final only after the last row; hence
      // the list of null rows kept until now.
      for (int64_t i : nulls) p[i] = static_cast<int32_t>(col->entries.size());
      return col;
    }
    default: return nullptr;
  }
}

Result<std::shared_ptr<BatchPlan>> plan_batch(arrow::RecordBatchPtr batch, RowMode mode) {
  const arrow::Schema& schema = *batch->schema;
  // The loops below index the columns by field number, so the two counts must agree before any
  // column is touched.
  if (schema.num_fields() != batch->num_columns())
    return generic_failure("different number of fields (" + std::to_string(schema.num_fields()) + ") and arrays (" +
                           std::to_string(batch->num_columns()) + ")");
  auto plan = std::make_shared<BatchPlan>();
  std::vector<std::string> names;
  plan->columns.reserve(static_cast<size_t>(schema.num_fields()));
  for (int c = 0; c < schema.num_fields(); ++c) {
    const arrow::Field& f = schema.field(c);
    const ArrayData& a = batch->column(c);
    if (mode == RowMode::Unsafe) {
      ZX_ASSIGN(ReaderPtr r, make_unsafe_reader(f, a));
      plan->columns.push_back(std::move(r));
    } else {
      plan->columns.push_back(make_library_reader(f, a));
    }
    names.push_back(f.name);
  }
  // Has to come before the checks, which run over the batch's row count in every column: a shorter
  // one would be read past its end.
  for (const auto& col : batch->columns)
    if (col->length != batch->num_rows) return generic_failure("Cannot deserialize from arrays with different lengths");
  // Values that fail the batch are found before any row is handed out.
  for (int c = 0; c < schema.num_fields(); ++c) {
    const ValueReader& r = *plan->columns[static_cast<size_t>(c)];
    if (!r.can_fail()) continue;
    // Stops at the first bad value in column order and then row order, so the message names one
    // column and one row, counted from 0.
    for (int64_t i = 0; i < batch->num_rows; ++i) {
      auto s = r.check(i);
      if (!s.ok())
        return generic_failure("cannot convert " + describe_column(schema.field(c).name, *schema.field(c).type) + ": " +
                               s.error().reason + " in row " + std::to_string(i));
    }
  }
  plan->shape = object_shape(names, mode);
  plan->texts.resize(plan->columns.size());
  plan->numerics.resize(plan->columns.size());
  // Numbers, booleans and dictionary codes are laid out here; texts and nested values only as
  // their rows are reached, a piece at a time. What it all would cost is known first, and a
  // batch whose layout would pass kMaxBatchLayoutBytes fails before anything is laid out.
  const int64_t rows = batch->num_rows;
  std::vector<size_t> lazy;  // fields laid out piece by piece
  uint64_t layout = 0, lazy_cost = 0, prepared = 0;
  // Only the fields that supply a value are laid out. A column hidden by a later one of the same
  // name was checked above, but its entries in texts and numerics stay null.
  for (int source : plan->shape.source) {
    const auto field = static_cast<size_t>(source);
    const ValueReader& r = *plan->columns[field];
    uint64_t cost = 0;
    // Leaves booleans, integers, floats and dictionary strings, the kinds that prepare_numeric has
    // a case for.
    const bool numeric = r.kind() != ReaderKind::Null && r.kind() != ReaderKind::Constant &&
                         r.kind() != ReaderKind::String && r.kind() != ReaderKind::UnitText &&
                         r.kind() != ReaderKind::Other;
    // A typed-array column lays out at most 9 bytes a row (value and validity): checked before it
    // is prepared, so that the preparation itself stays within the budget.
    if (numeric && add_cost(layout, mul_cost(static_cast<uint64_t>(rows), 9)) > kMaxBatchLayoutBytes) {
      // Adds the upper bound without preparing anything. The sum is then above the limit, so the
      // common test below reports the failure for this field.
      layout = add_cost(layout, mul_cost(static_cast<uint64_t>(rows), 9));
    } else if (r.kind() == ReaderKind::Null || r.kind() == ReaderKind::Constant) {
      cost = 0;
    } else if (numeric && (plan->numerics[field] = prepare_numeric(r, mode))) {
      const NumericColumn& col = *plan->numerics[field];
      // A dictionary column is charged for its codes and once for each entry in use, not once for
      // each row as in DictStringReader::cost, because rows share the entries of the table.
      cost = col.values.size() + col.valid.size() + col.entries.size() * (kValueCost + 8);
      if (col.kind == kind::kCodes)
        for (int64_t entry : col.entries) cost = add_cost(cost, r.dictionary()->cost(entry, entry + 1));
      prepared += col.values.size() + col.valid.size() + col.entries.size() * 8;
    } else {
      // Texts, nested values, decimals and integer columns that prepare_numeric gave up on arrive
      // here. Their cost is only computed, and nothing is laid out yet.
      cost = r.cost(0, rows);
      lazy.push_back(field);
      lazy_cost = add_cost(lazy_cost, cost);
    }
    layout = add_cost(layout, cost);
    // Tested after each field, so the message names the one that passed the limit, and the fields
    // behind it are not prepared at all.
    if (layout > kMaxBatchLayoutBytes)
      return generic_failure("cannot convert " +
                             describe_column(schema.field(source).name, *schema.field(source).type) + ": the batch's " +
                             std::to_string(rows) + " rows would lay out more than " +
                             std::to_string(kMaxBatchLayoutBytes) + " bytes");
  }
  // Pieces of kTextPieceValues rows, fewer when a piece would lay out more than kPieceBytes.
  if (lazy_cost > kPieceBytes && rows > 1) {
    std::vector<uint64_t> row_cost(static_cast<size_t>(rows), 0);
    for (size_t field : lazy) {
      const ValueReader& r = *plan->columns[field];
      // Adds the lazy fields up row by row, since a piece covers the same rows in all of them.
      // Plain addition is enough, because the total has already passed the test against
      // kMaxBatchLayoutBytes.
      for (int64_t i = 0; i < rows; ++i) row_cost[static_cast<size_t>(i)] += r.cost(i, i + 1);
    }
    int64_t per = kTextPieceValues;
    // Halves the piece until the dearest one fits kPieceBytes; the inner loop gives up on a size
    // at its first piece that is too dear. A row cannot be split, so with a single row above the
    // limit the search ends at one row per piece, and that piece stays above it.
    while (per > 1) {
      uint64_t worst = 0;
      for (int64_t begin = 0; begin < rows && worst <= kPieceBytes; begin += per) {
        uint64_t piece = 0;
        for (int64_t i = begin, end = std::min(rows, begin + per); i < end; ++i)
          piece += row_cost[static_cast<size_t>(i)];
        worst = std::max(worst, piece);
      }
      if (worst <= kPieceBytes) break;
      per /= 2;
    }
    plan->rows_per_piece = per;
  }
  // Text bounds count from the start of their piece, so they can be computed only now that
  // rows_per_piece is final. For nested values prepare_text returns null and the entry stays
  // empty.
  for (size_t field : lazy) {
    plan->texts[field] = prepare_text(*plan->columns[field], plan->rows_per_piece);
    if (plan->texts[field]) prepared += plan->texts[field]->bounds.size() * 4;
  }
  plan->held_bytes = static_cast<size_t>(2 * prepared + arrow::buffer_bytes(*batch));
  // Moved last, because everything above still reads through `batch`. The plan has to keep the
  // batch, as its readers refer to the batch's arrays instead of copying them.
  plan->batch = std::move(batch);
  return plan;
}

}  // namespace zx::serializer
