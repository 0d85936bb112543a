/*
 * Turns a schema and its record batches into the bytes of an Arrow IPC stream, built up in memory.
 * open() writes the schema message, each write() adds the dictionaries that changed and then the
 * batch, and finish() closes the stream with its end marker. A message is first planned: a
 * depth-first walk over the arrays lists nodes and buffers with their offsets, and the header is
 * built from those lists. The plan points at the source buffers instead of copying them, so the
 * arrays must outlive it until the body is appended. The dictionary last sent for each id is
 * remembered by address across calls.
 */
#include "arrow/encoder.h"

#include <cstring>
#include <string>

#include "arrow/concat.h"
#include "message_generated.h"

namespace zx::arrow {
namespace {

namespace fb = zx::arrow::fb;
using flatbuffers::FlatBufferBuilder;
using flatbuffers::Offset;

ModuleError fail(const std::string& what) { return generic_failure("cannot encode Arrow data: " + what); }

// Rounds a non-negative n up to a multiple of a. With a = 64, 0 stays 0, 64 stays 64 and 65
// becomes 128.
int64_t pad_to(int64_t n, int64_t a) { return (n + a - 1) / a * a; }

// Returns offset 0 for empty metadata, which leaves the field out of the table. FlatBuffers cannot
// build a string inside an open table, so both strings are made before their KeyValue.
Offset<flatbuffers::Vector<Offset<fb::KeyValue>>> write_metadata(FlatBufferBuilder& b, const Metadata& md) {
  if (md.empty()) return 0;
  std::vector<Offset<fb::KeyValue>> kvs;
  kvs.reserve(md.size());
  for (const KeyValue& kv : md) {
    auto k = b.CreateString(kv.key);
    auto v = b.CreateString(kv.value);
    kvs.push_back(fb::CreateKeyValue(b, k, v));
  }
  return b.CreateVector(kvs);
}

Result<Offset<fb::Int>> write_int(FlatBufferBuilder& b, const DataType& t) {
  if (!is_integer(t.id)) return fail("dictionary index type " + to_string(t) + " is not an integer");
  return fb::CreateInt(b, byte_width(t) * 8, is_signed_integer(t.id));
}

// A plain cast: it relies on both enums numbering their units alike, so reordering either one
// would write wrong units without an error.
fb::TimeUnit fb_unit(TimeUnit u) { return static_cast<fb::TimeUnit>(u); }

Result<Offset<fb::Field>> write_field(FlatBufferBuilder& b, const Field& f, int depth);

// The type tag and table of a (non-dictionary) type.
Result<std::pair<fb::Type, Offset<void>>> write_type(FlatBufferBuilder& b, const DataType& t) {
  using R = std::pair<fb::Type, Offset<void>>;
  // The table holds the type's own parameters and no child types; those are written by
  // write_field() as children of the enclosing Field.
  auto simple = [&](fb::Type tag, Offset<void> o) { return R{tag, o}; };
  switch (t.id) {
    case TypeId::Null: return simple(fb::Type_Null, fb::CreateNull(b).Union());
    case TypeId::Bool: return simple(fb::Type_Bool, fb::CreateBool(b).Union());
    case TypeId::Int8:
    case TypeId::Int16:
    case TypeId::Int32:
    case TypeId::Int64:
    case TypeId::UInt8:
    case TypeId::UInt16:
    case TypeId::UInt32:
    case TypeId::UInt64:
      return simple(fb::Type_Int, fb::CreateInt(b, byte_width(t) * 8, is_signed_integer(t.id)).Union());
    case TypeId::Float16: return simple(fb::Type_FloatingPoint, fb::CreateFloatingPoint(b, fb::Precision_HALF).Union());
    case TypeId::Float32:
      return simple(fb::Type_FloatingPoint, fb::CreateFloatingPoint(b, fb::Precision_SINGLE).Union());
    case TypeId::Float64:
      return simple(fb::Type_FloatingPoint, fb::CreateFloatingPoint(b, fb::Precision_DOUBLE).Union());
    case TypeId::Decimal32:
    case TypeId::Decimal64:
    case TypeId::Decimal128:
    case TypeId::Decimal256:
      return simple(fb::Type_Decimal, fb::CreateDecimal(b, t.precision, t.scale, byte_width(t) * 8).Union());
    case TypeId::Date32: return simple(fb::Type_Date, fb::CreateDate(b, fb::DateUnit_DAY).Union());
    case TypeId::Date64: return simple(fb::Type_Date, fb::CreateDate(b, fb::DateUnit_MILLISECOND).Union());
    case TypeId::Time32: return simple(fb::Type_Time, fb::CreateTime(b, fb_unit(t.unit), 32).Union());
    case TypeId::Time64: return simple(fb::Type_Time, fb::CreateTime(b, fb_unit(t.unit), 64).Union());
    case TypeId::Timestamp: {
      // Offset 0 leaves the time zone absent, which in Arrow means a timestamp without a zone,
      // distinct from one in UTC.
      Offset<flatbuffers::String> tz = t.timezone.empty() ? 0 : b.CreateString(t.timezone);
      return simple(fb::Type_Timestamp, fb::CreateTimestamp(b, fb_unit(t.unit), tz).Union());
    }
    case TypeId::Duration: return simple(fb::Type_Duration, fb::CreateDuration(b, fb_unit(t.unit)).Union());
    case TypeId::IntervalYearMonth:
      return simple(fb::Type_Interval, fb::CreateInterval(b, fb::IntervalUnit_YEAR_MONTH).Union());
    case TypeId::IntervalDayTime:
      return simple(fb::Type_Interval, fb::CreateInterval(b, fb::IntervalUnit_DAY_TIME).Union());
    case TypeId::IntervalMonthDayNano:
      return simple(fb::Type_Interval, fb::CreateInterval(b, fb::IntervalUnit_MONTH_DAY_NANO).Union());
    case TypeId::Binary: return simple(fb::Type_Binary, fb::CreateBinary(b).Union());
    case TypeId::Utf8: return simple(fb::Type_Utf8, fb::CreateUtf8(b).Union());
    case TypeId::LargeBinary: return simple(fb::Type_LargeBinary, fb::CreateLargeBinary(b).Union());
    case TypeId::LargeUtf8: return simple(fb::Type_LargeUtf8, fb::CreateLargeUtf8(b).Union());
    case TypeId::BinaryView: return simple(fb::Type_BinaryView, fb::CreateBinaryView(b).Union());
    case TypeId::Utf8View: return simple(fb::Type_Utf8View, fb::CreateUtf8View(b).Union());
    case TypeId::FixedSizeBinary:
      return simple(fb::Type_FixedSizeBinary, fb::CreateFixedSizeBinary(b, t.byte_width).Union());
    case TypeId::List: return simple(fb::Type_List, fb::CreateList(b).Union());
    case TypeId::LargeList: return simple(fb::Type_LargeList, fb::CreateLargeList(b).Union());
    case TypeId::ListView: return simple(fb::Type_ListView, fb::CreateListView(b).Union());
    case TypeId::LargeListView: return simple(fb::Type_LargeListView, fb::CreateLargeListView(b).Union());
    case TypeId::FixedSizeList: return simple(fb::Type_FixedSizeList, fb::CreateFixedSizeList(b, t.list_size).Union());
    case TypeId::Struct: return simple(fb::Type_Struct, fb::CreateStruct(b).Union());
    case TypeId::Map: return simple(fb::Type_Map, fb::CreateMap(b, t.keys_sorted).Union());
    case TypeId::SparseUnion:
    case TypeId::DenseUnion: {
      // The format stores union type ids as 32-bit integers, so the codes are widened into a
      // vector of that type first.
      std::vector<int32_t> ids(t.type_codes.begin(), t.type_codes.end());
      auto v = b.CreateVector(ids);
      auto mode = t.id == TypeId::DenseUnion ? fb::UnionMode_Dense : fb::UnionMode_Sparse;
      return simple(fb::Type_Union, fb::CreateUnion(b, mode, v).Union());
    }
    case TypeId::RunEndEncoded: return simple(fb::Type_RunEndEncoded, fb::CreateRunEndEncoded(b).Union());
    // write_field() has already replaced a dictionary type by its value type, so arriving here
    // means that the values are themselves dictionary-encoded.
    case TypeId::Dictionary: break;
  }
  return fail("dictionary of dictionaries");
}

Result<Offset<fb::Field>> write_field(FlatBufferBuilder& b, const Field& f, int depth) {
  if (!f.type) return fail("field without a type");
  if (depth > kMaxNestingDepth) return fail("type nesting too deep");
  const DataType* t = f.type.get();
  Offset<fb::DictionaryEncoding> dict = 0;
  // Arrow describes a dictionary field by the type of its values, with the index type on the side.
  // Int8 indices into Utf8 become a Field of type Utf8 whose DictionaryEncoding names a signed
  // 8-bit integer. From here on t is the value type, so the children below are those of the
  // values.
  if (t->is_dictionary()) {
    if (!t->index_type || !t->value_type) return fail("incomplete dictionary type");
    ZX_ASSIGN(auto index, write_int(b, *t->index_type));
    dict = fb::CreateDictionaryEncoding(b, t->dictionary_id, index, t->ordered);
    t = t->value_type.get();
  }
  // Child tables must be complete before this Field is started, because a FlatBuffers builder
  // cannot nest tables; hence the recursion comes ahead of CreateField.
  std::vector<Offset<fb::Field>> children;
  children.reserve(t->children.size());
  for (const FieldPtr& c : t->children) {
    if (!c) return fail("missing child field");
    ZX_ASSIGN(auto o, write_field(b, *c, depth + 1));
    children.push_back(o);
  }
  ZX_ASSIGN(auto type, write_type(b, *t));
  auto name = b.CreateString(f.name);
  auto kids = b.CreateVector(children);
  auto md = write_metadata(b, f.metadata);
  return fb::CreateField(b, name, f.nullable, type.first, type.second, dict, kids, md);
}

// The 8 bytes are the marker and the length. With 64-byte alignment, 100 bytes of metadata give
// pad_to(108, 64) = 128.
int64_t framed_size(const FlatBufferBuilder& b) { return pad_to(8 + b.GetSize(), kIpcAlignment); }

// Frames a finished Message: continuation marker, padded length, metadata, padding.
void append_metadata(std::vector<uint8_t>& out, const FlatBufferBuilder& b) {
  const int64_t size = b.GetSize();
  // The written length includes the padding but not the 8-byte prefix: for 100 bytes of metadata
  // it is 120, followed by 20 zeros. A reader that skips this many bytes lands exactly on the
  // body.
  const int64_t padded = framed_size(b) - 8;
  const uint32_t marker = 0xFFFFFFFFu;
  const int32_t len = static_cast<int32_t>(padded);
  const auto* m = reinterpret_cast<const uint8_t*>(&marker);
  const auto* l = reinterpret_cast<const uint8_t*>(&len);
  out.insert(out.end(), m, m + 4);
  out.insert(out.end(), l, l + 4);
  out.insert(out.end(), b.GetBufferPointer(), b.GetBufferPointer() + size);
  out.insert(out.end(), static_cast<size_t>(padded - size), 0);
}

// The flattened nodes and buffers of one batch body.
struct BodyPlan {
  // In depth-first order, each parent ahead of its children; a reader matches them to the schema
  // by position alone.
  std::vector<fb::FieldNode> nodes;
  std::vector<fb::Buffer> buffers;
  // Runs parallel to `buffers`, index for index.
  std::vector<const Buffer*> sources;  // null for empty buffers
  std::vector<int64_t> variadic_counts;
  std::vector<ArrayPtr> keep;  // compacted copies of sliced arrays, referenced by `sources`
  // Body bytes planned so far, padding included, and therefore the offset of the next buffer.
  int64_t length = 0;

  // Records the true size but advances by the padded one. Buffers of 10 and 100 bytes get offsets
  // 0 and 64 and leave length at 192. An empty buffer keeps its slot, since readers count slots,
  // but adds no bytes.
  void add(const Buffer* src) {
    const int64_t size = src ? src->size : 0;
    buffers.emplace_back(length, size);
    sources.push_back(size ? src : nullptr);
    length += pad_to(size, kIpcAlignment);
  }

  // Appends one array and its subtree to the plan. A failure can leave the plan half filled, so
  // the caller must discard it, as write() does by returning.
  Status add_array(const ArrayData& a, const DataType& declared, int depth) {
    if (depth > kMaxNestingDepth) return fail("nesting too deep");
    // The schema message has already gone out with the declared type, so an array of another type
    // would be misread by position.
    if (!a.type || !equals(*a.type, declared)) return fail("array type differs from its field");
    if (a.offset != 0) {
      // IPC arrays start at offset 0: write the rows of a sliced array from compacted buffers.
      auto compacted = compact(a);
      if (!compacted.ok()) return fail("sliced array: " + compacted.error().reason);
      // The copy has to outlive this call because `sources` will point into its buffers. Growth of
      // the vector moves the pointers and not the arrays, so earlier sources stay valid. The copy
      // has offset 0, so the call below does not come back here for it; sliced children are
      // compacted when their own turn comes.
      keep.push_back(std::move(compacted).value());
      return add_array(*keep.back(), declared, depth);
    }
    if (a.length < 0 || a.null_count < 0 || a.null_count > a.length) return fail("invalid length or null count");
    const DataType& t = *a.type;
    const Layout layout = layout_of(t);
    const LayoutBuffers& spec = layout_buffers(layout);
    // A variadic layout sets a minimum, others an exact number. The surplus is what gets recorded
    // further down: 5 buffers against a spec.buffers of 2 give a variadic count of 3.
    if (spec.variadic ? a.buffers.size() < spec.buffers : a.buffers.size() != spec.buffers)
      return fail("wrong number of buffers for " + to_string(t));
    // A dictionary array has no child arrays, as its values travel in a message of their own. The
    // conditional yields a temporary vector, which the const reference keeps alive to the end of
    // the function.
    const auto& child_fields = t.is_dictionary() ? std::vector<FieldPtr>{} : t.children;
    if (a.children.size() != child_fields.size()) return fail("wrong number of children for " + to_string(t));
    if (t.is_dictionary() && !a.dictionary) return fail("dictionary array without its dictionary");

    nodes.emplace_back(a.length, a.null_count);
    // The validity bitmap only where the layout carries one (and only when something is null),
    // then every other buffer slot, variadic ones included.
    if (spec.validity) {
      // A bitmap that is present but marks no nulls is left out, yet its empty slot is still
      // listed so that the later buffers keep their positions.
      if (a.null_count == 0) add(nullptr);
      else if (a.buffers[0].empty()) return fail("nulls without a validity bitmap");
      else add(&a.buffers[0]);
    }
    for (size_t i = 1; i < a.buffers.size(); ++i) add(&a.buffers[i]);
    if (spec.variadic) variadic_counts.push_back(static_cast<int64_t>(a.buffers.size() - spec.buffers));
    for (size_t k = 0; k < a.children.size(); ++k) {
      if (!a.children[k] || !child_fields[k]) return fail("missing child array");
      ZX_TRY(add_array(*a.children[k], *child_fields[k]->type, depth + 1));
    }
    return {};
  }

  // To be called once all arrays are added, since the lists are copied into the builder here. The
  // 0 before the variadic counts is the absent compression table: bodies are written uncompressed.
  Offset<fb::RecordBatch> write_header(FlatBufferBuilder& b, int64_t rows) const {
    auto n = b.CreateVectorOfStructs(nodes);
    auto bufs = b.CreateVectorOfStructs(buffers);
    Offset<flatbuffers::Vector<int64_t>> v = variadic_counts.empty() ? 0 : b.CreateVector(variadic_counts);
    return fb::CreateRecordBatch(b, rows, n, bufs, 0, v);
  }

  // Each buffer once, then zeros up to the next 64-byte boundary.
  void append_body(std::vector<uint8_t>& out) const {
    // Must visit the buffers in the order of add() and pad them the same way, or the offsets
    // already written in the header would point at wrong bytes.
    for (size_t i = 0; i < sources.size(); ++i) {
      if (!sources[i]) continue;
      const int64_t size = sources[i]->size;
      out.insert(out.end(), sources[i]->data, sources[i]->data + size);
      out.insert(out.end(), static_cast<size_t>(pad_to(size, kIpcAlignment) - size), 0);
    }
  }
};

// A message ready to be written: finished metadata and the plan of its body.
struct Planned {
  FlatBufferBuilder builder{1024};
  BodyPlan body;
  // Meaningful after finish_message(), since until then the builder holds just part of the
  // metadata.
  int64_t size() const { return framed_size(builder) + body.length; }
};

// Stores the planned length as the body length, so the plan must be complete by now.
void finish_message(Planned& m, fb::MessageHeader type, Offset<void> header) {
  m.builder.Finish(fb::CreateMessage(m.builder, fb::MetadataVersion_V5, type, header, m.body.length));
}

void append_message(std::vector<uint8_t>& out, const Planned& m) {
  append_metadata(out, m.builder);
  m.body.append_body(out);
}

// Dictionaries used by an array tree, inner ones (used by dictionary values) first.
Status collect_dictionaries(const ArrayData& a, std::vector<std::pair<int64_t, ArrayPtr>>& out, int depth) {
  if (depth > kMaxNestingDepth) return fail("nesting too deep");
  for (const auto& c : a.children)
    if (c) ZX_TRY(collect_dictionaries(*c, out, depth + 1));
  if (a.type && a.type->is_dictionary() && a.dictionary) {
    // Values that contain dictionary arrays need those dictionaries at the reader first, so the
    // inner ones are listed before this one.
    ZX_TRY(collect_dictionaries(*a.dictionary, out, depth + 1));
    // Compared by address: columns sharing one dictionary array list it once, while two separate
    // arrays under one id are refused even if their values are equal, because a reader holds one
    // dictionary per id.
    for (const auto& [id, d] : out) {
      if (id != a.type->dictionary_id) continue;
      if (d != a.dictionary) return fail("two dictionaries for id " + std::to_string(id) + " in one batch");
      return {};
    }
    out.emplace_back(a.type->dictionary_id, a.dictionary);
  }
  return {};
}

}  // namespace

Result<StreamWriter> StreamWriter::open(SchemaPtr schema) {
  if (!schema) return fail("no schema");
  FlatBufferBuilder b(1024);
  std::vector<Offset<fb::Field>> fields;
  fields.reserve(schema->fields.size());
  for (const FieldPtr& f : schema->fields) {
    if (!f) return fail("missing field");
    ZX_ASSIGN(auto o, write_field(b, *f, 1));
    fields.push_back(o);
  }
  auto fv = b.CreateVector(fields);
  auto md = write_metadata(b, schema->metadata);
  auto s = fb::CreateSchema(b, fb::Endianness_Little, fv, md);
  // A schema message has no body, hence the length 0.
  b.Finish(fb::CreateMessage(b, fb::MetadataVersion_V5, fb::MessageHeader_Schema, s.Union(), 0));
  // The schema is moved away here, so everything that reads it has to stand above this line.
  StreamWriter w(std::move(schema));
  append_metadata(w.out_, b);
  return w;
}

Status StreamWriter::write(const RecordBatch& batch) {
  if (batch.columns.size() != schema_->fields.size()) return fail("batch columns do not match the schema");
  for (const auto& c : batch.columns)
    if (!c || c->length != batch.num_rows) return fail("column length differs from the row count");

  std::vector<std::pair<int64_t, ArrayPtr>> dicts;
  for (const auto& c : batch.columns) ZX_TRY(collect_dictionaries(*c, dicts, 1));
  // Plan every message before writing any, so that a failure leaves the stream unchanged and
  // the output grows once to its final size.
  std::vector<std::unique_ptr<Planned>> messages;
  for (const auto& [id, dict] : dicts) {
    auto seen = written_.find(id);
    // The address is enough to recognise a dictionary already sent, because keep_ holds the
    // arrays: a freed one could otherwise leave its address to a new dictionary, which would then
    // be skipped by mistake.
    if (seen != written_.end() && seen->second == dict.get()) continue;
    auto m = std::make_unique<Planned>();
    ZX_TRY(m->body.add_array(*dict, *dict->type, 1));
    auto rb = m->body.write_header(m->builder, dict->length);
    // The false means not a delta: a changed dictionary is sent whole and replaces the one the
    // reader has for that id.
    finish_message(*m, fb::MessageHeader_DictionaryBatch, fb::CreateDictionaryBatch(m->builder, id, rb, false).Union());
    messages.push_back(std::move(m));
  }
  // Planned last so that it follows its dictionaries in the stream; a reader needs them to resolve
  // the indices.
  auto m = std::make_unique<Planned>();
  for (size_t i = 0; i < batch.columns.size(); ++i)
    ZX_TRY(m->body.add_array(*batch.columns[i], *schema_->fields[i]->type, 1));
  auto rb = m->body.write_header(m->builder, batch.num_rows);
  finish_message(*m, fb::MessageHeader_RecordBatch, rb.Union());
  messages.push_back(std::move(m));

  int64_t total = 0;
  for (const auto& p : messages) total += p->size();
  // The extra 8 bytes leave room for the end marker that finish() appends.
  out_.reserve(out_.size() + static_cast<size_t>(total) + 8);
  for (const auto& p : messages) append_message(out_, *p);
  // Recorded after the messages are appended, so a failed write() does not mark a dictionary as
  // sent.
  for (const auto& [id, dict] : dicts) {
    written_[id] = dict.get();
    keep_.push_back(dict);
  }
  return {};
}

// Callable on an rvalue, since it moves the output out of the writer. The marker followed by a
// zero length is the end-of-stream sign at which split_stream() stops.
std::vector<uint8_t> StreamWriter::finish() && {
  const uint32_t eos[2] = {0xFFFFFFFFu, 0};
  const auto* p = reinterpret_cast<const uint8_t*>(eos);
  out_.insert(out_.end(), p, p + 8);
  return std::move(out_);
}

// A batch without a schema is refused by open(), before any of its columns are looked at.
Result<std::vector<uint8_t>> encode_stream(const RecordBatch& batch) {
  ZX_ASSIGN(StreamWriter w, StreamWriter::open(batch.schema));
  ZX_TRY(w.write(batch));
  return std::move(w).finish();
}

}  // namespace zx::arrow
