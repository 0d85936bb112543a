// The Raw serializer: every record batch becomes one chunk, the bytes of a complete Arrow IPC
// stream (schema, the dictionaries the batch uses, the batch, end-of-stream marker) that any
// IPC stream reader reads by itself.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "arrow/array.h"
#include "result.h"
#include "serializer/serializer.h"

namespace zx::serializer {

// Received messages of one batch, checked to be passed on as they came, and the layout of the
// stream that frames them (frame_messages below).
struct FramePlan {
  std::vector<IpcMessage> messages;
  std::vector<size_t> body_lengths;
  size_t total = 0;
  // Where the last message's body begins in the stream.
  size_t last_body_offset() const { return total - 8 - body_lengths.back(); }
};

// One batch's stream, complete: framed in a block of ours, or encoded anew. It reaches
// JavaScript as an external Buffer over these bytes (bindings/chunk_writer.cc), so it is
// written once, on the worker thread.
class RawChunks final : public Chunks {
 public:
  explicit RawChunks(arrow::Buffer bytes) : bytes_(std::move(bytes)), total_(static_cast<size_t>(bytes_.size)) {}
  size_t size() const override { return 1; }
  size_t bytes_per_chunk() const override { return total_; }
  // The chunk is handed over once: its bytes go with it.
  arrow::Buffer take() { return std::move(bytes_); }

 private:
  arrow::Buffer bytes_;
  size_t total_;
};

// The plan of the stream frame_messages writes, or nothing when the messages cannot be passed
// on as they came (as there).
Result<std::optional<FramePlan>> plan_frame(const std::vector<IpcMessage>& messages);

// Writes the planned stream, plan.total bytes, to `out`; with `last_body_in_place`, the last
// message's body is at out + plan.last_body_offset() already and is not copied.
void write_frame(const FramePlan& plan, uint8_t* out, bool last_body_in_place = false);

// The planned stream written into one block of exactly its size (arrow/block.h).
Result<arrow::Buffer> frame_planned(const FramePlan& plan);

// Frames the received messages of a batch as one stream (each message behind the 0xFFFFFFFF
// continuation indicator and its metadata length, the end-of-stream marker after the last),
// written into one block of exactly its size (arrow/block.h). Returns nothing when they cannot
// be passed on as they came, so the batch has to be encoded anew: a compressed body
// (JavaScript readers cannot read one), a body length or buffer offset that is not a multiple
// of 8 (readers view buffers in place), or a V4 stream holding unions (whose V4 layout
// differs).
Result<std::optional<arrow::Buffer>> frame_messages(const std::vector<IpcMessage>& messages);

// Whether a dictionary batch message (its FlatBuffers header) extends the dictionary rather
// than replacing it. False for anything else.
bool is_delta_dictionary(const arrow::Buffer& header);

}  // namespace zx::serializer
