#include "serializer/raw_serializer.h"

#include <bit>
#include <cstring>
#include <optional>
#include <set>
#include <string>

#include "arrow/block.h"
#include "arrow/encoder.h"
#include "message_generated.h"

namespace zx::serializer {
namespace {

namespace fb = zx::arrow::fb;

// A dictionary whose values are themselves dictionary-encoded, anywhere in the type.
bool has_nested_dictionary(const arrow::DataType& type, bool inside_dictionary = false) {
  if (type.id == arrow::TypeId::Dictionary) {
    if (inside_dictionary) return true;
    return type.value_type && has_nested_dictionary(*type.value_type, true);
  }
  for (const auto& child : type.children)
    if (has_nested_dictionary(*child->type, inside_dictionary)) return true;
  return false;
}

bool has_union(const arrow::DataType& type) {
  if (type.id == arrow::TypeId::SparseUnion || type.id == arrow::TypeId::DenseUnion) return true;
  if (type.value_type && has_union(*type.value_type)) return true;
  for (const auto& child : type.children)
    if (has_union(*child->type)) return true;
  return false;
}

// The FlatBuffers accessors read scalars in place, so the header is read from 8-byte aligned
// memory (received headers sit wherever the protobuf framing put them).
struct AlignedHeader {
  std::vector<uint64_t> storage;
  const fb::Message* message = nullptr;

  explicit AlignedHeader(const arrow::Buffer& header) {
    storage.resize((static_cast<size_t>(header.size) + 7) / 8);
    if (header.size) std::memcpy(storage.data(), header.data, static_cast<size_t>(header.size));
    // The decoder verified this header already; verify again since it is cheap and this code
    // must not trust a caller to have done so.
    flatbuffers::Verifier verifier(reinterpret_cast<const uint8_t*>(storage.data()), static_cast<size_t>(header.size));
    if (fb::VerifyMessageBuffer(verifier)) message = fb::GetMessage(storage.data());
  }
};

// Whether a record batch (or dictionary data) header describes a body that can be passed on.
bool batch_passes(const fb::RecordBatch* rb) {
  if (rb == nullptr || rb->compression() != nullptr) return false;
  if (const auto* buffers = rb->buffers()) {
    for (const fb::Buffer* b : *buffers)
      if (b->offset() % 8 != 0) return false;
  }
  return true;
}

uint8_t* put_u32(uint8_t* out, uint32_t v) {
  std::memcpy(out, &v, 4);  // little-endian host (checked at build time below)
  return out + 4;
}

// Continuation indicator and metadata length, then the metadata padded so that the body
// starts at a multiple of 64 from the message start.
size_t padded_header(const IpcMessage& m) { return (8 + static_cast<size_t>(m.header.size) + 63) / 64 * 64 - 8; }

static_assert(std::endian::native == std::endian::little, "IPC framing is written little-endian");

}  // namespace

Result<std::optional<arrow::Buffer>> frame_messages(const std::vector<IpcMessage>& messages) {
  if (messages.empty()) return std::optional<arrow::Buffer>();
  // First every message is checked and the stream's size found, so that the bytes are written
  // once, into a block of their exact size.
  std::vector<size_t> body_lengths;
  body_lengths.reserve(messages.size());
  size_t total = 8;  // the end-of-stream marker
  for (const IpcMessage& m : messages) {
    AlignedHeader header(m.header);
    const fb::Message* msg = header.message;
    if (msg == nullptr) return std::optional<arrow::Buffer>();
    const int64_t body_length = msg->body_length();
    if (body_length < 0 || body_length > m.body.size || body_length % 8 != 0) return std::optional<arrow::Buffer>();
    switch (msg->header_type()) {
      case fb::MessageHeader_Schema: break;
      case fb::MessageHeader_DictionaryBatch: {
        const fb::DictionaryBatch* d = msg->header_as_DictionaryBatch();
        if (d == nullptr || !batch_passes(d->data())) return std::optional<arrow::Buffer>();
        break;
      }
      case fb::MessageHeader_RecordBatch:
        if (!batch_passes(msg->header_as_RecordBatch())) return std::optional<arrow::Buffer>();
        break;
      default: return std::optional<arrow::Buffer>();
    }
    body_lengths.push_back(static_cast<size_t>(body_length));
    total += 8 + padded_header(m) + static_cast<size_t>(body_length);
  }
  std::optional<arrow::WritableBlock> block = arrow::allocate_block(total);
  if (!block) return generic_failure("out of memory framing a record batch of " + std::to_string(total) + " bytes");
  uint8_t* out = block->data;
  for (size_t i = 0; i < messages.size(); ++i) {
    const IpcMessage& m = messages[i];
    const size_t padded = padded_header(m);
    out = put_u32(out, 0xFFFFFFFFu);
    out = put_u32(out, static_cast<uint32_t>(padded));
    if (m.header.size > 0) std::memcpy(out, m.header.data, static_cast<size_t>(m.header.size));
    std::memset(out + m.header.size, 0, padded - static_cast<size_t>(m.header.size));
    out += padded;
    if (body_lengths[i] > 0) std::memcpy(out, m.body.data, body_lengths[i]);
    out += body_lengths[i];
  }
  out = put_u32(out, 0xFFFFFFFFu);
  put_u32(out, 0);
  return std::optional<arrow::Buffer>(std::move(block->buffer));
}

bool is_delta_dictionary(const arrow::Buffer& header) {
  AlignedHeader aligned(header);
  if (aligned.message == nullptr) return false;
  const fb::DictionaryBatch* d = aligned.message->header_as_DictionaryBatch();
  return d != nullptr && d->is_delta();
}

namespace {

class RawSerializer final : public Serializer {
 public:
  Result<std::shared_ptr<Chunks>> serialize_batch(BatchInput input) override {
    if (!input.batch) return generic_failure("no record batch to serialize");
    const Shape shape = schema_shape(input.batch->schema);
    // Passed on as received unless the received form needs more care than framing: V4 unions
    // (their layout differs from V5), dictionaries of dictionaries (whose messages must follow
    // their dependencies, which replacements can reorder), and dictionaries extended by deltas
    // (passed on whole, once, by encoding the batch anew: framing the replacement and every delta
    // after it again for each batch would grow with the square of their number).
    if (input.message && schema_message_ && delta_ids_.empty() && !shape.nested_dictionary) {
      std::vector<IpcMessage> messages;
      messages.reserve(dictionary_messages_.size() + 2);
      messages.push_back(*schema_message_);
      for (const DictionaryMessage& d : dictionary_messages_) messages.push_back(d.message);
      messages.push_back(*input.message);
      if (!(shape.unions && any_v4(messages))) {
        auto framed = frame_messages(messages);
        if (!framed.ok()) return std::move(framed).error();
        if (*framed) return std::shared_ptr<Chunks>(std::make_shared<RawChunks>(std::move(**framed)));
      }
    }
    auto encoded = arrow::encode_stream(*input.batch);
    if (!encoded.ok()) return std::move(encoded).error();
    return std::shared_ptr<Chunks>(std::make_shared<RawChunks>(arrow::Buffer::from_vector(std::move(encoded).value())));
  }
  bool wants_messages() const override { return true; }

  void note_message(MessageKind kind, int64_t id, bool delta, const IpcMessage& message) override {
    if (kind == MessageKind::Schema) {
      schema_message_ = message;
      return;
    }
    std::erase_if(dictionary_messages_, [id](const DictionaryMessage& d) { return d.id == id; });
    if (delta) delta_ids_.insert(id);
    else delta_ids_.erase(id);
    dictionary_messages_.push_back(DictionaryMessage{id, message});
  }

 private:
  // The stream's schema message and, per dictionary id, its last replacement, in arrival order
  // (readers meet each dictionary before one that refers to it).
  std::optional<IpcMessage> schema_message_;
  struct DictionaryMessage {
    int64_t id;
    IpcMessage message;
  };
  std::vector<DictionaryMessage> dictionary_messages_;
  std::set<int64_t> delta_ids_;  // dictionaries extended since their last replacement

  struct Shape {
    bool unions = false;
    bool nested_dictionary = false;
  };
  Shape schema_shape(const arrow::SchemaPtr& schema) {
    if (schema != last_schema_) {
      last_schema_ = schema;
      last_shape_ = Shape{};
      for (const auto& f : schema->fields) {
        if (has_union(*f->type)) last_shape_.unions = true;
        if (has_nested_dictionary(*f->type)) last_shape_.nested_dictionary = true;
      }
    }
    return last_shape_;
  }
  static bool any_v4(const std::vector<IpcMessage>& messages) {
    for (const IpcMessage& m : messages) {
      AlignedHeader header(m.header);
      if (header.message && header.message->version() == fb::MetadataVersion_V4) return true;
    }
    return false;
  }
  arrow::SchemaPtr last_schema_;
  Shape last_shape_;
};

}  // namespace

std::unique_ptr<Serializer> make_raw_serializer() { return std::make_unique<RawSerializer>(); }

}  // namespace zx::serializer
