// The contract between the query processor and the result serializers.
//
// A query's record batches are turned into stream chunks in two steps:
//  1. serialize_batch(), on a runtime worker thread, turns one decoded batch into a Chunks
//     object: size() chunks of native data (one buffer per batch for Raw, one row per row for
//     Unsafe and Library). It never touches Node-API.
//  2. A JsChunkWriter (src/bindings/chunk_writer.h), on the JavaScript thread, turns runs
//     [begin, end) of those chunks into JavaScript values, in order, as the stream delivers them.
//
// One Serializer is made per query, so it may keep per-stream state (a plan derived from the
// schema, say); batches reach it in the order they arrived, one at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "arrow/array.h"
#include "options.h"
#include "result.h"

namespace zx::serializer {

// One IPC message as it came from the server: the FlatBuffers `Message` (without the
// 0xFFFFFFFF + length prefix) and its body. Both are shared slices of the received bytes.
struct IpcMessage {
  arrow::Buffer header;
  arrow::Buffer body;
};

// Where a record batch message's body is to be received: into a block of `block_size` bytes, at
// `offset` (the block's other bytes are the serializer's). Raw asks for the batch's whole
// stream, so that the body is copied once, from gRPC's slices to where JavaScript reads it.
struct BodyRoom {
  size_t block_size = 0;
  size_t offset = 0;
};

// One record batch as the query processor hands it over.
struct BatchInput {
  // Decoded and fully validated; its arrays point into the received message bodies.
  arrow::RecordBatchPtr batch;
  // The record batch message as received (empty unless wants_messages()).
  std::optional<IpcMessage> message;
  // When body_room() gave room: the block, its body already at the offset it asked for
  // (message->body views it). Writable until the chunk is handed over.
  uint8_t* room = nullptr;
  arrow::Buffer room_block;
};

enum class MessageKind { Schema, Dictionary };

// What one batch became: size() stream chunks. Each chunk is handed to a JsChunkWriter
// exactly once, so a writer may move data out of it.
class Chunks {
 public:
  virtual ~Chunks() = default;
  virtual size_t size() const = 0;
  // Bytes of native memory a chunk of this batch holds, when it is large enough to count
  // (Raw: its stream bytes); 0 for chunks that are small whatever the batch (rows).
  virtual size_t bytes_per_chunk() const { return 0; }
  // When not 0, a take stops at multiples of this many chunks (rows: at text pieces, so that
  // each take's text is made and let go with it).
  virtual size_t take_block() const { return 0; }
  // Native memory the batch holds while it waits in the queue (its buffers, what was prepared
  // from them); 0: the size of the message it came in stands for it.
  virtual size_t held_bytes() const { return 0; }
};

class Serializer {
 public:
  virtual ~Serializer() = default;
  // Worker thread. A failure errors the query's stream after the chunks delivered before it;
  // its message says what could not be converted (the column and its Arrow type).
  virtual Result<std::shared_ptr<Chunks>> serialize_batch(BatchInput input) = 0;
  // Whether the received messages are wanted: note_message() for the schema and dictionary
  // messages, BatchInput::message for record batches. When false the processor passes none.
  virtual bool wants_messages() const { return false; }
  // Worker thread, in stream order (each before the batches decoded after it): a schema or
  // dictionary message that the decoder accepted; `delta` for a dictionary that extends the one
  // of its id.
  virtual void note_message(MessageKind, int64_t /*dictionary_id*/, bool /*delta*/, const IpcMessage&) {}
  // Whether the chunks are made on malloc's heap (rows), so that results passing through leave
  // free memory there (query/heap_release.h); Raw's streams live in blocks of their own.
  virtual bool results_on_heap() const { return true; }
  // Worker thread, before a message with this header (the FlatBuffers `Message`) and a body of
  // `body_size` bytes is decoded: where its body should be received, or nothing (then it stays
  // in gRPC's slice, or is made contiguous in a block of its own).
  virtual std::optional<BodyRoom> body_room(const arrow::Buffer& /*header*/, size_t /*body_size*/) {
    return std::nullopt;
  }
};

std::unique_ptr<Serializer> make_serializer(SerializerKind kind);

// The Raw serializer (serializer/raw_serializer.cc); the row modes are rows/row_serializer.h.
std::unique_ptr<Serializer> make_raw_serializer();

}  // namespace zx::serializer
