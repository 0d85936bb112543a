// Batches built in code go through the encoder and the decoder and come back unchanged, and the
// typed views read the values the serializers rely on.
#include <cmath>
#include <ostream>

#include "test_util.h"

namespace zx::arrow::testing {
namespace {

// A 16-byte binary view: inline when short, else prefix + buffer index + offset.
void push_view(std::vector<uint8_t>& views, const std::string& s, int32_t buffer, int32_t offset) {
  // Bytes 0-3 hold the length. The rest starts as zero, so a short value leaves a zeroed tail.
  uint8_t v[16] = {};
  const int32_t len = static_cast<int32_t>(s.size());
  std::memcpy(v, &len, 4);
  // 12 is what remains of the 16 bytes after the length. "short" lies inline in bytes 4-8. A
  // 26-byte value keeps its first 4 bytes in 4-7, the buffer index in 8-11 and the offset in
  // 12-15.
  if (len <= 12) {
    std::memcpy(v + 4, s.data(), s.size());
  } else {
    std::memcpy(v + 4, s.data(), 4);
    std::memcpy(v + 8, &buffer, 4);
    std::memcpy(v + 12, &offset, 4);
  }
  views.insert(views.end(), v, v + 16);
}

// The buffers are the validity bitmap, the views, then the data buffers. A view's buffer index
// counts data buffers only, so index 1 is buffers[3] of the array.
ArrayPtr utf8_view_array() {
  // "short", null, a long value in buffer 1, a long value in buffer 0, "" .
  std::vector<uint8_t> views;
  const std::string long0 = "a value longer than twelve", long1 = "another long value here";
  push_view(views, "short", 0, 0);
  push_view(views, "", 0, 0);
  // Offset 3 skips the "xyz" that b1 puts in front of long1, so a reader that ignored the offset
  // would return the wrong bytes.
  push_view(views, long1, 1, 3);
  push_view(views, long0, 0, 0);
  push_view(views, "", 0, 0);
  const std::string b0 = long0, b1 = "xyz" + long1;
  // Five slots with one null: slot 1 has a cleared validity bit over an empty view.
  return make_array(utf8_view(), 5, 1,
                    {bitmap({true, false, true, true, true}), Buffer::from_vector(views),
                     Buffer::copy_of(b0.data(), static_cast<int64_t>(b0.size())),
                     Buffer::copy_of(b1.data(), static_cast<int64_t>(b1.size()))});
}

// The batch is held as a function pointer, so it is built when the test runs and not when the
// suite is registered.
struct Case {
  const char* name;
  RecordBatchPtr (*build)();
};

// Test listings and failures show a case by its name.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

// Each column has three rows. The values are ones that a careless conversion would change: NaN, an
// infinity, a half float and integers beyond the exact range of a double.
RecordBatchPtr primitives() {
  // Half floats are given as their raw bits: 0x3C00 is 1.0 and 0x7E00 is a NaN.
  auto f16 = primitive_array<uint16_t>(float16(), {0x3C00, std::nullopt, 0x7E00});
  // Slot 2 is null although its value bit is set, so a reader must consult the validity bitmap
  // first.
  auto b = make_array(boolean(), 3, 1, {bitmap({true, true, false}), bitmap({true, false, true})});
  // 9007199254740993 is 2^53 + 1, the first positive integer a double cannot hold. UINT64_MAX does
  // not fit a signed 64-bit integer.
  auto u64 = primitive_array<uint64_t>(uint64(), {0, UINT64_MAX, 9007199254740993ull});
  auto f32 = primitive_array<float>(float32(), {0.1f, NAN, -INFINITY});
  // A null-typed column carries no bitmap: its null count equals its length, here 3 and 3.
  auto nulls = make_array(null_type(), 3, 3, {Buffer{}});
  return batch_of(schema_of({field("i32", int32()), field("f16", float16()), field("b", boolean()),
                             field("u64", uint64(), false), field("f32", float32()), field("n", null_type())}),
                  {int32_array({1, std::nullopt, -3}), f16, b, u64, f32, nulls});
}

// Temporal columns with values before and after zero, a 128-bit decimal, and metadata on the
// schema so that it must survive the stream too.
RecordBatchPtr temporal() {
  auto ts = primitive_array<int64_t>(timestamp(TimeUnit::Nano, "UTC"), {1700000000000000000, std::nullopt, -1});
  auto t32 = primitive_array<int32_t>(time32(TimeUnit::Milli), {5025, 0, std::nullopt});
  auto dur = primitive_array<int64_t>(duration(TimeUnit::Second), {-3, 0, 7});
  auto d32 = primitive_array<int32_t>(date32(), {0, 19000, -1});
  // Two 32-bit integers and one 64-bit integer make 16 bytes without padding, so the vector's
  // bytes can serve directly as the column's value buffer.
  struct Mdn {
    int32_t m, d;
    int64_t ns;
  };
  std::vector<Mdn> mdn{{1, 2, 3}, {-1, -2, -3}, {0, 0, INT64_MAX}};
  auto iv = make_array(primitive(TypeId::IntervalMonthDayNano), 3, 0, {Buffer{}, values_buffer(mdn)});
  // Three little-endian 16-byte integers; the third stays zero.
  std::vector<uint8_t> dec(48, 0);
  // The low byte comes first: 0x39 then 0x30 is 0x3039, or 12345, which scale 2 turns into 123.45.
  dec[0] = 0x39;
  dec[1] = 0x30;                           // 12345
  std::memset(dec.data() + 16, 0xFF, 16);  // -1
  auto d128 = make_array(decimal(128, 10, 2), 3, 0, {Buffer{}, Buffer::from_vector(dec)});
  return batch_of(schema_of({field("ts", timestamp(TimeUnit::Nano, "UTC")), field("t32", time32(TimeUnit::Milli)),
                             field("dur", duration(TimeUnit::Second)), field("d32", date32()),
                             field("iv", primitive(TypeId::IntervalMonthDayNano)), field("dec", decimal(128, 10, 2))},
                            {{"origin", "test"}}),
                  {ts, t32, dur, d32, iv, d128});
}

// All columns need four rows, as batch_of takes the row count from the first one.
RecordBatchPtr strings() {
  auto s = string_array({"a", std::nullopt, "", "héllo"});
  auto ls = string_array<int64_t>({"x", "yy", std::nullopt, "zzz"}, large_utf8());
  // The explicit length keeps the leading zero byte; built from the pointer alone, the string
  // would be empty.
  auto bin = string_array({std::string("\0\1", 2), "b", "c", std::nullopt}, binary());
  auto fsb = make_array(fixed_size_binary(2), 4, 0, {Buffer{}, Buffer::copy_of("aabbccdd", 8)});
  auto view = utf8_view_array();
  // The five-slot view array is cut to four rows: 64 bytes are four 16-byte views. The bitmap is
  // left out, so slot 1 is an empty string here and not a null.
  auto padded = make_array(utf8_view(), 4, 0,
                           {Buffer{}, view->buffers[1].slice(0, 64), view->buffers[2], view->buffers[3]});
  return batch_of(schema_of({field("s", utf8()), field("ls", large_utf8()), field("bin", binary()),
                             field("fsb", fixed_size_binary(2)), field("view", utf8_view())}),
                  {s, ls, bin, fsb, padded});
}

// Three rows of each nested layout, with null parents, empty lists and list views whose ranges are
// out of order.
RecordBatchPtr nested() {
  auto item = field("item", int32());
  // Row 0 is [1, null], row 1 is null over the empty range 2-2, and row 2 is [3].
  auto lst = list_array(list(item), {0, 2, 2, 3}, int32_array({1, std::nullopt, 3}), {true, false, true});
  // A fixed-size list has no offsets: row i starts at item 2 * i, so three rows need six items.
  auto fsl = make_array(fixed_size_list(item, 2), 3, 0, {Buffer{}}, {int32_array({1, 2, 3, 4, 5, 6})});
  // Offsets and sizes are separate buffers and need not ascend: row 0 is [5, 6], row 1 is empty
  // and row 2 is [2, 3, 4].
  auto lv = make_array(list_view(item), 3, 0,
                       {Buffer{}, values_buffer<int32_t>({4, 0, 1}), values_buffer<int32_t>({2, 0, 3})},
                       {int32_array({1, 2, 3, 4, 5, 6})});
  auto st_type = struct_({field("y", int32()), field("x", utf8())});
  // The null is on the struct alone. Its children still hold 2 and "b" in slot 1, so the parent's
  // bitmap must be read as well.
  auto st = make_array(st_type, 3, 1, {bitmap({true, false, true})},
                       {int32_array({1, 2, 3}), string_array({"a", "b", "c"})});
  auto map_type = map(field("key", utf8(), false), field("value", int64()));
  // The entries reuse the struct type that map() made, so the child array's type agrees with the
  // map's.
  auto entries = make_array(map_type->children[0]->type, 3, 0, {Buffer{}},
                            {string_array({"k", "k", "j"}), int64_array({1, 2, std::nullopt})});
  // Row 0 holds the key "k" twice, with 1 and 2; row 1 is empty; row 2 maps "j" to null.
  auto mp = make_array(map_type, 3, 0, {Buffer{}, values_buffer<int32_t>({0, 2, 2, 3})}, {entries});
  return batch_of(schema_of({field("lst", list(item)), field("fsl", fixed_size_list(item, 2)),
                             field("lv", list_view(item)), field("st", st_type), field("map", map_type)}),
                  {lst, fsl, lv, st, mp});
}

RecordBatchPtr unions_and_encodings() {
  // The type codes 5 and 7 are not child positions, so a reader must translate them: 5 is child 0
  // and 7 is child 1.
  auto dense_t = dense_union({field("i", int32()), field("s", utf8())}, {5, 7});
  // Each slot picks a child by code and a position by offset, which gives 10, "a", null, "b". The
  // null comes from the child, as the union itself has no bitmap.
  auto dense = make_array(dense_t, 4, 0,
                          {Buffer{}, values_buffer<int8_t>({5, 7, 5, 7}), values_buffer<int32_t>({0, 0, 1, 1})},
                          {int32_array({10, std::nullopt}), string_array({"a", "b"})});
  auto sparse_t = sparse_union({field("i", int32()), field("b", boolean())}, {0, 1});
  // A sparse union has no offsets: every child is as long as the union and slot i reads position
  // i. The slots are 1, true, false, 4.
  auto sparse = make_array(sparse_t, 4, 0, {Buffer{}, values_buffer<int8_t>({0, 1, 1, 0})},
                           {int32_array({1, 2, 3, 4}), make_array(boolean(), 4, 0, {Buffer{}, bitmap({0, 1, 0, 1})})});
  auto dict_t = dictionary(int8(), utf8(), 7);
  // The index 99 lies outside the two-entry dictionary but under a null slot, so validation must
  // accept it. The others read "one", "zero" and "one".
  auto dict = make_array(dict_t, 4, 1, {bitmap({true, true, false, true}), values_buffer<int8_t>({1, 0, 99, 1})}, {},
                         string_array({"zero", "one"}));
  auto ree_t = run_end_encoded(int32(), utf8());
  // Run ends are exclusive: the first run covers slot 0, the second slots 1-3. The second run's
  // value is null, yet the outer null count is 0.
  auto ree = make_array(ree_t, 4, 0, {Buffer{}}, {int32_array({1, 4}), string_array({"first", std::nullopt})});
  return batch_of(
      schema_of({field("dense", dense_t), field("sparse", sparse_t), field("dict", dict_t), field("ree", ree_t)}),
      {dense, sparse, dict, ree});
}

RecordBatchPtr empty_batch() {
  auto item = field("item", utf8());
  // This zero-length list has no offsets at all, while its string child has the single offset 0,
  // so both forms of an empty column are covered.
  auto lst = make_array(list(item), 0, 0, {Buffer{}, Buffer{}}, {string_array({})});
  return batch_of(schema_of({field("i", int32()), field("l", list(item))}), {int32_array({}), lst});
}

class RoundTrip : public ::testing::TestWithParam<Case> {};

TEST_P(RoundTrip, ComesBackUnchanged) {
  RecordBatchPtr batch = GetParam().build();
  // The hand-built input is validated first, so a mistake in a builder is not taken for one in the
  // encoder or decoder.
  for (const auto& c : batch->columns) ASSERT_TRUE(validate_array(*c).ok());
  RecordBatchPtr back = round_trip(*batch);
  ASSERT_TRUE(back);
  EXPECT_TRUE(equals(*back->schema, *batch->schema));
  EXPECT_EQ(back->num_rows, batch->num_rows);
  // Comparing JSON text compares the values as the dump writes them, so the buffers themselves
  // need not match byte for byte.
  EXPECT_EQ(json_of(*back), json_of(*batch));
}

// The last argument names each test after its case; gtest wants these names unique and made of
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Types, RoundTrip,
                         ::testing::Values(Case{"primitives", primitives}, Case{"temporal", temporal},
                                           Case{"strings", strings}, Case{"nested", nested},
                                           Case{"unions_and_encodings", unions_and_encodings},
                                           Case{"empty", empty_batch}),
                         [](const auto& info) { return std::string(info.param.name); });

// Columns are addressed by position, so the order of the fields in primitives() and strings() must
// stay in step with the indexes here.
TEST(Views, ReadPrimitivesAndStrings) {
  auto b = round_trip(*primitives());
  ASSERT_TRUE(b);
  PrimitiveArray<int32_t> i32(b->column(0));
  EXPECT_EQ(i32.value(2), -3);
  EXPECT_TRUE(i32.is_null(1));
  EXPECT_EQ(half_to_float(PrimitiveArray<uint16_t>(b->column(1)).value(0)), 1.0f);
  EXPECT_FALSE(BooleanArray(b->column(2)).value(1));
  EXPECT_TRUE(b->column(2).is_null(2));
  EXPECT_EQ(PrimitiveArray<uint64_t>(b->column(3)).value(1), UINT64_MAX);
  EXPECT_TRUE(std::isnan(PrimitiveArray<float>(b->column(4)).value(1)));
  EXPECT_TRUE(b->column(5).is_null(0));

  auto s = round_trip(*strings());
  ASSERT_TRUE(s);
  EXPECT_EQ(BinaryArray(s->column(0)).value(3), "héllo");
  EXPECT_EQ(LargeBinaryArray(s->column(1)).value(3), "zzz");
  EXPECT_EQ(FixedSizeBinaryArray(s->column(3)).value(2), "cc");
  BinaryViewArray v(s->column(4));
  EXPECT_EQ(v.value(0), "short");
  // This view points into data buffer 1 at offset 3, so it proves that both the index and the
  // offset are followed.
  EXPECT_EQ(v.value(2), "another long value here");
  EXPECT_EQ(v.value(3), "a value longer than twelve");
  EXPECT_EQ(v.num_data_buffers(), 2);
}

TEST(Views, ReadTemporalAndDecimals) {
  auto b = round_trip(*temporal());
  ASSERT_TRUE(b);
  EXPECT_EQ(b->schema->field(0).type->timezone, "UTC");
  EXPECT_EQ(b->schema->field(0).type->unit, TimeUnit::Nano);
  EXPECT_EQ(PrimitiveArray<int64_t>(b->column(0)).value(0), 1700000000000000000);
  EXPECT_EQ(PrimitiveArray<int32_t>(b->column(1)).value(0), 5025);
  // The bytes written from the local struct in temporal() are read back through the library's own
  // type, which checks that the two layouts agree.
  const MonthDayNano mdn = PrimitiveArray<MonthDayNano>(b->column(4)).value(2);
  EXPECT_EQ(mdn.nanoseconds, INT64_MAX);
  FixedSizeBinaryArray dec(b->column(5));
  EXPECT_EQ(b->schema->field(5).type->scale, 2);
  EXPECT_TRUE(dec.decimal_value(0) == 12345);
  EXPECT_TRUE(dec.decimal_value(1) == -1);
  EXPECT_EQ(b->schema->metadata, (Metadata{{"origin", "test"}}));
}

TEST(Views, ReadNestedUnionsDictionariesAndRuns) {
  auto n = round_trip(*nested());
  ASSERT_TRUE(n);
  ListArray l(n->column(0));
  EXPECT_EQ(l.value_length(0), 2);
  EXPECT_TRUE(l.is_null(1));
  // Row 2 starts at item 2 of the child, whose value is 3.
  EXPECT_EQ(PrimitiveArray<int32_t>(l.values()).value(l.value_offset(2)), 3);
  FixedSizeListArray f(n->column(1));
  // Row 2 starts at item 4, so its second item is number 5, which holds 6.
  EXPECT_EQ(PrimitiveArray<int32_t>(f.values()).value(f.value_offset(2) + 1), 6);
  ListViewArray lv(n->column(2));
  EXPECT_EQ(lv.value_offset(0), 4);
  EXPECT_EQ(lv.value_size(2), 3);
  StructArray st(n->column(3));
  EXPECT_TRUE(st.is_null(1));
  EXPECT_EQ(BinaryArray(st.field(1)).value(st.child_index(2)), "c");
  MapArray m(n->column(4));
  // Row 1 starts at entry 2, so the entry before it is the last of row 0: the second "k".
  EXPECT_EQ(BinaryArray(m.keys()).value(m.value_offset(1) - 1), "k");
  EXPECT_EQ(PrimitiveArray<int64_t>(m.items()).value(1), 2);

  auto u = round_trip(*unions_and_encodings());
  ASSERT_TRUE(u);
  UnionArray dense(u->column(0));
  EXPECT_EQ(dense.type_code(3), 7);
  EXPECT_EQ(dense.child_id(3), 1);
  // Slot 3 has code 7, so child 1, and offset 1, so "b".
  EXPECT_EQ(BinaryArray(dense.child(1)).value(dense.value_offset(3)), "b");
  UnionArray sparse(u->column(1));
  EXPECT_EQ(sparse.child_id(1), 1);
  EXPECT_EQ(sparse.value_offset(2), 2);
  DictionaryArray d(u->column(2));
  EXPECT_EQ(d.index(0), 1);
  EXPECT_EQ(BinaryArray(d.dictionary()).value(d.index(1)), "zero");
  RunEndEncodedArray r(u->column(3));
  // With run ends 1 and 4, slot 0 falls in run 0 and slots 1-3 in run 1, whose value is null.
  EXPECT_EQ(r.physical_index(0), 0);
  EXPECT_EQ(r.physical_index(1), 1);
  EXPECT_EQ(r.physical_index(3), 1);
  EXPECT_TRUE(r.values().is_null(r.physical_index(2)));
}

TEST(Views, HonourArrayOffsets) {
  // Slot 0 of these arrays is slot 3 of the buffers.
  auto b = make_array(boolean(), 2, 1, {bitmap({1, 1, 1, 0, 1}), bitmap({0, 0, 0, 1, 0})});
  // make_array is given no offset here, so it is set afterwards through a cast. Slots 0 and 1 then
  // read bits 3 and 4: a null, and a valid false.
  std::const_pointer_cast<ArrayData>(b)->offset = 3;
  EXPECT_TRUE(b->is_null(0));
  EXPECT_TRUE(b->is_valid(1));
  EXPECT_FALSE(BooleanArray(*b).value(1));
  EXPECT_TRUE(validate_array(*b).ok());
  auto s = string_array({"a", "bb", "ccc", "dddd"});
  std::const_pointer_cast<ArrayData>(s)->offset = 2;
  // The length must shrink with the offset: four slots starting at 2 would run past the four
  // strings. What remains is "ccc" and "dddd".
  std::const_pointer_cast<ArrayData>(s)->length = 2;
  EXPECT_EQ(BinaryArray(*s).value(1), "dddd");
}

TEST(Views, HalfFloatsWidenExactly) {
  // Expected results are given as bits because a NaN never equals itself and -0 equals 0. For
  // 0x7E01 the mantissa 0x201 moves up 13 bits to 0x402000, and with the exponent 0x7F800000 that
  // makes 0x7FC02000.
  const struct {
    uint16_t half;
    uint32_t single_bits;
  } cases[] = {
      {0x3C00, 0x3F800000},  // 1
      {0x8000, 0x80000000},  // -0
      {0x0001, 0x33800000},  // smallest subnormal, 2^-24
      {0x03FF, 0x387FC000},  // largest subnormal
      {0x7BFF, 0x477FE000},  // 65504
      {0x7C00, 0x7F800000},  // +inf
      {0xFC00, 0xFF800000},  // -inf
      {0x7E01, 0x7FC02000},  // NaN, payload kept
  };
  for (const auto& c : cases) {
    const float f = half_to_float(c.half);
    uint32_t bits;
    std::memcpy(&bits, &f, 4);
    EXPECT_EQ(bits, c.single_bits) << std::hex << c.half;
  }
}

}  // namespace
}  // namespace zx::arrow::testing
