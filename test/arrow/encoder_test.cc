// The stream encoder's framing: message order, metadata version, 64-byte alignment, the
// end-of-stream marker, dictionaries, and refusal of inconsistent batches.
#include "message_generated.h"
#include "test_util.h"

namespace zx::arrow::testing {
namespace {

namespace fbs = zx::arrow::fb;

// One message as found in the stream. The message pointer refers into the walked vector rather
// than a copy, so that vector must outlive the Framed entries and must not be resized.
struct Framed {
  int64_t at;            // offset of the continuation marker in the stream
  int32_t metadata_len;  // the length field
  const fbs::Message* message;
  int64_t body_at;
};

// Walks a stream by its framing, checking the continuation markers as it goes.
std::vector<Framed> walk(const std::vector<uint8_t>& s, bool* ended) {
  // Each step covers an 8-byte prefix (marker and length), the metadata, then the body. The body
  // length comes from the metadata itself, so a wrong body_length sends the next step to the wrong
  // place and shows up as a marker mismatch.
  std::vector<Framed> out;
  int64_t pos = 0;
  *ended = false;
  // The prefix must fit before it is read. A stream that runs out without a zero length leaves the
  // loop here with *ended still false.
  while (pos + 8 <= static_cast<int64_t>(s.size())) {
    EXPECT_EQ(load<uint32_t>(s.data() + pos), 0xFFFFFFFFu);
    const int32_t len = load<int32_t>(s.data() + pos + 4);
    // A zero length is the end marker. It counts as a proper end when its 8 bytes are the last
    // ones in the stream, so trailing bytes leave *ended false.
    if (len == 0) {
      *ended = pos + 8 == static_cast<int64_t>(s.size());
      break;
    }
    const auto* msg = fbs::GetMessage(s.data() + pos + 8);
    out.push_back({pos, len, msg, pos + 8 + len});
    // With a marker at 0, a length of 248 and a body of 128, the body starts at 256 and the next
    // marker is expected at 384.
    pos += 8 + len + msg->body_length();
  }
  return out;
}

// Builds two columns of equal length: dictionary column "d" with id 4, and plain strings "s". Each
// call makes a new dictionary array with the same contents, which the dictionary rewrite test
// depends on.
RecordBatchPtr dictionary_batch(int64_t rows) {
  auto t = dictionary(int8(), utf8(), 4);
  // Index 1 selects "y" in each row. The validity slot below is an empty Buffer, matching the null
  // count of 0.
  std::vector<int8_t> idx(static_cast<size_t>(rows), 1);
  auto col = make_array(t, rows, 0, {Buffer{}, values_buffer(idx)}, {}, string_array({"x", "y"}));
  auto s = string_array(std::vector<std::optional<std::string>>(static_cast<size_t>(rows), std::string("abc")));
  return batch_of(schema_of({field("d", t), field("s", utf8())}), {col, s});
}

TEST(Encoder, FramesEveryMessageOn64ByteBoundaries) {
  auto bytes = encode_stream(*dictionary_batch(5));
  ASSERT_TRUE(bytes.ok());
  bool ended;
  auto messages = walk(*bytes, &ended);
  EXPECT_TRUE(ended) << "end-of-stream marker missing";
  // Schema, the one dictionary, then the rows. The ASSERT stops the test before the indexing below
  // could run past the vector.
  ASSERT_EQ(messages.size(), 3u);
  EXPECT_EQ(messages[0].message->header_type(), fbs::MessageHeader_Schema);
  EXPECT_EQ(messages[1].message->header_type(), fbs::MessageHeader_DictionaryBatch);
  EXPECT_EQ(messages[2].message->header_type(), fbs::MessageHeader_RecordBatch);
  for (const auto& m : messages) {
    EXPECT_EQ(m.message->version(), fbs::MetadataVersion_V5);
    EXPECT_EQ(m.at % 64, 0);
    EXPECT_EQ(m.body_at % 64, 0);
    EXPECT_EQ(m.message->body_length() % 64, 0);
    // A dictionary batch wraps an ordinary record batch in data(), so both kinds get the same
    // buffer checks. A schema has no buffers and yields nullptr.
    const fbs::RecordBatch* rb = m.message->header_type() == fbs::MessageHeader_RecordBatch
                                     ? m.message->header_as_RecordBatch()
                                 : m.message->header_type() == fbs::MessageHeader_DictionaryBatch
                                     ? m.message->header_as_DictionaryBatch()->data()
                                     : nullptr;
    if (!rb) continue;
    EXPECT_FALSE(rb->compression());
    // Buffer offsets count from the start of the body. Together with the body_at check above, this
    // puts each buffer on a 64-byte boundary of the whole stream.
    for (const auto* b : *rb->buffers()) EXPECT_EQ(b->offset() % 64, 0);
  }
  EXPECT_EQ(messages[1].message->header_as_DictionaryBatch()->id(), 4);
  EXPECT_FALSE(messages[1].message->header_as_DictionaryBatch()->is_delta());
}

TEST(Encoder, ZeroRowBatchStillYieldsAStream) {
  auto bytes = encode_stream(*dictionary_batch(0));
  ASSERT_TRUE(bytes.ok());
  bool ended;
  auto messages = walk(*bytes, &ended);
  EXPECT_TRUE(ended);
  // Having no rows does not drop the dictionary: the message count is the same as for five rows.
  ASSERT_EQ(messages.size(), 3u);
  EXPECT_EQ(messages[2].message->header_as_RecordBatch()->length(), 0);
  auto back = read_stream(to_buffer(*bytes));
  ASSERT_TRUE(back.ok()) << back.error().reason;
  ASSERT_EQ(back->batches.size(), 1u);
  EXPECT_EQ(back->batches[0]->num_rows, 0);
}

TEST(Encoder, KeepsTheRowCountOfABatchWithoutColumns) {
  auto batch = std::make_shared<RecordBatch>();
  batch->schema = schema_of({});
  // Without columns there is no array length to derive the row count from, so the 5 has to travel
  // in the stream itself.
  batch->num_rows = 5;
  auto back = round_trip(*batch);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->num_rows, 5);
  EXPECT_EQ(back->num_columns(), 0);
}

TEST(Encoder, TwoStreamsDoNotConcatenateIntoOne) {
  auto one = encode_stream(*dictionary_batch(2));
  ASSERT_TRUE(one.ok());
  // Each stream is complete; joined without its end marker the second schema is an error.
  std::vector<uint8_t> joined(one->begin(), one->end() - 8);
  // The 8 bytes cut off above are the marker and its zero length. The reader therefore goes
  // straight from the first stream's last batch into another schema instead of stopping.
  joined.insert(joined.end(), one->begin(), one->end());
  auto r = read_stream(to_buffer(joined));
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().reason.find("second schema"), std::string::npos);
}

TEST(Encoder, WritesNestedDictionariesInnerFirst) {
  auto inner_t = dictionary(int8(), utf8(), 1);
  auto outer_values_t = list(field("item", inner_t));
  auto outer_t = dictionary(int8(), outer_values_t, 2);
  // Indices {1, 0} decode to "q", "p". The offsets {0, 1, 2} below split them into the lists ["q"]
  // and ["p"], and the outer index 1 picks ["p"] for the single row.
  auto inner = make_array(inner_t, 2, 0, {Buffer{}, values_buffer<int8_t>({1, 0})}, {}, string_array({"p", "q"}));
  auto outer_values = list_array(outer_values_t, {0, 1, 2}, inner);
  auto col = make_array(outer_t, 1, 0, {Buffer{}, values_buffer<int8_t>({1})}, {}, outer_values);
  auto batch = batch_of(schema_of({field("nested", outer_t)}), {col});
  auto bytes = encode_stream(*batch);
  ASSERT_TRUE(bytes.ok()) << bytes.error().reason;
  bool ended;
  auto messages = walk(*bytes, &ended);
  ASSERT_EQ(messages.size(), 4u);
  // The outer dictionary's values hold indices into the inner one, so id 1 must reach the reader
  // before id 2.
  EXPECT_EQ(messages[1].message->header_as_DictionaryBatch()->id(), 1);
  EXPECT_EQ(messages[2].message->header_as_DictionaryBatch()->id(), 2);
  auto back = round_trip(*batch);
  ASSERT_TRUE(back);
  DictionaryArray d(back->column(0));
  ListArray l(d.dictionary());
  DictionaryArray leaf(l.values());
  // Resolves from the outside in: outer index 1, list offset 1, inner index 0, which is "p".
  // Mixing up the two dictionaries or their order would give another value or fail.
  EXPECT_EQ(BinaryArray(leaf.dictionary()).value(leaf.index(l.value_offset(d.index(0)))), "p");
}

TEST(Encoder, RefusesInconsistentBatchesWithoutWriting) {
  auto good = dictionary_batch(3);
  auto w = StreamWriter::open(good->schema);
  ASSERT_TRUE(w.ok());
  // Baseline after open and before any batch; a refused write must leave the stream at exactly
  // this size.
  const size_t schema_size = w->bytes().size();

  // Each bad batch keeps the valid dictionary column first and puts the fault in the second place.
  // An encoder that wrote dictionaries before checking the remaining columns would grow the stream
  // and fail the size check.
  auto short_column = batch_of(good->schema, {good->columns[0], string_array({"a"})});
  auto wrong_type = batch_of(good->schema, {good->columns[0], int32_array({1, 2, 3})});
  auto missing = batch_of(good->schema, {good->columns[0]});
  // Reusing the same type gives both columns dictionary id 4, while their contents differ: {"x",
  // "y"} against {"z"}. One id cannot stand for both within a batch.
  auto t = good->schema->field(0).type;
  auto other_dict = make_array(t, 3, 0, {Buffer{}, values_buffer<int8_t>({0, 0, 0})}, {}, string_array({"z"}));
  auto two_dicts_t = schema_of({field("a", t), field("b", t)});
  auto two_dicts = batch_of(two_dicts_t, {good->columns[0], other_dict});
  auto no_buffers = batch_of(good->schema, {good->columns[0], make_array(utf8(), 3, 0, {Buffer{}})});
  // Claims one null while borrowing the buffers of a column whose three rows all have values.
  auto hidden_nulls = batch_of(good->schema, {good->columns[0], make_array(utf8(), 3, 1, good->columns[1]->buffers)});

  for (const auto& bad : {short_column, wrong_type, missing, no_buffers, hidden_nulls}) {
    EXPECT_FALSE(w->write(*bad).ok());
    EXPECT_EQ(w->bytes().size(), schema_size);
  }
  // This case needs its own writer because its schema differs; on the first writer it could be
  // refused for the schema instead of the dictionaries.
  auto w2 = StreamWriter::open(two_dicts_t);
  ASSERT_TRUE(w2.ok());
  auto st = w2->write(*two_dicts);
  ASSERT_FALSE(st.ok());
  EXPECT_NE(st.error().reason.find("two dictionaries"), std::string::npos);

  // The earlier refusals must not spoil the writer: a good batch is still accepted afterwards.
  ASSERT_TRUE(w->write(*good).ok());
}

TEST(Encoder, RewritesDictionariesOnlyWhenTheyChange) {
  auto b1 = dictionary_batch(2);
  auto w = StreamWriter::open(b1->schema);
  ASSERT_TRUE(w.ok());
  ASSERT_TRUE(w->write(*b1).ok());
  ASSERT_TRUE(w->write(*b1).ok());
  ASSERT_TRUE(w->write(*dictionary_batch(2)).ok());  // a new dictionary object
  auto bytes = std::move(*w).finish();
  bool ended;
  int dicts = 0;
  for (const auto& m : walk(bytes, &ended)) dicts += m.message->header_type() == fbs::MessageHeader_DictionaryBatch;
  EXPECT_TRUE(ended);
  // The first write sends the dictionary, the second reuses it, and the third sends it again
  // although its contents are equal. A change is thus judged by the dictionary object, not by
  // comparing values.
  EXPECT_EQ(dicts, 2);
}

// Every type of the data model survives a schema round trip with its parameters.
TEST(Encoder, CarriesEveryTypeInTheSchema) {
  // Carries a non-default flag and its own metadata, so the nested types below also show that
  // child fields keep both.
  auto item = field("item", int64(), false, {{"k", "v"}});
  std::vector<TypePtr> types = {null_type(),
                                boolean(),
                                int8(),
                                int16(),
                                int32(),
                                int64(),
                                uint8(),
                                uint16(),
                                uint32(),
                                uint64(),
                                float16(),
                                float32(),
                                float64(),
                                decimal(32, 9, 2),
                                decimal(64, 18, -3),
                                decimal(128, 38, 10),
                                decimal(256, 76, 0),
                                date32(),
                                date64(),
                                time32(TimeUnit::Second),
                                time32(TimeUnit::Milli),
                                time64(TimeUnit::Micro),
                                time64(TimeUnit::Nano),
                                timestamp(TimeUnit::Micro),
                                timestamp(TimeUnit::Nano, "Europe/Berlin"),
                                duration(TimeUnit::Milli),
                                primitive(TypeId::IntervalYearMonth),
                                primitive(TypeId::IntervalDayTime),
                                primitive(TypeId::IntervalMonthDayNano),
                                utf8(),
                                binary(),
                                large_utf8(),
                                large_binary(),
                                utf8_view(),
                                binary_view(),
                                fixed_size_binary(7),
                                list(item),
                                large_list(item),
                                list_view(item),
                                large_list_view(item),
                                fixed_size_list(item, 3),
                                struct_({item, field("s", utf8())}),
                                map(field("k", utf8(), false), item, true),
                                sparse_union({item, field("b", boolean())}, {3, 1}),
                                dense_union({item}, {127}),
                                dictionary(uint16(), large_utf8(), 9, true),
                                run_end_encoded(int16(), utf8())};
  std::vector<FieldPtr> fields;
  // The flag alternates, true for even positions and false for odd ones, so both settings are
  // carried across the list.
  for (size_t i = 0; i < types.size(); ++i) fields.push_back(field("f" + std::to_string(i), types[i], i % 2 == 0));
  auto schema = schema_of(fields, {{"schema", "meta"}});
  auto w = StreamWriter::open(schema);
  ASSERT_TRUE(w.ok()) << w.error().reason;
  // No batch is written, so this also shows that a schema followed directly by the end of the
  // stream can be read.
  auto bytes = std::move(*w).finish();
  auto back = read_stream(to_buffer(bytes));
  ASSERT_TRUE(back.ok()) << back.error().reason;
  ASSERT_EQ(back->schema->num_fields(), schema->num_fields());
  for (int i = 0; i < schema->num_fields(); ++i)
    EXPECT_TRUE(equals(back->schema->field(i), schema->field(i))) << to_string(*schema->field(i).type);
  EXPECT_EQ(back->schema->metadata, schema->metadata);
}

}  // namespace
}  // namespace zx::arrow::testing

namespace zx::arrow::testing {
namespace {

// Makes a view of rows [offset, offset + length) by changing a copy of the ArrayData. The offset
// replaces any existing one instead of adding to it, and the range is not checked, so callers must
// stay within the source array.
ArrayPtr sliced(ArrayPtr a, int64_t offset, int64_t length) {
  auto s = std::make_shared<ArrayData>(*a);
  s->offset = offset;
  s->length = length;
  int64_t nulls = 0;
  // Runs after offset and length are set, so that nulls are counted over the slice's rows. For the
  // ints below, {1, null, 3, 4, null} cut to null, 3, 4 gives 1 rather than 2.
  for (int64_t i = 0; i < length; ++i) nulls += s->is_null(i);
  s->null_count = nulls;
  return s;
}

// Sliced arrays (offset > 0) are written as their rows alone.
TEST(Encoder, WritesTheRowsOfSlicedArrays) {
  auto item = field("item", int32());
  // Starting at row 1 puts the first validity bit in the middle of a byte, so the bitmap cannot be
  // copied byte for byte.
  auto ints = sliced(int32_array({1, std::nullopt, 3, 4, std::nullopt}), 1, 3);
  auto strs = sliced(string_array({"a", "bb", std::nullopt, "dddd"}), 1, 3);
  auto lists = sliced(
      list_array(list(item), {0, 1, 3, 3, 6}, int32_array({1, 2, 3, 4, 5, 6}), {true, true, false, true}), 1, 3);
  auto st_t = struct_({field("x", utf8())});
  auto st = sliced(make_array(st_t, 4, 1, {bitmap({true, true, true, false})}, {string_array({"p", "q", "r", "s"})}), 1,
                   3);
  // Starts at bit 8, in the second byte, where bit 9 is the one set: the slice reads false, true,
  // false.
  auto bools = sliced(make_array(boolean(), 11, 0, {Buffer{}, bitmap({0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0})}), 8, 3);
  auto batch = batch_of(schema_of({field("i", int32()), field("s", utf8()), field("l", list(item)), field("st", st_t),
                                   field("b", boolean())}),
                        {ints, strs, lists, st, bools});
  // Checks the inputs first, so that a later failure points at the round trip and not at a badly
  // built slice.
  for (const auto& c : batch->columns) ASSERT_TRUE(validate_array(*c).ok());
  auto back = round_trip(*batch);
  ASSERT_TRUE(back);
  for (const auto& c : back->columns) EXPECT_EQ(c->offset, 0);

  PrimitiveArray<int32_t> i(back->column(0));
  EXPECT_TRUE(i.is_null(0));
  EXPECT_EQ(i.value(1), 3);
  EXPECT_EQ(i.value(2), 4);
  BinaryArray s(back->column(1));
  EXPECT_EQ(s.value(0), "bb");
  EXPECT_TRUE(s.is_null(1));
  EXPECT_EQ(s.value(2), "dddd");
  ListArray l(back->column(2));
  EXPECT_EQ(l.value_length(0), 2);
  // The slice is [2, 3], null, [4, 5, 6]. Reading through value_offset keeps the check valid
  // whether or not the child values were trimmed and the offsets shifted.
  EXPECT_EQ(PrimitiveArray<int32_t>(l.values()).value(l.value_offset(0) + 1), 3);
  EXPECT_TRUE(l.is_null(1));
  EXPECT_EQ(PrimitiveArray<int32_t>(l.values()).value(l.value_offset(2) + 2), 6);
  StructArray st2(back->column(3));
  // The slice was put on the struct and not on its child, so row 0 must map to "q"; losing the
  // offset would give "p".
  EXPECT_EQ(BinaryArray(st2.field(0)).value(st2.child_index(0)), "q");
  EXPECT_TRUE(st2.is_null(2));
  BooleanArray b(back->column(4));
  EXPECT_TRUE(b.value(1));
  EXPECT_FALSE(b.value(0));
}

}  // namespace
}  // namespace zx::arrow::testing
