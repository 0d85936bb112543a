// The stream decoder: message sequencing and dictionary state. Reading the metadata is split out:
// message_header.cc verifies a header, schema_reader.cc reads a schema, batch_reader.cc reads
// and validates the arrays of a batch.
#include "arrow/decoder.h"

#include <string>

#include "arrow/batch_reader.h"
#include "arrow/concat.h"
#include "arrow/ipc_errors.h"
#include "arrow/message_header.h"
#include "arrow/schema_reader.h"
#include "arrow/validate.h"

namespace zx::arrow {
namespace {

// Messages of metadata versions before V4 (Arrow before 0.15) differ in layout; later ones do not exist yet.
Status check_version(const fb::Message* msg) {
  // The enum counts from zero (V4 is stored as 3), hence the 1 added for the message; an unknown
  // higher value is refused as well.
  if (msg->version() < fb::MetadataVersion_V4 || msg->version() > fb::MetadataVersion_V5)
    return unsupported_ipc("metadata version " + std::to_string(static_cast<int>(msg->version()) + 1) +
                           " (versions 4 and 5 are read)");
  return {};
}

}  // namespace

// An id that the schema announced but no dictionary batch has filled yet gives null too, just like
// an unknown id.
ArrayPtr StreamDecoder::dictionary(int64_t id) const {
  auto it = dictionaries_.find(id);
  return it == dictionaries_.end() ? nullptr : it->second;
}

// A missing end-of-stream marker is not an error here, nor is a dictionary that was announced but
// never sent.
Status StreamDecoder::finish() const {
  if (!schema_) return invalid_ipc("stream without a schema");
  return {};
}

Result<StreamDecoder::Decoded> StreamDecoder::decode(std::span<const uint8_t> header, const Buffer& body) {
  if (header.empty()) return Decoded{};
  ZX_ASSIGN(VerifiedMessage verified, verify_message(header));
  // Nothing is recorded about the end: a later message would still be decoded, so the caller has
  // to stop feeding, as read_stream() does.
  if (verified.end_of_stream) return Decoded{Kind::EndOfStream, nullptr, 0};
  const fb::Message* msg = verified.message;
  ZX_TRY(check_version(msg));
  const int64_t body_length = msg->body_length();
  // A body longer than declared is accepted; the declared length travels in the context next to
  // the buffer. A header declaring 128 bytes passes with 130 received and fails with 120.
  if (body_length < 0 || body_length > body.size)
    return invalid_ipc("body shorter than the header declares" + expected_found(body_length, body.size));
  // The last field marks V4 messages, because V5 of the format dropped the validity bitmap of
  // unions and so changed the number of buffers.
  const BatchContext context{body, body_length, dictionaries_, msg->version() == fb::MetadataVersion_V4};

  switch (msg->header_type()) {
    case fb::MessageHeader_Schema: return decode_schema(msg->header_as_Schema());
    case fb::MessageHeader_DictionaryBatch: return decode_dictionary(msg->header_as_DictionaryBatch(), context);
    case fb::MessageHeader_RecordBatch: return decode_record_batch(msg->header_as_RecordBatch(), context);
    case fb::MessageHeader_Tensor:
    case fb::MessageHeader_SparseTensor:
      return unsupported_ipc("unsupported message type " + std::to_string(static_cast<int>(msg->header_type())) +
                             " (a tensor)");
    default: return unsupported_ipc("unsupported message type " + std::to_string(static_cast<int>(msg->header_type())));
  }
}

Result<StreamDecoder::Decoded> StreamDecoder::decode_schema(const fb::Schema* s) {
  // Refused even when equal to the first: the dictionary types and the batches already returned
  // belong to the schema in place.
  if (schema_) return invalid_ipc("a second schema in the stream");
  ZX_ASSIGN(ReadSchema read, read_schema(s));
  // Both members are set after read_schema() has succeeded, so a bad schema leaves schema_ null
  // and later batches are still refused.
  schema_ = std::move(read.schema);
  dictionary_types_ = std::move(read.dictionary_types);
  return Decoded{Kind::Schema, nullptr, 0};
}

// A dictionary batch replaces the dictionary of its id, or extends it (a delta). Batches decoded
// before keep the dictionary they were decoded with.
Result<StreamDecoder::Decoded> StreamDecoder::decode_dictionary(const fb::DictionaryBatch* d,
                                                                const BatchContext& context) {
  if (!schema_) return invalid_ipc("a dictionary batch before the schema");
  if (!d) return invalid_ipc("dictionary message without its header");
  // The batch itself does not name its value type; that comes from the schema, so an id the schema
  // lacks cannot be read.
  auto it = dictionary_types_.find(d->id());
  if (it == dictionary_types_.end()) return invalid_ipc("dictionary batch for unknown id " + std::to_string(d->id()));
  const fb::RecordBatch* rb = d->data();
  if (!rb) return invalid_ipc("dictionary batch without data");
  ZX_ASSIGN(std::optional<Codec> codec, body_codec(rb));
  BatchReader reader(rb, context, codec);
  // Has to precede read(): the sizes claimed by the header are checked before memory is spent on
  // them.
  ZX_TRY(reader.check_claims());
  ZX_ASSIGN(ArrayPtr values, reader.read(it->second, 1));
  ZX_TRY(reader.finish());
  // A dictionary batch is laid out like a record batch with one column, so its row count must
  // equal the length of that array.
  if (values->length != rb->length())
    return invalid_ipc("dictionary length differs from its batch length" +
                       expected_found(rb->length(), values->length));
  if (d->is_delta()) {
    auto old = dictionaries_.find(d->id());
    if (old == dictionaries_.end())
      return invalid_ipc("delta for a dictionary that was never sent (id " + std::to_string(d->id()) + ")");
    // Appended in place, in time linear in the delta (the parts were validated as received);
    // other layouts are joined whole, into new buffers checked like received ones.
    DictionaryAppender& appender = appenders_[d->id()];
    // A first delta finds a fresh appender, which takes the current dictionary as its start. The
    // result becomes the new current one, handed back in with the next delta.
    ZX_ASSIGN(values, appender.append(old->second, *values));
    if (appender.needs_validation()) ZX_TRY(validate_tree(*values, 1));
  } else {
    // The appender's blocks hold values of the dictionary being replaced; dropping it makes the
    // next delta start from the new values.
    appenders_.erase(d->id());
  }
  // Reached after every check has passed, so a refused batch leaves the previous dictionary
  // current.
  dictionaries_[d->id()] = std::move(values);
  return Decoded{Kind::Dictionary, nullptr, d->id(), codec.has_value()};
}

Result<StreamDecoder::Decoded> StreamDecoder::decode_record_batch(const fb::RecordBatch* rb,
                                                                  const BatchContext& context) {
  if (!schema_) return invalid_ipc("a record batch before the schema");
  if (!rb) return invalid_ipc("record batch message without its header");
  ZX_ASSIGN(std::optional<Codec> codec, body_codec(rb));
  if (rb->length() < 0) return invalid_ipc("negative row count " + std::to_string(rb->length()));
  BatchReader reader(rb, context, codec);
  ZX_TRY(reader.check_claims());
  auto batch = std::make_shared<RecordBatch>();
  batch->schema = schema_;
  batch->num_rows = rb->length();
  batch->columns.reserve(schema_->fields.size());
  // Nodes and buffers are flat lists without names, so the columns must be read in schema order,
  // from one reader that advances through them.
  for (const FieldPtr& f : schema_->fields) {
    ZX_ASSIGN(ArrayPtr column, reader.read(f->type, 1));
    if (column->length != batch->num_rows)
      return invalid_ipc("length of column \"" + f->name + "\" differs from the row count" +
                         expected_found(batch->num_rows, column->length));
    batch->columns.push_back(std::move(column));
  }
  ZX_TRY(reader.finish());
  // Small batches skip the byte count. A batch without columns never enters the loop above, so
  // this is what bounds its row count.
  if (batch->num_rows > kMaxRowsWithoutData) {
    const auto bytes = static_cast<int64_t>(buffer_bytes(*batch));
    // Dividing the rows avoids the overflow that multiplying the bytes could cause. With 2,097,152
    // rows the quotient is 262,144: arrays holding that many bytes pass, one byte less fails.
    if (batch->num_rows / 8 > bytes)
      return invalid_ipc("record batch of " + std::to_string(batch->num_rows) + " rows whose arrays hold " +
                         std::to_string(bytes) + " bytes (at most " + std::to_string(kMaxRowsWithoutData) +
                         " rows, or 8 per byte held)");
  }
  return Decoded{Kind::RecordBatch, std::move(batch), 0, codec.has_value()};
}

Result<std::vector<MessageBytes>> split_stream(const Buffer& stream) {
  // Without this test the first four magic letters would be read as a message length of over a
  // billion bytes, giving a misleading error.
  if (starts_with_file_magic({stream.data, static_cast<size_t>(stream.size)}))
    return unsupported_ipc("an IPC file (ARROW1 magic) where a stream is expected");
  std::vector<MessageBytes> out;
  int64_t pos = 0;
  while (pos < stream.size) {
    if (stream.size - pos < 4) return invalid_ipc("truncated message length");
    int64_t prefix = 4;
    int32_t len = load<int32_t>(stream.data + pos);
    // Tested before the sign check below, since the marker read as a signed number is -1. Streams
    // in the older framing have no marker and begin with the length, so their prefix stays at 4
    // bytes.
    if (static_cast<uint32_t>(len) == 0xFFFFFFFFu) {
      if (stream.size - pos < 8) return invalid_ipc("truncated message length");
      len = load<int32_t>(stream.data + pos + 4);
      prefix = 8;
    }
    if (len == 0) break;  // end-of-stream marker
    // The negative test comes first so that the cast to unsigned is sound. Comparing with the
    // bytes left, rather than adding to pos, cannot overflow.
    if (len < 0 || len > stream.size - pos - prefix || static_cast<uint64_t>(len) >= FLATBUFFERS_MAX_BUFFER_SIZE)
      return invalid_ipc("message header runs past the end of the stream (" + std::to_string(len) +
                         " bytes declared, " + std::to_string(stream.size - pos - prefix) + " left)");
    Buffer header = stream.slice(pos + prefix, len);
    pos += prefix + len;
    // The body length is in the header: read it through the verified Message.
    ZX_ASSIGN(VerifiedMessage verified, verify_message({header.data, static_cast<size_t>(len)}));
    // The end marker was handled above through its zero length, so one found inside a sized header
    // is an error.
    if (verified.end_of_stream) return invalid_ipc("header is not a valid Message");
    const int64_t body_length = verified.message->body_length();
    // pos already stands at the body here. With a prefix of 8, a header of 248 and a body of 64, a
    // message starting at 0 puts the next one at 320.
    if (body_length < 0 || body_length > stream.size - pos)
      return invalid_ipc("message body runs past the end of the stream" +
                         expected_found(body_length, stream.size - pos));
    Buffer body = body_length ? stream.slice(pos, body_length) : Buffer{};
    pos += body_length;
    out.push_back({std::move(header), std::move(body)});
  }
  return out;
}

// The whole stream is split before anything is decoded, so broken framing near the end fails the
// call even if the earlier batches are good.
Result<DecodedStream> read_stream(const Buffer& stream) {
  ZX_ASSIGN(auto messages, split_stream(stream));
  StreamDecoder decoder;
  DecodedStream out;
  for (const MessageBytes& m : messages) {
    ZX_ASSIGN(auto decoded, decoder.decode({m.header.data, static_cast<size_t>(m.header.size)}, m.body));
    if (decoded.kind == StreamDecoder::Kind::RecordBatch) out.batches.push_back(std::move(decoded.batch));
    if (decoded.kind == StreamDecoder::Kind::EndOfStream) break;
  }
  // An empty stream splits into no messages without error and is refused here, for want of a
  // schema.
  ZX_TRY(decoder.finish());
  out.schema = decoder.schema();
  return out;
}

Status validate_array(const ArrayData& array) { return validate_tree(array, 1); }

}  // namespace zx::arrow
