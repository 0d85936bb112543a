// The row value mapping of both row serializers, over batches built in code and over the golden
// integration corpus. Values are rendered as a JSON-like text: numbers as doubles, BigInts with
// an n suffix, "<unsupported type>" as `unsupported`.
#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <optional>
#include <set>

#include "../arrow/test_util.h"
#include "rows/row_serializer.h"
#include "rows/value_mapping.h"

namespace zx::serializer {
namespace {

using namespace zx::arrow;
using namespace zx::arrow::testing;

// Turns the calls a column reader makes into one line of text, which the tests compare with a
// literal. Value methods and the begin methods first call sep(), which writes the comma and,
// inside a struct, the property name, so a reader has to send struct fields in the order of the
// shape it passed. The text is for comparison only and need not be valid JSON.
class TextSink final : public ValueSink {
 public:
  std::string out;
  void null() override {
    sep();
    out += "null";
  }
  void boolean(bool v) override {
    sep();
    out += v ? "true" : "false";
  }
  void int32(int32_t v) override {
    sep();
    out += std::to_string(v);
  }
  void uint32(uint32_t v) override {
    sep();
    out += std::to_string(v);
  }
  void number(double v) override {
    sep();
    if (std::isnan(v)) {
      out += "NaN";
      return;
    }
    if (std::isinf(v)) {
      out += v > 0 ? "Infinity" : "-Infinity";
      return;
    }
    char buf[64];
    // Whole numbers print as plain integers. The bound 9.2e18 lies just below 2^63, so the cast to
    // int64_t cannot overflow, and negative zero is kept out because the cast would drop its sign.
    // The rest goes to to_chars, which writes the shortest text that reads back as the same
    // double: 0.1f widened to double gives 0.10000000149011612, and -0.0 gives -0.
    if (v == std::trunc(v) && std::fabs(v) < 9.2e18 && !(v == 0 && std::signbit(v)))
      out += std::to_string(static_cast<int64_t>(v));
    else out.append(buf, std::to_chars(buf, buf + sizeof buf, v).ptr);
  }
  // Sign and magnitude come apart so that the whole int64 and uint64 ranges fit one signature.
  // INT64_MIN arrives as negative with m = 9223372036854775808, which no positive int64_t can
  // hold.
  void bigint(bool negative, uint64_t m) override {
    sep();
    out += (negative ? "-" : "") + std::to_string(m) + "n";
  }
  // The text is written as it comes, with no escaping, so a value holding a quote would print
  // ambiguously. The expected strings in the tests have the same raw form.
  void string(std::string_view s) override {
    sep();
    out += '"';
    out += s;
    out += '"';
  }
  void unsupported() override {
    sep();
    out += "unsupported";
  }
  void begin_array(int64_t) override {
    sep();
    out += '[';
    first_ = true;
  }
  void end_array() override {
    out += ']';
    first_ = false;
  }
  // Only the address of the shape is kept, so the shape must outlive the matching end_struct().
  // sep() runs before the push: the struct itself is a value of its parent and takes its name from
  // the parent's shape, not from its own.
  void begin_struct(const ObjectShape& shape) override {
    sep();
    out += '{';
    names_.push_back(&shape);
    index_.push_back(0);
    first_ = true;
  }
  void end_struct() override {
    out += '}';
    names_.pop_back();
    index_.pop_back();
    first_ = false;
  }
  // Pushes a null shape so that sep() writes no property names while the map is open, even when
  // the map sits inside a struct. Names come through key() instead.
  void begin_map(int64_t) override {
    sep();
    out += '{';
    names_.push_back(nullptr);
    index_.push_back(0);
    first_ = true;
  }
  // Setting first_ again after the colon stops the value that follows from getting a comma. That
  // value's own sep() clears it, so the next key is separated: {"a":4,"b":null}.
  void key(std::string_view k) override {
    sep();
    out += '"';
    out += k;
    out += "\":";
    first_ = true;
  }
  void end_map() override {
    out += '}';
    names_.pop_back();
    index_.pop_back();
    first_ = false;
  }

 private:
  // Runs before each value and key. For a struct it also takes the next name and advances the
  // counter, so calling it twice for one field would shift all later names, and more values than
  // the shape has names would read past the end of names.
  void sep() {
    if (!first_) {
      if (!out.empty() && out.back() != '[' && out.back() != '{' && out.back() != ':') out += ',';
    }
    first_ = false;
    if (!names_.empty() && names_.back()) {
      out += '"' + names_.back()->names[static_cast<size_t>(index_.back()++)] + "\":";
    }
  }
  // True at the start, after an opening bracket and after a key, where the next item needs no
  // comma. The end methods set it to false, since a closed container counts as a written value of
  // its parent.
  bool first_ = true;
  // One entry for each open struct or map, innermost last, with null for a map. index_ is pushed
  // and popped together with it and holds the position of the next field name.
  std::vector<const ObjectShape*> names_;
  std::vector<int> index_;
};

// Every row of the batch as {"name":value,...}, in the plan's property order.
std::string rows_text(const BatchPlan& plan) {
  std::string all;
  for (int64_t r = 0; r < plan.batch->num_rows; ++r) {
    TextSink s;
    s.out = "{";
    for (size_t k = 0; k < plan.shape.names.size(); ++k) {
      if (k) s.out += ',';
      s.out += '"' + plan.shape.names[k] + "\":";
      // A fresh sink for each value keeps the separator state of one column out of the next. The
      // commas and names at row level are written here by hand, since no begin_struct call opens
      // the row.
      TextSink v;
      plan.columns[static_cast<size_t>(plan.shape.source[k])]->read(r, v);
      s.out += v.out;
    }
    s.out += "}";
    all += (r ? "\n" : "") + s.out;
  }
  return all;
}

RecordBatchPtr one_column(const std::string& name, ArrayPtr a) {
  return batch_of(schema_of({field(name, a->type)}), {a});
}

// Plans a batch with a as its single column and joins the rendered slots with spaces. A failed
// plan is reported and yields "<failed>", so the caller's comparison fails too and the error
// result is not dereferenced.
std::string column_text(const ArrayPtr& a, RowMode mode) {
  auto plan = plan_batch(one_column("v", a), mode);
  EXPECT_TRUE(plan.ok()) << (plan.ok() ? "" : plan.error().reason);
  if (!plan.ok()) return "<failed>";
  std::string out;
  for (int64_t r = 0; r < a->length; ++r) {
    TextSink s;
    (*plan)->columns[0]->read(r, s);
    out += (r ? " " : "") + s.out;
  }
  return out;
}

// Returns the reason for a failed plan under Unsafe, or "<converted>" on success. The marker
// contains none of the fragments searched for, so a batch that converts by mistake fails the test
// instead of passing unseen.
std::string failure_of(const ArrayPtr& a, const std::string& name = "v") {
  auto plan = plan_batch(one_column(name, a), RowMode::Unsafe);
  return plan.ok() ? std::string("<converted>") : plan.error().reason;
}

// Builds a fixed-width array in which std::nullopt marks a null slot. T is the stored form and may
// differ from the logical type: float16 takes uint16_t bit patterns, date32 takes int32_t day
// counts.
template <class T>
ArrayPtr prim(TypePtr t, std::vector<std::optional<T>> v) {
  return primitive_array<T>(std::move(t), v);
}

// ---------------------------------------------------------------------------------------------

TEST(DecimalText, EveryScaleRule) {
  // A positive scale sets the decimal point that many digits from the right and pads with zeros,
  // so 5 at scale 3 becomes 0.005. A negative scale appends zeros, so 123 at -2 becomes 12300,
  // except that zero stays a single 0.
  struct Case {
    __int128 v;
    int32_t scale;
    const char* text;
  } cases[] = {
      {12345, 2, "123.45"}, {100, 2, "1.00"},   {5, 3, "0.005"},       {-5, 3, "-0.005"},     {123, -2, "12300"},
      {0, -2, "0"},         {0, 0, "0"},        {0, 3, "0.000"},       {-12345, 0, "-12345"}, {-123, -3, "-123000"},
      {1, 1, "0.1"},        {-100, 2, "-1.00"}, {12345, 5, "0.12345"}, {12345, 4, "1.2345"},
  };
  for (const auto& c : cases) EXPECT_EQ(decimal_text(c.v, c.scale), c.text) << c.text;
  // Shifting 1 by 127 sets the sign bit alone, which is the smallest 128-bit value, and its
  // complement is the largest, 2^127 - 1. The smallest one matters because its magnitude 2^127 has
  // no positive signed form, so plain negation would overflow.
  const __int128 max = ~(static_cast<__int128>(1) << 127);
  const __int128 min = static_cast<__int128>(1) << 127;
  EXPECT_EQ(decimal_text(max, 0), "170141183460469231731687303715884105727");
  EXPECT_EQ(decimal_text(min, 0), "-170141183460469231731687303715884105728");
  // The magnitude has 39 digits, so scale 38 leaves one digit before the point. The next case is
  // the opposite end: a single digit that needs 37 zeros between the point and itself.
  EXPECT_EQ(decimal_text(min, 38), "-1.70141183460469231731687303715884105728");
  EXPECT_EQ(decimal_text(-1, 38), "-0.00000000000000000000000000000000000001");
  EXPECT_EQ(decimal_text(7, -3), "7000");
}

TEST(UnitText, MicroSignAndSigns) {
  EXPECT_EQ(unit_text(1700000000000000000, TimeUnit::Nano), "1700000000000000000_ns");
  EXPECT_EQ(unit_text(5025, TimeUnit::Milli), "5025_ms");
  EXPECT_EQ(unit_text(-3, TimeUnit::Second), "-3_s");
  // The micro sign is U+00B5, two bytes in UTF-8. PreparedText below expects the one-byte Latin-1
  // form of the same unit, so the two encodings must not be mixed.
  EXPECT_EQ(unit_text(0, TimeUnit::Micro), "0_\xC2\xB5s");
  EXPECT_EQ(unit_text(std::numeric_limits<int64_t>::min(), TimeUnit::Nano), "-9223372036854775808_ns");
}

// The match is on the name alone, ignoring case. Zones that mean the same offset, such as +00:00
// or GMT, do not count, and neither does a trailing space. Under Unsafe this decides whether a
// timestamp column converts at all, as the "+00:00" case in BatchFails shows.
TEST(TimeZone, UtcInAnyCase) {
  for (const char* tz : {"", "UTC", "utc", "Utc", "uTC"}) EXPECT_TRUE(is_utc_or_none(tz)) << tz;
  for (const char* tz : {"+00:00", "Europe/Berlin", "UTC ", "Z", "GMT"}) EXPECT_FALSE(is_utc_or_none(tz)) << tz;
}

TEST(ObjectShape, ByteOrderOrSchemaOrderLaterWins) {
  auto u = object_shape({"b", "a", "C", "a"}, RowMode::Unsafe);
  EXPECT_EQ(u.names, (std::vector<std::string>{"C", "a", "b"}));
  // Column 1 and column 3 are both called "a" and the later one supplies the value, hence source
  // 3. Under Library the property keeps the place of its first appearance, position 1, but still
  // reads column 3.
  EXPECT_EQ(u.source, (std::vector<int>{2, 3, 0}));
  auto l = object_shape({"b", "a", "C", "a"}, RowMode::Library);
  EXPECT_EQ(l.names, (std::vector<std::string>{"b", "a", "C"}));
  EXPECT_EQ(l.source, (std::vector<int>{0, 3, 2}));
  // Bytes, not code points: "\xC3\xA9" (é) after "z".
  EXPECT_EQ(object_shape({"\xC3\xA9", "z", "Z"}, RowMode::Unsafe).names,
            (std::vector<std::string>{"Z", "z", "\xC3\xA9"}));
}

TEST(Values, ScalarsUnderBothModes) {
  // The largest integer up to which a double holds every integer exactly, 9007199254740991. Cases
  // are laid on both sides of it because Unsafe changes from number to BigInt there.
  const int64_t safe = kMaxSafeInteger;
  // The two expected texts show where the modes differ. For int64, Unsafe turns to BigInt past the
  // safe range, while Library stays with doubles, so 9007199254740993 rounds to 9007199254740992.
  // For uint64, Library gives BigInt even for 1. Unsafe writes NaN and the infinities as null. A
  // type Library does not support reads as unsupported in its null slots too.
  struct Case {
    const char* what;
    ArrayPtr a;
    const char* unsafe;
    const char* library;
  } cases[] = {
      {"int8", prim<int8_t>(int8(), {-128, 127, std::nullopt}), "-128 127 null", "-128 127 null"},
      {"int16", prim<int16_t>(int16(), {-32768, 32767}), "-32768 32767", "-32768 32767"},
      {"int32", prim<int32_t>(int32(), {INT32_MIN, std::nullopt}), "-2147483648 null", "-2147483648 null"},
      {"uint8", prim<uint8_t>(uint8(), {255}), "255", "255"},
      {"uint16", prim<uint16_t>(uint16(), {65535}), "65535", "65535"},
      {"uint32", prim<uint32_t>(uint32(), {4294967295u}), "4294967295", "4294967295"},
      {"int64 boundary", prim<int64_t>(int64(), {safe, -safe, safe + 1, -safe - 1, safe + 2, INT64_MIN}),
       "9007199254740991 -9007199254740991 9007199254740992n -9007199254740992n 9007199254740993n "
       "-9223372036854775808n",
       "9007199254740991 -9007199254740991 9007199254740992 -9007199254740992 9007199254740992 "
       "-9223372036854775808"},
      {"uint64",
       prim<uint64_t>(uint64(), {1, static_cast<uint64_t>(safe), static_cast<uint64_t>(safe) + 1, UINT64_MAX}),
       "1 9007199254740991 9007199254740992n 18446744073709551615n",
       "1n 9007199254740991n 9007199254740992n 18446744073709551615n"},
      {"float64", prim<double>(float64(), {1.5, std::nan(""), INFINITY, -INFINITY, std::nullopt, -0.0}),
       "1.5 null null null null -0", "1.5 NaN Infinity -Infinity null -0"},
      {"float32", prim<float>(float32(), {0.1f, std::nanf("")}), "0.10000000149011612 null", "0.10000000149011612 NaN"},
      // Half: smallest subnormal, largest subnormal, 1, NaN, -Infinity, largest normal.
      {"float16", prim<uint16_t>(float16(), {0x0001, 0x03ff, 0x3c00, 0x7e00, 0xfc00, 0x7bff}),
       "5.960464477539063e-08 6.097555160522461e-05 1 null null 65504",
       "5.960464477539063e-08 6.097555160522461e-05 1 NaN -Infinity 65504"},
      {"bool", make_array(boolean(), 3, 1, {bitmap({true, false, true}), bitmap({true, true, false})}),
       "true null false", "true null false"},
      {"date32", prim<int32_t>(date32(), {-1, 19000}), "-1 19000", "-1 19000"},
      {"date64", prim<int64_t>(date64(), {86400000}), "86400000", "86400000"},
      {"time32 ms", prim<int32_t>(time32(TimeUnit::Milli), {5025}), "5025", "\"5025_ms\""},
      {"time32 s", prim<int32_t>(time32(TimeUnit::Second), {-3}), "-3", "\"-3_s\""},
      {"time64 us", prim<int64_t>(time64(TimeUnit::Micro), {1500000}), "1500000", "\"1500000_\xC2\xB5s\""},
      {"time64 ns", prim<int64_t>(time64(TimeUnit::Nano), {7, std::nullopt}), "7 null", "\"7_ns\" null"},
      {"time32 us", prim<int32_t>(time32(TimeUnit::Micro), {7, std::nullopt}), "7 null", "unsupported unsupported"},
      {"time64 s", prim<int64_t>(time64(TimeUnit::Second), {7}), "7", "unsupported"},
      {"timestamp us UTC", prim<int64_t>(timestamp(TimeUnit::Micro, "UTC"), {0}), "0", "\"0_\xC2\xB5s\""},
      {"timestamp ns Utc", prim<int64_t>(timestamp(TimeUnit::Nano, "Utc"), {1700000000000000000}),
       "1700000000000000000n", "\"1700000000000000000_ns\""},
      {"timestamp ms", prim<int64_t>(timestamp(TimeUnit::Milli), {1700000000000, std::nullopt}), "1700000000000 null",
       "\"1700000000000_ms\" null"},
      {"duration s", prim<int64_t>(duration(TimeUnit::Second), {-3}), "-3", "\"-3_s\""},
      {"decimal128",
       make_array(decimal(128, 10, 2), 2, 1, {bitmap({true, false}), values_buffer<int64_t>({12345, 0, 0, 0})}),
       "\"123.45\" null", "unsupported unsupported"},
      {"utf8", string_array({"a", std::nullopt, ""}), "\"a\" null \"\"", "\"a\" null \"\""},
      {"large utf8", string_array<int64_t>({"x", "yz"}, large_utf8()), "\"x\" \"yz\"", "\"x\" \"yz\""},
      {"null", make_array(null_type(), 2, 2, {}), "null null", "null null"},
      {"binary all null",
       make_array(binary(), 2, 2, {bitmap({false, false}), values_buffer<int32_t>({0, 0, 0}), Buffer{}}), "null null",
       "unsupported unsupported"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(column_text(c.a, RowMode::Unsafe), c.unsafe) << c.what;
    EXPECT_EQ(column_text(c.a, RowMode::Library), c.library) << c.what;
  }
}

TEST(Values, Utf8ViewInlineAndOutOfLine) {
  // Views: "short" inline; a 20-byte value out of line in data buffer 0 at offset 3.
  const std::string data = "xxxabcdefghijklmnopqrst";
  // Two views of 16 bytes each. A view starts with a 4-byte length. Up to 12 bytes of text follow
  // inline, and longer text is replaced by a 4-byte prefix, a buffer index and an offset. Zero
  // filling also provides the padding after "short".
  std::vector<uint8_t> views(32, 0);
  int32_t len = 5;
  std::memcpy(views.data(), &len, 4);
  std::memcpy(views.data() + 4, "short", 5);
  len = 20;
  int32_t buf = 0, off = 3;
  std::memcpy(views.data() + 16, &len, 4);
  // The prefix repeats the first four bytes of the value, "abcd", as the format demands. The full
  // text is still read from the data buffer, at offset 3 past the "xxx" filler, so a reader that
  // ignored the offset would show those letters.
  std::memcpy(views.data() + 20, data.data() + 3, 4);
  std::memcpy(views.data() + 24, &buf, 4);
  std::memcpy(views.data() + 28, &off, 4);
  // Buffer index 0 in a view counts from the first data buffer, which is the third entry here,
  // after validity and views. The empty first buffer means that no slot is null.
  auto a = make_array(utf8_view(), 2, 0, {Buffer{}, Buffer::from_vector(views), Buffer::copy_of(data.data(), 23)});
  EXPECT_EQ(column_text(a, RowMode::Unsafe), "\"short\" \"abcdefghijklmnopqrst\"");
  EXPECT_EQ(column_text(a, RowMode::Library), "\"short\" \"abcdefghijklmnopqrst\"");
}

TEST(Values, SlicedArraysHonourTheirOffsets) {
  // Slot 0 of the view is slot 3 of the buffers, validity bits included.
  auto base = prim<int32_t>(int32(), {1, 2, std::nullopt, 4, std::nullopt, 6});
  // Copies the array description and then moves its window, leaving the buffer contents as they
  // were. null_count has to describe the window and not the base: slots 3 to 5 hold 4, null and 6,
  // so it is 1 where the base has 2.
  auto sliced = std::make_shared<ArrayData>(*base);
  sliced->offset = 3;
  sliced->length = 3;
  sliced->null_count = 1;
  EXPECT_EQ(column_text(sliced, RowMode::Unsafe), "4 null 6");
  EXPECT_EQ(column_text(sliced, RowMode::Library), "4 null 6");

  auto strings = string_array({"a", "b", std::nullopt, "d"});
  auto s2 = std::make_shared<ArrayData>(*strings);
  s2->offset = 1;
  s2->length = 3;
  EXPECT_EQ(column_text(s2, RowMode::Unsafe), "\"b\" null \"d\"");

  // A struct sliced by 1 reads its children at offset + i.
  auto child = prim<int32_t>(int32(), {10, 20, 30});
  // The child keeps all three values and its own offset of zero. Only the struct's offset moves,
  // so struct slot 0 must find child slot 1, which is 20.
  auto st = make_array(struct_({field("x", int32())}), 3, 0, {Buffer{}}, {child});
  auto st2 = std::make_shared<ArrayData>(*st);
  st2->offset = 1;
  st2->length = 2;
  EXPECT_EQ(column_text(st2, RowMode::Unsafe), "{\"x\":20} {\"x\":30}");

  // Booleans are packed as bits, so an offset of 5 starts in the middle of a byte. Reading from
  // bit 0 would give false three times.
  auto flags = make_array(boolean(), 8, 0, {Buffer{}, bitmap({false, false, false, false, false, true, false, true})});
  auto f2 = std::make_shared<ArrayData>(*flags);
  f2->offset = 5;
  f2->length = 3;
  EXPECT_EQ(column_text(f2, RowMode::Unsafe), "true false true");
}

TEST(Values, ListsUnderBothModes) {
  auto ints = prim<int32_t>(int32(), {1, std::nullopt, 3, 4});
  // Offsets 0, 3, 3, 4 give slot 0 the elements 0 to 2, slot 1 none and slot 2 element 3. Slot 1
  // is also marked null, and must read as null and not as [].
  auto l = list_array(list(field("item", int32())), {0, 3, 3, 4}, ints, {true, false, true});
  EXPECT_EQ(column_text(l, RowMode::Unsafe), "[1,null,3] null [4]");
  EXPECT_EQ(column_text(l, RowMode::Library), "[1,null,3] null [4]");

  auto floats = prim<double>(float64(), {1.5, std::nan(""), std::nullopt});
  auto lf = list_array(list(field("item", float64())), {0, 3}, floats);
  EXPECT_EQ(column_text(lf, RowMode::Unsafe), "[1.5,null,null]");
  EXPECT_EQ(column_text(lf, RowMode::Library), "[1.5,NaN,null]");

  auto small = prim<int8_t>(int8(), {1, 2, std::nullopt});
  // Under Library a list is still an array when its element type is unsupported. The elements that
  // hold a value become unsupported and null elements stay null. This differs from an unsupported
  // column, whose null slots read as unsupported too.
  auto l8 = list_array(list(field("item", int8())), {0, 3}, small);
  EXPECT_EQ(column_text(l8, RowMode::Unsafe), "[1,2,null]");
  EXPECT_EQ(column_text(l8, RowMode::Library), "[unsupported,unsupported,null]");

  auto inner = list_array(list(field("item", int32())), {0, 1, 2}, prim<int32_t>(int32(), {7, 8}));
  auto nested = list_array(list(field("item", inner->type)), {0, 2}, inner);
  EXPECT_EQ(column_text(nested, RowMode::Unsafe), "[[7],[8]]");
  EXPECT_EQ(column_text(nested, RowMode::Library), "[unsupported,unsupported]");

  // A fixed-size list has no offsets: slot i takes the elements from 3 * i to 3 * i + 2. The null
  // slot still occupies three values in the child, which is why the three zeros are there.
  auto fsl = make_array(fixed_size_list(field("item", int64()), 3), 2, 1, {bitmap({true, false})},
                        {prim<int64_t>(int64(), {1, 2, 9007199254740993, 0, 0, 0})});
  EXPECT_EQ(column_text(fsl, RowMode::Unsafe), "[1,2,9007199254740993n] null");
  EXPECT_EQ(column_text(fsl, RowMode::Library), "[1,2,9007199254740992] null");

  std::vector<int64_t> off64{0, 2};
  auto large = make_array(large_list(field("item", uint16())), 1, 0, {Buffer{}, values_buffer(off64)},
                          {prim<uint16_t>(uint16(), {65535, 0})});
  EXPECT_EQ(column_text(large, RowMode::Library), "[65535,0]");
  EXPECT_EQ(column_text(large, RowMode::Unsafe), "[65535,0]");
}

TEST(Values, StructsSortFieldsAndNestNulls) {
  // The struct declares y before x, so Unsafe has to move both the names and the reads. If only
  // one were sorted, the values would print under the wrong names. Slot 1 is a null struct, while
  // slot 2 is a struct with a null field, and they read differently.
  auto y = prim<int32_t>(int32(), {1, 2, std::nullopt});
  auto x = string_array({"a", "b", "c"});
  auto st = make_array(struct_({field("y", int32()), field("x", utf8())}), 3, 1, {bitmap({true, false, true})}, {y, x});
  EXPECT_EQ(column_text(st, RowMode::Unsafe), "{\"x\":\"a\",\"y\":1} null {\"x\":\"c\",\"y\":null}");
  EXPECT_EQ(column_text(st, RowMode::Library), "unsupported unsupported unsupported");
}

TEST(Values, MapsSortKeysAndLaterEntriesWin) {
  // The entries of all slots lie in one child, split by the offsets 0, 2, 4, 4. Slot 0 owns both
  // "k" entries, so the later value 2 remains. Slot 1 owns "b" and "a", which come out sorted, and
  // "b" keeps its null value.
  auto keys = string_array({"k", "k", "b", "a"});
  auto items = prim<int64_t>(int64(), {1, 2, std::nullopt, 4});
  auto entries_type = struct_({field("key", utf8(), false), field("value", int64())});
  auto entries = make_array(entries_type, 4, 0, {Buffer{}}, {keys, items});
  auto m = make_array(map(field("key", utf8(), false), field("value", int64())), 3, 1,
                      {bitmap({true, true, false}), values_buffer<int32_t>({0, 2, 4, 4})}, {entries});
  // map() builds its entries field itself; the array's child must match its shape.
  EXPECT_EQ(column_text(m, RowMode::Unsafe), "{\"k\":2} {\"a\":4,\"b\":null} null");
  EXPECT_EQ(column_text(m, RowMode::Library), "unsupported unsupported unsupported");
}

// Builds a map array of one slot in which each value is 1. entries_in_first_slot may be smaller
// than the number of keys, in which case the extra keys exist in the child but belong to no slot.
// It must not exceed the number of keys.
ArrayPtr map_with_keys(ArrayPtr keys, int entries_in_first_slot) {
  const int64_t n = keys->length;
  auto items = prim<int32_t>(int32(), std::vector<std::optional<int32_t>>(static_cast<size_t>(n), 1));
  auto entries_type = struct_({field("key", keys->type, false), field("value", int32())});
  auto entries = make_array(entries_type, n, 0, {Buffer{}}, {keys, items});
  return make_array(map(field("key", keys->type, false), field("value", int32())), 1, 0,
                    {Buffer{}, values_buffer<int32_t>({0, entries_in_first_slot})}, {entries});
}

TEST(Values, MapKeyTypes) {
  auto bools = make_array(boolean(), 2, 0, {Buffer{}, bitmap({true, false})});
  // Keys sort by their text, so false comes before true although the entries are stored the other
  // way round. A timestamp key is the bare count, with no unit suffix.
  EXPECT_EQ(column_text(map_with_keys(bools, 2), RowMode::Unsafe), "{\"false\":1,\"true\":1}");
  EXPECT_EQ(column_text(map_with_keys(prim<int64_t>(timestamp(TimeUnit::Second), {-5}), 1), RowMode::Unsafe),
            "{\"-5\":1}");
  EXPECT_EQ(column_text(map_with_keys(prim<int32_t>(date32(), {19000}), 1), RowMode::Unsafe), "{\"19000\":1}");
  // A 128-bit value is given as two 64-bit words, low word first. The high word -1 carries the
  // sign, so the pair reads as -15, and scale 1 makes it -1.5.
  auto dec = make_array(decimal(128, 5, 1), 1, 0, {Buffer{}, values_buffer<int64_t>({-15, -1})});
  EXPECT_EQ(column_text(map_with_keys(dec, 1), RowMode::Unsafe), "{\"-1.5\":1}");
  // Integer, float and binary keys fail once an entry exists; an empty map converts.
  EXPECT_EQ(column_text(map_with_keys(prim<int32_t>(int32(), {1}), 0), RowMode::Unsafe), "{}");
  EXPECT_NE(failure_of(map_with_keys(prim<int32_t>(int32(), {1}), 1)).find("map key of type int32"), std::string::npos);
  EXPECT_NE(failure_of(map_with_keys(prim<double>(float64(), {1}), 1)).find("map key"), std::string::npos);
  auto bin = make_array(binary(), 1, 0, {Buffer{}, values_buffer<int32_t>({0, 1}), Buffer::copy_of("x", 1)});
  EXPECT_NE(failure_of(map_with_keys(bin, 1)).find("map key of type binary"), std::string::npos);
}

TEST(Values, DictionariesWithEveryKeyType) {
  auto dict = string_array({"zero", "one", std::nullopt});
  // Reuses the buffers of a plain integer array as dictionary indices by changing its type and
  // attaching the dictionary. The index array must therefore have exactly the width that
  // index_type names.
  auto check = [&](TypePtr index_type, ArrayPtr indices) {
    auto t = dictionary(index_type, utf8(), 0);
    auto a = std::make_shared<ArrayData>(*indices);
    a->type = t;
    a->dictionary = dict;
    EXPECT_EQ(column_text(a, RowMode::Unsafe), "\"one\" null \"zero\" null") << to_string(*t);
    EXPECT_EQ(column_text(a, RowMode::Library), "unsupported unsupported unsupported unsupported");
  };
  // Slot 1 is a null slot (its stored index is garbage); slot 3 points at a null dictionary value.
  check(int8(), prim<int8_t>(int8(), {1, std::nullopt, 0, 2}));
  check(int16(), prim<int16_t>(int16(), {1, std::nullopt, 0, 2}));
  check(int32(), prim<int32_t>(int32(), {1, std::nullopt, 0, 2}));
  check(int64(), prim<int64_t>(int64(), {1, std::nullopt, 0, 2}));
  check(uint8(), prim<uint8_t>(uint8(), {1, std::nullopt, 0, 2}));
  check(uint16(), prim<uint16_t>(uint16(), {1, std::nullopt, 0, 2}));
  check(uint32(), prim<uint32_t>(uint32(), {1, std::nullopt, 0, 2}));
  check(uint64(), prim<uint64_t>(uint64(), {1, std::nullopt, 0, 2}));

  auto large = std::make_shared<ArrayData>(*prim<int32_t>(int32(), {0}));
  large->type = dictionary(int32(), large_utf8(), 0);
  large->dictionary = string_array<int64_t>({"big"}, large_utf8());
  EXPECT_EQ(column_text(large, RowMode::Unsafe), "\"big\"");

  // The values here are integers, not text. Unsafe refuses such a dictionary when the batch is
  // planned, even though int32 alone converts.
  auto of_ints = std::make_shared<ArrayData>(*prim<int32_t>(int32(), {0}));
  of_ints->type = dictionary(int32(), int32(), 0);
  of_ints->dictionary = prim<int32_t>(int32(), {5});
  EXPECT_NE(failure_of(of_ints, "tag").find("column \"tag\" of type"), std::string::npos);
}

TEST(BatchFails, TypesWithoutReaderNameColumnAndType) {
  struct Case {
    ArrayPtr a;
    const char* type_text;
  } cases[] = {
      {make_array(decimal(256, 40, 2), 1, 0, {Buffer{}, values_buffer<int64_t>({1, 0, 0, 0})}), "decimal"},
      {make_array(decimal(32, 5, 2), 1, 0, {Buffer{}, values_buffer<int32_t>({1})}), "decimal"},
      {make_array(decimal(64, 5, 2), 1, 0, {Buffer{}, values_buffer<int64_t>({1})}), "decimal"},
      {prim<int64_t>(timestamp(TimeUnit::Nano, "+00:00"), {1}), "+00:00"},
      {make_array(decimal(128, 38, 1000000), 1, 0, {Buffer{}, values_buffer<int64_t>({1, 0})}), "scale"},
      {make_array(decimal(128, 38, -77), 1, 0, {Buffer{}, values_buffer<int64_t>({1, 0})}), "scale"},
      {prim<int64_t>(timestamp(TimeUnit::Micro, "Europe/Berlin"), {1}), "Europe/Berlin"},
      {prim<int32_t>(primitive(TypeId::IntervalYearMonth), {1}), "interval"},
      {make_array(list_view(field("item", int32())), 0, 0,
                  {Buffer{}, values_buffer<int32_t>({}), values_buffer<int32_t>({})}, {prim<int32_t>(int32(), {})}),
       "list_view"},
  };
  // The column name contains a quote to show that the message carries it unescaped. The list_view
  // case has no rows, so there the type alone is enough to fail the plan.
  for (const auto& c : cases) {
    const std::string msg = failure_of(c.a, "col\"1");
    EXPECT_NE(msg.find("column \"col\"1\" of type"), std::string::npos) << msg;
    EXPECT_NE(msg.find(c.type_text), std::string::npos) << msg;
  }
  // The other serializer converts all of them.
  for (const auto& c : cases) EXPECT_TRUE(plan_batch(one_column("v", c.a), RowMode::Library).ok());
}

TEST(BatchFails, BinaryAtTheFirstNonNullValueAtAnyDepth) {
  // Offsets 0, 0, 0, 1 leave the two null slots empty and give slot 2 the byte "x". Planning has
  // to look at validity to get as far as row 2, and a column of nulls alone still converts, as the
  // "binary all null" case shows.
  auto bin = make_array(binary(), 3, 2,
                        {bitmap({false, false, true}), values_buffer<int32_t>({0, 0, 0, 1}), Buffer::copy_of("x", 1)});
  const std::string msg = failure_of(bin, "blob");
  EXPECT_NE(msg.find("column \"blob\" of type binary"), std::string::npos) << msg;
  EXPECT_NE(msg.find("row 2"), std::string::npos) << msg;
  // Inside a list: only elements of valid list slots count.
  auto inner = make_array(binary(), 2, 1,
                          {bitmap({false, true}), values_buffer<int32_t>({0, 0, 1}), Buffer::copy_of("x", 1)});
  // The one non-null binary value, inner slot 1, belongs to a list slot that is null, so no row
  // ever reads it and the batch converts. Making that list slot valid is the only change in the
  // next case, and it is enough to fail.
  auto only_null_reached = list_array(list(field("item", binary())), {0, 1, 2}, inner, {true, false});
  EXPECT_EQ(failure_of(only_null_reached), "<converted>");
  auto reached = list_array(list(field("item", binary())), {0, 1, 2}, inner, {true, true});
  EXPECT_NE(failure_of(reached).find("row 1"), std::string::npos);
}

TEST(BatchFails, UnionsFailOnAnyRowAndSparseOnesAlways) {
  auto dense_type = dense_union({field("a", int32()), field("b", utf8())}, {0, 1});
  auto empty_dense = make_array(dense_type, 0, 0, {Buffer{}, values_buffer<int8_t>({}), values_buffer<int32_t>({})},
                                {prim<int32_t>(int32(), {}), string_array({})});
  // A dense union passes while it has no rows. One row fails it even though the child that row
  // selects is a plain int32, which would convert by itself.
  EXPECT_EQ(failure_of(empty_dense), "<converted>");
  auto dense = make_array(dense_type, 1, 0, {Buffer{}, values_buffer<int8_t>({0}), values_buffer<int32_t>({0})},
                          {prim<int32_t>(int32(), {1}), string_array({})});
  EXPECT_NE(failure_of(dense).find("row 0"), std::string::npos);
  // The only child has type id 5, so the ids do not run from 0 upwards. This is refused from the
  // type alone, as is the sparse union below: both arrays have no rows.
  auto gaps = make_array(dense_union({field("a", int32())}, {5}), 0, 0,
                         {Buffer{}, values_buffer<int8_t>({}), values_buffer<int32_t>({})},
                         {prim<int32_t>(int32(), {})});
  EXPECT_NE(failure_of(gaps).find("gaps"), std::string::npos);
  auto sparse = make_array(sparse_union({field("a", int32())}, {0}), 0, 0, {Buffer{}, values_buffer<int8_t>({})},
                           {prim<int32_t>(int32(), {})});
  EXPECT_NE(failure_of(sparse).find("column \"v\""), std::string::npos);
}

TEST(Batches, RowsDuplicatesAndCounts) {
  // Two columns are called "v", of different types, so the output shows which one was read. Unsafe
  // sorts the names to C, b, v. Library keeps v in second place but fills it from the last column.
  auto b = batch_of(
      schema_of({field("b", int32()), field("v", int32()), field("C", utf8()), field("v", utf8())}),
      {prim<int32_t>(int32(), {1}), prim<int32_t>(int32(), {2}), string_array({"c"}), string_array({"second"})});
  auto u = plan_batch(b, RowMode::Unsafe);
  ASSERT_TRUE(u.ok());
  EXPECT_EQ(rows_text(**u), "{\"C\":\"c\",\"b\":1,\"v\":\"second\"}");
  auto l = plan_batch(b, RowMode::Library);
  ASSERT_TRUE(l.ok());
  EXPECT_EQ(rows_text(**l), "{\"b\":1,\"v\":\"second\",\"C\":\"c\"}");

  // Zero rows: no chunk; no columns: N empty rows.
  RowSerializer unsafe(RowMode::Unsafe);
  auto empty = unsafe.serialize_batch({one_column("v", prim<int32_t>(int32(), {})), {}});
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ((*empty)->size(), 0u);
  auto no_columns = std::make_shared<RecordBatch>();
  no_columns->schema = schema_of({});
  // Without columns no array carries a length, so the row count can come only from the batch
  // itself.
  no_columns->num_rows = 3;
  auto rows = RowSerializer(RowMode::Library).serialize_batch({no_columns, {}});
  ASSERT_TRUE(rows.ok());
  EXPECT_EQ((*rows)->size(), 3u);

  auto mismatch = std::make_shared<RecordBatch>(*b);
  // The schema still lists four fields, so the count check has to come before anything pairs
  // fields with arrays. The next case keeps the counts equal and gives column 1 two slots where
  // the others have one.
  mismatch->columns.pop_back();
  EXPECT_EQ(plan_batch(mismatch, RowMode::Unsafe).error().reason, "different number of fields (4) and arrays (3)");
  auto lengths = std::make_shared<RecordBatch>(*b);
  lengths->columns[1] = prim<int32_t>(int32(), {1, 2});
  EXPECT_EQ(plan_batch(lengths, RowMode::Unsafe).error().reason,
            "Cannot deserialize from arrays with different lengths");
}

// ---------------------------------------------------------------------------------------------
// The golden corpus: every batch of every stream converts under Library; under Unsafe exactly
// the streams with types that have no JSON form fail, naming a column.

std::string corpus_dir() { return testing_data() + "/integration"; }

TEST(Corpus, EveryStreamUnderBothModes) {
  namespace fs = std::filesystem;
  const std::string dir = corpus_dir();
  if (!fs::exists(dir)) GTEST_SKIP() << "no corpus at " << dir;
  // Streams with a column that Unsafe cannot convert (a type without reader, or binary values).
  const std::set<std::string> unsafe_fails = {
      "generated_binary",       "generated_binary_view",       "generated_decimal256",
      "generated_decimal32",    "generated_decimal64",         "generated_interval",
      "generated_interval_mdn", "generated_large_binary",      "generated_list_view",
      "generated_union",        "generated_run_end_encoded",   "generated_datetime",
      "generated_extension",    "generated_nested_dictionary", "generated_dictionary"};
  int streams = 0;
  for (const auto& e : fs::directory_iterator(dir)) {
    const std::string name = e.path().filename().string();
    if (e.path().extension() != ".stream") continue;
    const std::string stem = e.path().stem().string();
    auto decoded = read_stream(to_buffer(read_file(e.path().string())));
    ASSERT_TRUE(decoded.ok()) << name;
    ++streams;
    // Gathered over all batches of a stream, since a single failing batch is enough. A stream
    // listed in unsafe_fails may have other batches that convert.
    bool any_failed = false;
    for (const auto& batch : decoded->batches) {
      auto lib = plan_batch(batch, RowMode::Library);
      ASSERT_TRUE(lib.ok()) << name;
      // The text is not compared. Reading every row of every column is the check here, as it
      // exercises the readers on real data, and one sink can serve the whole batch.
      TextSink all;
      for (int64_t r = 0; r < batch->num_rows; ++r)
        for (const auto& c : (*lib)->columns) c->read(r, all);
      auto u = plan_batch(batch, RowMode::Unsafe);
      if (!u.ok()) {
        any_failed = true;
        EXPECT_NE(u.error().reason.find("cannot convert column \""), std::string::npos)
            << name << ": " << u.error().reason;
      } else {
        rows_text(**u);
      }
    }
    // The comparison works both ways: an unlisted stream that fails and a listed one that converts
    // are both errors. Streams without batches are left out, because nothing in them could fail
    // and a listed one would look wrong.
    if (!decoded->batches.empty()) {
      EXPECT_EQ(any_failed, unsafe_fails.count(stem) > 0) << name;
    }
  }
  // Guards against passing on an empty or nearly empty directory, where the loop would check
  // nothing.
  EXPECT_GT(streams, 20);
}

}  // namespace
}  // namespace zx::serializer

namespace zx::serializer {
namespace {

TEST(PreparedText, PiecesOfLatinOneTextsAndNulls) {
  // 300 slots: every 7th null; texts "v<i>". Plain strings are sliced from their own buffer,
  // views laid out piece by piece, at two piece sizes.
  std::vector<std::optional<std::string>> values;
  for (int i = 0; i < 300; ++i)
    values.push_back(i % 7 == 3 ? std::nullopt : std::optional<std::string>("v" + std::to_string(i)));
  auto strings = zx::arrow::testing::string_array(values);
  // The second piece size is small enough that 300 slots need many pieces and the last one is only
  // partly filled: 300 = 42 * 7 + 6.
  for (int64_t per : {kTextPieceValues, int64_t{7}}) {
    auto reader = make_library_reader(*zx::arrow::field("s", zx::arrow::utf8()), *strings);
    auto text = prepare_text(*reader, per);
    ASSERT_TRUE(text);
    std::string scratch;
    for (int i = 0; i < 300; ++i) {
      // Each slot has two bounds, start and end, counted from the beginning of its own piece and
      // not of the column. With 7 slots in a piece, slot 9 uses bounds 18 and 19 within piece 1. A
      // null slot is marked by the start 0xFFFFFFFF, so its start must be tested before it is used
      // for slicing.
      const uint32_t start = text->bounds[2 * i], end = text->bounds[2 * i + 1];
      if (!values[i]) {
        EXPECT_EQ(start, 0xFFFFFFFFu);
        continue;
      }
      EXPECT_EQ(text->piece(static_cast<size_t>(i / per), scratch).substr(start, end - start), *values[i]) << i;
    }
  }
  // Not all ASCII: left to the general path (which makes UTF-8 strings).
  auto utf8 = zx::arrow::testing::string_array({"a", "\xC3\xA9"});
  EXPECT_FALSE(prepare_text(*make_library_reader(*zx::arrow::field("s", zx::arrow::utf8()), *utf8), kTextPieceValues));
  // Unit texts in Latin-1: the micro sign is one byte.
  auto micros = zx::arrow::testing::primitive_array<int64_t>(zx::arrow::time64(zx::arrow::TimeUnit::Micro),
                                                             {-15, std::nullopt});
  auto micro_reader = make_library_reader(*zx::arrow::field("t", micros->type), *micros);
  auto t = prepare_text(*micro_reader, kTextPieceValues);
  ASSERT_TRUE(t);
  std::string scratch;
  EXPECT_EQ(t->piece(0, scratch), "-15_\xB5s");
  EXPECT_EQ(t->bounds[2], 0xFFFFFFFFu);
  // Numbers are no text.
  auto ints = zx::arrow::testing::int32_array({1});
  EXPECT_FALSE(prepare_text(*make_library_reader(*zx::arrow::field("i", zx::arrow::int32()), *ints), kTextPieceValues));
}

}  // namespace
}  // namespace zx::serializer

namespace zx::serializer {
namespace {

// What a batch lays out is known before anything is: pieces shrink to stay near kPieceBytes, and
// a batch past kMaxBatchLayoutBytes fails naming its column.
TEST(LayoutBudget, PiecesShrinkAndLargeLayoutsFail) {
  const std::string text(16 << 10, 'x');
  // Makes a batch with one string column in which each row holds the same 16 KiB text, so the size
  // of the layout follows directly from the row count.
  auto batch_of_texts = [&](int rows) {
    std::vector<std::optional<std::string>> values(static_cast<size_t>(rows), text);
    auto a = zx::arrow::testing::string_array(values);
    return zx::arrow::testing::batch_of(zx::arrow::testing::schema_of({zx::arrow::field("t", a->type)}), {a});
  };
  // 300 rows at 32 to a piece make ten pieces, numbered 0 to 9. The last one holds the 12 rows
  // left over after 288.
  auto small = plan_batch(batch_of_texts(300), RowMode::Unsafe);
  ASSERT_TRUE(small.ok()) << small.error().reason;
  EXPECT_EQ((*small)->rows_per_piece, 32);  // 32 rows of 16 KiB: the largest halving within 1 MiB
  std::string scratch;
  EXPECT_EQ((*small)->texts[0]->piece(9, scratch).size(), 12u * text.size());  // rows 288..299

  // The same text in 5000 rows comes to 81,920,000 bytes. Smaller pieces do not help, since this
  // limit applies to the batch as a whole, and the plan fails before any row is read.
  auto large = plan_batch(batch_of_texts(5000), RowMode::Library);  // 80 MB of text
  ASSERT_FALSE(large.ok());
  EXPECT_NE(large.error().reason.find("column \"t\" of type string: the batch's 5000 rows would lay out more than"),
            std::string::npos)
      << large.error().reason;

  // Lists of nulls hold no bytes per element but lay out a value each.
  auto nulls = zx::arrow::make_array(zx::arrow::null_type(), int64_t{1} << 22, int64_t{1} << 22, {Buffer{}}, {});
  const int32_t offsets[2] = {0, 1 << 22};
  auto list = zx::arrow::make_array(zx::arrow::list(zx::arrow::field("item", zx::arrow::null_type())), 1, 0,
                                    {Buffer{}, Buffer::copy_of(offsets, sizeof offsets)}, {nulls});
  // Checks that the array is well formed, so that the failure below comes from the size of its
  // layout and not from bad offsets.
  ASSERT_TRUE(zx::arrow::validate_array(*list).ok());
  auto lists = plan_batch(
      zx::arrow::testing::batch_of(zx::arrow::testing::schema_of({zx::arrow::field("l", list->type)}), {list}),
      RowMode::Unsafe);
  ASSERT_FALSE(lists.ok());
  EXPECT_NE(lists.error().reason.find("column \"l\""), std::string::npos) << lists.error().reason;
}

}  // namespace
}  // namespace zx::serializer
