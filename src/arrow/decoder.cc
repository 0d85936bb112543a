#include "arrow/decoder.h"

#include <cstring>
#include <string>

#include "arrow/concat.h"
#include "arrow/validate.h"
#include "message_generated.h"

namespace zx::arrow {
namespace {

namespace fb = zx::arrow::fb;

ModuleError fail(const std::string& what) {
  return generic_failure("invalid Arrow IPC message: " + what);
}

// Verifier bounds: the header is small, but a hostile one must not make the verifier recurse or
// walk without limit.
constexpr flatbuffers::uoffset_t kVerifierDepth = 2 * kMaxNestingDepth + 16;
constexpr flatbuffers::uoffset_t kVerifierTables = 1u << 20;

Metadata read_metadata(const flatbuffers::Vector<flatbuffers::Offset<fb::KeyValue>>* kvs) {
  Metadata out;
  if (!kvs) return out;
  out.reserve(kvs->size());
  for (const fb::KeyValue* kv : *kvs) {
    KeyValue e;
    if (kv->key()) e.key = kv->key()->str();
    if (kv->value()) e.value = kv->value()->str();
    out.push_back(std::move(e));
  }
  return out;
}

TimeUnit time_unit(fb::TimeUnit u) { return static_cast<TimeUnit>(u); }

Result<TypePtr> int_type(const fb::Int* i) {
  if (!i) return fail("integer type without parameters");
  const bool s = i->is_signed();
  switch (i->bit_width()) {
    case 8: return s ? int8() : uint8();
    case 16: return s ? int16() : uint16();
    case 32: return s ? int32() : uint32();
    case 64: return s ? int64() : uint64();
    default: return fail("integer bit width " + std::to_string(i->bit_width()));
  }
}

class SchemaReader {
 public:
  explicit SchemaReader(std::map<int64_t, TypePtr>& dicts) : dicts_(dicts) {}

  Result<FieldPtr> read_field(const fb::Field* f, int depth) {
    if (!f) return fail("missing field");
    if (depth > kMaxNestingDepth) return fail("type nesting deeper than " + std::to_string(kMaxNestingDepth));
    auto out = std::make_shared<Field>();
    if (f->name()) out->name = f->name()->str();
    out->nullable = f->nullable();
    out->metadata = read_metadata(f->custom_metadata());

    std::vector<FieldPtr> children;
    if (const auto* cs = f->children()) {
      children.reserve(cs->size());
      for (const fb::Field* c : *cs) {
        ZX_ASSIGN(FieldPtr child, read_field(c, depth + 1));
        children.push_back(std::move(child));
      }
    }
    ZX_ASSIGN(TypePtr type, read_type(f, std::move(children)));

    if (const fb::DictionaryEncoding* d = f->dictionary()) {
      TypePtr index = int32();
      if (d->index_type()) {
        ZX_ASSIGN(index, int_type(d->index_type()));
      }
      if (d->dictionary_kind() != fb::DictionaryKind_DenseArray) return fail("unknown dictionary kind");
      auto it = dicts_.find(d->id());
      if (it == dicts_.end()) {
        dicts_.emplace(d->id(), type);
      } else if (!equals(*it->second, *type)) {
        return fail("dictionary id " + std::to_string(d->id()) + " used with two value types");
      }
      type = dictionary(std::move(index), std::move(type), d->id(), d->is_ordered());
    }
    out->type = std::move(type);
    return FieldPtr(std::move(out));
  }

 private:
  static Status expect_children(const std::vector<FieldPtr>& c, size_t n, const char* what) {
    if (c.size() != n)
      return fail(std::string(what) + " type with " + std::to_string(c.size()) + " child fields, not " + std::to_string(n));
    return {};
  }

  Result<TypePtr> read_type(const fb::Field* f, std::vector<FieldPtr> children) {
    auto t = std::make_shared<DataType>();
    const fb::Type tag = f->type_type();
    size_t want_children = 0;
    switch (tag) {
      case fb::Type_Null: t->id = TypeId::Null; break;
      case fb::Type_Bool: t->id = TypeId::Bool; break;
      case fb::Type_Int: {
        ZX_ASSIGN(TypePtr i, int_type(f->type_as_Int()));
        t->id = i->id;
        break;
      }
      case fb::Type_FloatingPoint: {
        const auto* p = f->type_as_FloatingPoint();
        if (!p) return fail("floating point type without parameters");
        switch (p->precision()) {
          case fb::Precision_HALF: t->id = TypeId::Float16; break;
          case fb::Precision_SINGLE: t->id = TypeId::Float32; break;
          case fb::Precision_DOUBLE: t->id = TypeId::Float64; break;
          default: return fail("unknown floating point precision");
        }
        break;
      }
      case fb::Type_Decimal: {
        const auto* d = f->type_as_Decimal();
        if (!d) return fail("decimal type without parameters");
        int max_precision;
        switch (d->bit_width()) {
          case 32: t->id = TypeId::Decimal32; max_precision = 9; break;
          case 64: t->id = TypeId::Decimal64; max_precision = 18; break;
          case 128: t->id = TypeId::Decimal128; max_precision = 38; break;
          case 256: t->id = TypeId::Decimal256; max_precision = 76; break;
          default: return fail("decimal bit width " + std::to_string(d->bit_width()));
        }
        if (d->precision() < 1 || d->precision() > max_precision) return fail("decimal precision out of range");
        t->precision = d->precision();
        t->scale = d->scale();
        break;
      }
      case fb::Type_Date: {
        const auto* d = f->type_as_Date();
        if (!d) return fail("date type without parameters");
        if (d->unit() == fb::DateUnit_DAY) t->id = TypeId::Date32;
        else if (d->unit() == fb::DateUnit_MILLISECOND) t->id = TypeId::Date64;
        else return fail("unknown date unit");
        break;
      }
      case fb::Type_Time: {
        const auto* d = f->type_as_Time();
        if (!d) return fail("time type without parameters");
        if (d->unit() < fb::TimeUnit_SECOND || d->unit() > fb::TimeUnit_NANOSECOND) return fail("unknown time unit");
        if (d->bit_width() == 32) t->id = TypeId::Time32;
        else if (d->bit_width() == 64) t->id = TypeId::Time64;
        else return fail("time bit width " + std::to_string(d->bit_width()));
        t->unit = time_unit(d->unit());
        break;
      }
      case fb::Type_Timestamp: {
        const auto* d = f->type_as_Timestamp();
        if (!d) return fail("timestamp type without parameters");
        if (d->unit() < fb::TimeUnit_SECOND || d->unit() > fb::TimeUnit_NANOSECOND) return fail("unknown time unit");
        t->id = TypeId::Timestamp;
        t->unit = time_unit(d->unit());
        if (d->timezone()) t->timezone = d->timezone()->str();
        break;
      }
      case fb::Type_Duration: {
        const auto* d = f->type_as_Duration();
        if (!d) return fail("duration type without parameters");
        if (d->unit() < fb::TimeUnit_SECOND || d->unit() > fb::TimeUnit_NANOSECOND) return fail("unknown time unit");
        t->id = TypeId::Duration;
        t->unit = time_unit(d->unit());
        break;
      }
      case fb::Type_Interval: {
        const auto* d = f->type_as_Interval();
        if (!d) return fail("interval type without parameters");
        switch (d->unit()) {
          case fb::IntervalUnit_YEAR_MONTH: t->id = TypeId::IntervalYearMonth; break;
          case fb::IntervalUnit_DAY_TIME: t->id = TypeId::IntervalDayTime; break;
          case fb::IntervalUnit_MONTH_DAY_NANO: t->id = TypeId::IntervalMonthDayNano; break;
          default: return fail("unknown interval unit");
        }
        break;
      }
      case fb::Type_Binary: t->id = TypeId::Binary; break;
      case fb::Type_Utf8: t->id = TypeId::Utf8; break;
      case fb::Type_LargeBinary: t->id = TypeId::LargeBinary; break;
      case fb::Type_LargeUtf8: t->id = TypeId::LargeUtf8; break;
      case fb::Type_BinaryView: t->id = TypeId::BinaryView; break;
      case fb::Type_Utf8View: t->id = TypeId::Utf8View; break;
      case fb::Type_FixedSizeBinary: {
        const auto* d = f->type_as_FixedSizeBinary();
        if (!d) return fail("fixed-size binary type without parameters");
        if (d->byte_width() < 0) return fail("negative fixed-size binary width");
        t->id = TypeId::FixedSizeBinary;
        t->byte_width = d->byte_width();
        break;
      }
      case fb::Type_List: t->id = TypeId::List; want_children = 1; break;
      case fb::Type_LargeList: t->id = TypeId::LargeList; want_children = 1; break;
      case fb::Type_ListView: t->id = TypeId::ListView; want_children = 1; break;
      case fb::Type_LargeListView: t->id = TypeId::LargeListView; want_children = 1; break;
      case fb::Type_FixedSizeList: {
        const auto* d = f->type_as_FixedSizeList();
        if (!d) return fail("fixed-size list type without parameters");
        if (d->list_size() < 0) return fail("negative fixed-size list size");
        t->id = TypeId::FixedSizeList;
        t->list_size = d->list_size();
        want_children = 1;
        break;
      }
      case fb::Type_Map: {
        const auto* d = f->type_as_Map();
        t->id = TypeId::Map;
        t->keys_sorted = d && d->keys_sorted();
        ZX_TRY(expect_children(children, 1, "map"));
        const DataType& entries = *children[0]->type;
        if (entries.id != TypeId::Struct || entries.children.size() != 2)
          return fail("map entries are not a key/item struct");
        want_children = 1;
        break;
      }
      case fb::Type_Struct:
        t->id = TypeId::Struct;
        want_children = children.size();
        break;
      case fb::Type_Union: {
        const auto* d = f->type_as_Union();
        if (!d) return fail("union type without parameters");
        if (d->mode() == fb::UnionMode_Sparse) t->id = TypeId::SparseUnion;
        else if (d->mode() == fb::UnionMode_Dense) t->id = TypeId::DenseUnion;
        else return fail("unknown union mode");
        if (children.size() > 127) return fail("union with more than 127 members");
        bool seen[128] = {};
        for (size_t k = 0; k < children.size(); ++k) {
          int32_t code = static_cast<int32_t>(k);
          if (d->type_ids()) {
            if (d->type_ids()->size() != children.size()) return fail("union type ids do not match its members");
            code = d->type_ids()->Get(static_cast<flatbuffers::uoffset_t>(k));
          }
          if (code < 0 || code > 127 || seen[code]) return fail("invalid or repeated union type id");
          seen[code] = true;
          t->type_codes.push_back(static_cast<int8_t>(code));
        }
        want_children = children.size();
        break;
      }
      case fb::Type_RunEndEncoded: {
        t->id = TypeId::RunEndEncoded;
        ZX_TRY(expect_children(children, 2, "run-end encoded"));
        const TypeId e = children[0]->type->id;
        if (e != TypeId::Int16 && e != TypeId::Int32 && e != TypeId::Int64)
          return fail("run ends are not int16, int32 or int64");
        want_children = 2;
        break;
      }
      default:
        return fail("unknown type tag " + std::to_string(static_cast<int>(tag)));
    }
    ZX_TRY(expect_children(children, want_children, to_string(*t).c_str()));
    t->children = std::move(children);
    return TypePtr(std::move(t));
  }

  std::map<int64_t, TypePtr>& dicts_;
};

// Reads the arrays of one RecordBatch header out of its body, in the pre-order of the fields.
class BatchReader {
 public:
  BatchReader(const fb::RecordBatch* rb, const Buffer& body, int64_t body_length,
              const std::map<int64_t, ArrayPtr>& dicts, bool legacy_unions)
      : body_(body), body_length_(body_length), dicts_(dicts), legacy_unions_(legacy_unions) {
    nodes_ = rb->nodes();
    buffers_ = rb->buffers();
    variadic_ = rb->variadic_buffer_counts();
  }

  Result<ArrayPtr> read(const TypePtr& type, int depth) {
    if (depth > kMaxNestingDepth) return fail("nesting too deep");
    auto a = std::make_shared<ArrayData>();
    a->type = type;
    if (!nodes_ || node_ >= nodes_->size()) return fail("fewer field nodes than fields");
    const uint8_t* n = reinterpret_cast<const uint8_t*>(nodes_->Data()) + 16 * static_cast<size_t>(node_++);
    a->length = load<int64_t>(n);
    a->null_count = load<int64_t>(n + 8);
    if (a->length < 0 || a->null_count < 0 || a->null_count > a->length)
      return fail("field node with invalid length or null count");

    const Layout layout = layout_of(*type);
    int fixed = 0;
    switch (layout) {
      case Layout::Null: fixed = 0; break;
      case Layout::Bool:
      case Layout::FixedWidth:
      case Layout::List:
      case Layout::LargeList: fixed = 2; break;
      case Layout::Binary:
      case Layout::LargeBinary:
      case Layout::ListView:
      case Layout::LargeListView: fixed = 3; break;
      case Layout::BinaryView: fixed = 2; break;
      case Layout::FixedSizeList:
      case Layout::Struct: fixed = 1; break;
      case Layout::SparseUnion: fixed = 1; break;
      case Layout::DenseUnion: fixed = 2; break;
      case Layout::RunEndEncoded: fixed = 0; break;
    }
    const bool no_validity = layout == Layout::Null || layout == Layout::SparseUnion ||
                             layout == Layout::DenseUnion || layout == Layout::RunEndEncoded;
    if (no_validity) {
      a->buffers.emplace_back();  // the validity slot stays empty
      if (legacy_unions_ && (layout == Layout::SparseUnion || layout == Layout::DenseUnion)) {
        ZX_ASSIGN(Buffer ignored, next_buffer());
        if (a->null_count != 0) return fail("union with nulls in a version 4 stream");
        (void)ignored;
      }
    }
    for (int i = 0; i < fixed; ++i) {
      ZX_ASSIGN(Buffer b, next_buffer());
      a->buffers.push_back(std::move(b));
    }
    if (layout == Layout::BinaryView) {
      if (!variadic_ || variadic_i_ >= variadic_->size()) return fail("missing variadic buffer count");
      const int64_t count = load<int64_t>(reinterpret_cast<const uint8_t*>(variadic_->Data()) +
                                          8 * static_cast<size_t>(variadic_i_++));
      if (count < 0 || !buffers_ || count > static_cast<int64_t>(buffers_->size() - buffer_))
        return fail("variadic buffer count out of range");
      for (int64_t i = 0; i < count; ++i) {
        ZX_ASSIGN(Buffer b, next_buffer());
        a->buffers.push_back(std::move(b));
      }
    }
    if (layout == Layout::Null) a->null_count = a->length;

    const auto& children = type->is_dictionary() ? type->value_type->children : type->children;
    if (!type->is_dictionary()) {
      a->children.reserve(children.size());
      for (const FieldPtr& c : children) {
        ZX_ASSIGN(ArrayPtr child, read(c->type, depth + 1));
        a->children.push_back(std::move(child));
      }
    } else {
      auto it = dicts_.find(type->dictionary_id);
      if (it == dicts_.end()) return fail("no dictionary with id " + std::to_string(type->dictionary_id));
      a->dictionary = it->second;
    }
    ZX_TRY(validate_node(*a));
    return ArrayPtr(std::move(a));
  }

  Status finish() const {
    if (nodes_ && node_ != nodes_->size()) return fail("more field nodes than fields");
    if (buffers_ && buffer_ != buffers_->size()) return fail("more buffers than the fields use");
    if (variadic_ && variadic_i_ != variadic_->size()) return fail("more variadic buffer counts than view fields");
    return {};
  }

 private:
  Result<Buffer> next_buffer() {
    if (!buffers_ || buffer_ >= buffers_->size()) return fail("fewer buffers than the fields use");
    const uint8_t* b = reinterpret_cast<const uint8_t*>(buffers_->Data()) + 16 * static_cast<size_t>(buffer_++);
    const int64_t offset = load<int64_t>(b);
    const int64_t length = load<int64_t>(b + 8);
    if (offset < 0 || length < 0 || offset > body_length_ || length > body_length_ - offset)
      return fail("buffer outside the message body");
    // Buffers may not claim the same bytes over and over: whoever copies them (re-encoding,
    // concatenation) must not be made to write more than the body holds.
    claimed_ += length;
    if (claimed_ > body_length_) return fail("buffers claim more bytes than the message body holds");
    if (length == 0) return Buffer{};
    return Buffer{body_.owner, body_.data + offset, length};
  }

  const Buffer& body_;
  int64_t body_length_;
  const std::map<int64_t, ArrayPtr>& dicts_;
  bool legacy_unions_;
  const flatbuffers::Vector<const fb::FieldNode*>* nodes_ = nullptr;
  const flatbuffers::Vector<const fb::Buffer*>* buffers_ = nullptr;
  const flatbuffers::Vector<int64_t>* variadic_ = nullptr;
  flatbuffers::uoffset_t node_ = 0, buffer_ = 0, variadic_i_ = 0;
  int64_t claimed_ = 0;  // sum of the buffer lengths so far (each at most body_length_)
};

}  // namespace

ArrayPtr StreamDecoder::dictionary(int64_t id) const {
  auto it = dictionaries_.find(id);
  return it == dictionaries_.end() ? nullptr : it->second;
}

Result<StreamDecoder::Decoded> StreamDecoder::decode(std::span<const uint8_t> header, const Buffer& body) {
  if (header.empty()) return Decoded{};
  if (header.size() >= 4 && load<uint32_t>(header.data()) == 0xFFFFFFFFu) {
    if (header.size() < 8) return fail("truncated message prefix");
    const int32_t len = load<int32_t>(header.data() + 4);
    if (len == 0) return Decoded{Kind::EndOfStream, nullptr, 0};
    if (len < 0 || static_cast<size_t>(len) > header.size() - 8) return fail("message prefix longer than the header");
    header = header.subspan(8, static_cast<size_t>(len));
  }
  if (header.size() >= FLATBUFFERS_MAX_BUFFER_SIZE) return fail("header too large");
  // The FlatBuffers accessors read scalars in place: give them 8-byte aligned memory.
  std::vector<uint64_t> aligned;
  const uint8_t* hp = header.data();
  if (reinterpret_cast<uintptr_t>(hp) % 8 != 0) {
    aligned.resize((header.size() + 7) / 8);
    std::memcpy(aligned.data(), hp, header.size());
    hp = reinterpret_cast<const uint8_t*>(aligned.data());
  }
  flatbuffers::Verifier verifier(hp, header.size(), kVerifierDepth, kVerifierTables);
  if (!fb::VerifyMessageBuffer(verifier)) return fail("header is not a valid Message");
  const fb::Message* msg = fb::GetMessage(hp);
  if (msg->version() < fb::MetadataVersion_V4 || msg->version() > fb::MetadataVersion_V5)
    return fail("unsupported metadata version " + std::to_string(static_cast<int>(msg->version()) + 1));
  const int64_t body_length = msg->body_length();
  if (body_length < 0 || body_length > body.size) return fail("body shorter than the header declares");
  const bool legacy_unions = msg->version() == fb::MetadataVersion_V4;

  switch (msg->header_type()) {
    case fb::MessageHeader_Schema: {
      if (schema_) return fail("a second schema in the stream");
      const fb::Schema* s = msg->header_as_Schema();
      if (!s) return fail("schema message without its schema");
      if (s->endianness() != fb::Endianness_Little) return fail("big-endian data is not supported");
      std::map<int64_t, TypePtr> dict_types;
      SchemaReader reader(dict_types);
      auto schema = std::make_shared<Schema>();
      if (const auto* fields = s->fields()) {
        schema->fields.reserve(fields->size());
        for (const fb::Field* f : *fields) {
          ZX_ASSIGN(FieldPtr field, reader.read_field(f, 1));
          schema->fields.push_back(std::move(field));
        }
      }
      schema->metadata = read_metadata(s->custom_metadata());
      schema_ = std::move(schema);
      dictionary_types_ = std::move(dict_types);
      return Decoded{Kind::Schema, nullptr, 0};
    }
    case fb::MessageHeader_DictionaryBatch: {
      if (!schema_) return fail("a dictionary batch before the schema");
      const fb::DictionaryBatch* d = msg->header_as_DictionaryBatch();
      if (!d) return fail("dictionary message without its header");
      auto it = dictionary_types_.find(d->id());
      if (it == dictionary_types_.end()) return fail("dictionary batch for unknown id " + std::to_string(d->id()));
      const fb::RecordBatch* rb = d->data();
      if (!rb) return fail("dictionary batch without data");
      if (rb->compression()) return fail("compressed bodies are not supported");
      BatchReader reader(rb, body, body_length, dictionaries_, legacy_unions);
      ZX_ASSIGN(ArrayPtr values, reader.read(it->second, 1));
      ZX_TRY(reader.finish());
      if (values->length != rb->length()) return fail("dictionary length differs from its batch length");
      if (d->is_delta()) {
        auto old = dictionaries_.find(d->id());
        if (old == dictionaries_.end()) return fail("delta for a dictionary that was never sent");
        ZX_ASSIGN(values, concatenate(*old->second, *values));
        ZX_TRY(validate_tree(*values, 1));  // new buffers: check them like received ones
      }
      dictionaries_[d->id()] = std::move(values);
      return Decoded{Kind::Dictionary, nullptr, d->id()};
    }
    case fb::MessageHeader_RecordBatch: {
      if (!schema_) return fail("a record batch before the schema");
      const fb::RecordBatch* rb = msg->header_as_RecordBatch();
      if (!rb) return fail("record batch message without its header");
      if (rb->compression()) return fail("compressed bodies are not supported");
      if (rb->length() < 0) return fail("negative row count");
      BatchReader reader(rb, body, body_length, dictionaries_, legacy_unions);
      auto batch = std::make_shared<RecordBatch>();
      batch->schema = schema_;
      batch->num_rows = rb->length();
      batch->columns.reserve(schema_->fields.size());
      for (const FieldPtr& f : schema_->fields) {
        ZX_ASSIGN(ArrayPtr column, reader.read(f->type, 1));
        if (column->length != batch->num_rows) return fail("column length differs from the row count");
        batch->columns.push_back(std::move(column));
      }
      ZX_TRY(reader.finish());
      return Decoded{Kind::RecordBatch, std::move(batch), 0};
    }
    default:
      return fail("unsupported message type " + std::to_string(static_cast<int>(msg->header_type())));
  }
}

Result<std::vector<MessageBytes>> split_stream(const Buffer& stream) {
  std::vector<MessageBytes> out;
  int64_t pos = 0;
  while (pos < stream.size) {
    if (stream.size - pos < 4) return fail("truncated message length");
    int64_t prefix = 4;
    int32_t len = load<int32_t>(stream.data + pos);
    if (static_cast<uint32_t>(len) == 0xFFFFFFFFu) {
      if (stream.size - pos < 8) return fail("truncated message length");
      len = load<int32_t>(stream.data + pos + 4);
      prefix = 8;
    }
    if (len == 0) break;  // end-of-stream marker
    if (len < 0 || len > stream.size - pos - prefix || static_cast<uint64_t>(len) >= FLATBUFFERS_MAX_BUFFER_SIZE)
      return fail("message header runs past the end of the stream");
    Buffer header = stream.slice(pos + prefix, len);
    pos += prefix + len;
    // The body length is in the header: read it through the verified Message.
    std::vector<uint64_t> aligned((static_cast<size_t>(len) + 7) / 8);
    std::memcpy(aligned.data(), header.data, static_cast<size_t>(len));
    const auto* hp = reinterpret_cast<const uint8_t*>(aligned.data());
    flatbuffers::Verifier verifier(hp, static_cast<size_t>(len), kVerifierDepth, kVerifierTables);
    if (!fb::VerifyMessageBuffer(verifier)) return fail("header is not a valid Message");
    const int64_t body_length = fb::GetMessage(hp)->body_length();
    if (body_length < 0 || body_length > stream.size - pos) return fail("message body runs past the end of the stream");
    Buffer body = body_length ? stream.slice(pos, body_length) : Buffer{};
    pos += body_length;
    out.push_back({std::move(header), std::move(body)});
  }
  return out;
}

Result<DecodedStream> read_stream(const Buffer& stream) {
  ZX_ASSIGN(auto messages, split_stream(stream));
  StreamDecoder decoder;
  DecodedStream out;
  for (const MessageBytes& m : messages) {
    ZX_ASSIGN(auto decoded, decoder.decode({m.header.data, static_cast<size_t>(m.header.size)}, m.body));
    if (decoded.kind == StreamDecoder::Kind::RecordBatch) out.batches.push_back(std::move(decoded.batch));
    if (decoded.kind == StreamDecoder::Kind::EndOfStream) break;
  }
  if (!decoder.schema()) return fail("stream without a schema");
  out.schema = decoder.schema();
  return out;
}

Status validate_array(const ArrayData& array) { return validate_tree(array, 1); }

}  // namespace zx::arrow
