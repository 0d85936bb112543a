#include "serializer/raw_serializer.h"

#include <algorithm>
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

namespace {

// The plan of the stream framing `messages`, the last one's body taken to hold
// `last_body_available` bytes (it may not have been received yet).
std::optional<FramePlan> plan_for(std::vector<IpcMessage> messages, size_t last_body_available) {
  if (messages.empty()) return std::nullopt;
  // Every message is checked and the stream's size found before any byte is written, so that
  // the bytes are written once, into a destination of their exact size.
  FramePlan plan;
  plan.body_lengths.reserve(messages.size());
  size_t total = 8;  // the end-of-stream marker
  for (size_t i = 0; i < messages.size(); ++i) {
    const IpcMessage& m = messages[i];
    AlignedHeader header(m.header);
    const fb::Message* msg = header.message;
    if (msg == nullptr) return std::nullopt;
    const int64_t body_length = msg->body_length();
    const size_t available = i + 1 == messages.size() ? last_body_available : static_cast<size_t>(m.body.size);
    if (body_length < 0 || static_cast<uint64_t>(body_length) > available || body_length % 8 != 0) return std::nullopt;
    switch (msg->header_type()) {
      case fb::MessageHeader_Schema: break;
      case fb::MessageHeader_DictionaryBatch: {
        const fb::DictionaryBatch* d = msg->header_as_DictionaryBatch();
        if (d == nullptr || !batch_passes(d->data())) return std::nullopt;
        break;
      }
      case fb::MessageHeader_RecordBatch:
        if (!batch_passes(msg->header_as_RecordBatch())) return std::nullopt;
        break;
      default: return std::nullopt;
    }
    plan.body_lengths.push_back(static_cast<size_t>(body_length));
    total += 8 + padded_header(m) + static_cast<size_t>(body_length);
  }
  plan.messages = std::move(messages);
  plan.total = total;
  return plan;
}

bool is_record_batch(const arrow::Buffer& header) {
  AlignedHeader aligned(header);
  return aligned.message != nullptr && aligned.message->header_type() == fb::MessageHeader_RecordBatch;
}

}  // namespace

Result<std::optional<FramePlan>> plan_frame(const std::vector<IpcMessage>& messages) {
  if (messages.empty()) return std::optional<FramePlan>();
  return plan_for(messages, static_cast<size_t>(messages.back().body.size));
}

void write_frame(const FramePlan& plan, uint8_t* out, bool last_body_in_place) {
  for (size_t i = 0; i < plan.messages.size(); ++i) {
    const IpcMessage& m = plan.messages[i];
    const size_t padded = padded_header(m);
    out = put_u32(out, 0xFFFFFFFFu);
    out = put_u32(out, static_cast<uint32_t>(padded));
    if (m.header.size > 0) std::memcpy(out, m.header.data, static_cast<size_t>(m.header.size));
    std::memset(out + m.header.size, 0, padded - static_cast<size_t>(m.header.size));
    out += padded;
    const bool in_place = last_body_in_place && i + 1 == plan.messages.size();
    if (plan.body_lengths[i] > 0 && !in_place) std::memcpy(out, m.body.data, plan.body_lengths[i]);
    out += plan.body_lengths[i];
  }
  out = put_u32(out, 0xFFFFFFFFu);
  put_u32(out, 0);
}

Result<arrow::Buffer> frame_planned(const FramePlan& plan) {
  std::optional<arrow::WritableBlock> block = arrow::allocate_block(plan.total);
  if (!block)
    return generic_failure("out of memory framing a record batch of " + std::to_string(plan.total) + " bytes");
  write_frame(plan, block->data);
  return std::move(block->buffer);
}

Result<std::optional<arrow::Buffer>> frame_messages(const std::vector<IpcMessage>& messages) {
  ZX_ASSIGN(std::optional<FramePlan> plan, plan_frame(messages));
  if (!plan) return std::optional<arrow::Buffer>();
  ZX_ASSIGN(arrow::Buffer framed, frame_planned(*plan));
  return std::optional<arrow::Buffer>(std::move(framed));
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
      std::vector<IpcMessage> messages = messages_with(*input.message);
      if (!(shape.unions && any_v4(messages))) {
        std::optional<FramePlan> plan = plan_for(std::move(messages), static_cast<size_t>(input.message->body.size));
        if (plan && input.room != nullptr && input.message->body.data == input.room + plan->last_body_offset() &&
            static_cast<size_t>(input.room_block.size) >= plan->total) {
          // The body was received where this stream has it: only the framing around it is written.
          write_frame(*plan, input.room, true);
          arrow::Buffer stream{std::move(input.room_block.owner), input.room, static_cast<int64_t>(plan->total)};
          return std::shared_ptr<Chunks>(std::make_shared<RawChunks>(std::move(stream)));
        }
        if (plan) {
          ZX_ASSIGN(arrow::Buffer framed, frame_planned(*plan));
          return std::shared_ptr<Chunks>(std::make_shared<RawChunks>(std::move(framed)));
        }
      }
    }
    auto encoded = arrow::encode_stream(*input.batch);
    if (!encoded.ok()) return std::move(encoded).error();
    return std::shared_ptr<Chunks>(std::make_shared<RawChunks>(arrow::Buffer::from_vector(std::move(encoded).value())));
  }
  bool wants_messages() const override { return true; }
  bool results_on_heap() const override { return false; }

  // A record batch that will be passed on as received is received into its stream's block,
  // after the schema and dictionary messages it is framed with (serialize_batch decides again,
  // on the decoded batch, and encodes it anew if framing does not do).
  std::optional<BodyRoom> body_room(const arrow::Buffer& header, size_t body_size) override {
    if (!schema_message_ || !delta_ids_.empty() || !is_record_batch(header)) return std::nullopt;
    std::optional<FramePlan> plan = plan_for(messages_with(IpcMessage{header, arrow::Buffer{}}), body_size);
    if (!plan) return std::nullopt;
    const size_t offset = plan->last_body_offset();
    // The whole body is received, though the stream may carry only its first body_length bytes.
    return BodyRoom{std::max(plan->total, offset + body_size), offset};
  }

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
  // The messages a batch's stream frames: the schema, the dictionaries in effect, the batch.
  std::vector<IpcMessage> messages_with(const IpcMessage& batch) const {
    std::vector<IpcMessage> messages;
    messages.reserve(dictionary_messages_.size() + 2);
    messages.push_back(*schema_message_);
    for (const DictionaryMessage& d : dictionary_messages_) messages.push_back(d.message);
    messages.push_back(batch);
    return messages;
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
