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
};

// One batch's stream: bytes already written, or the received messages it is framed from, laid
// out only when the chunk is written to its destination (one copy of the batch fewer).
class RawChunks final : public Chunks {
 public:
  explicit RawChunks(arrow::Buffer bytes) : bytes_(std::move(bytes)), total_(static_cast<size_t>(bytes_.size)) {}
  explicit RawChunks(FramePlan plan) : plan_(std::move(plan)), total_(plan_.total) {}
  size_t size() const override { return 1; }
  size_t bytes_per_chunk() const override { return total_; }
  // Writes the chunk's bytes_per_chunk() bytes to `out`.
  void write_to(uint8_t* out) const;
  // The chunk has been handed over: its memory goes now rather than with the last reference.
  void release() {
    bytes_ = arrow::Buffer{};
    plan_ = FramePlan{};
  }

 private:
  arrow::Buffer bytes_;
  FramePlan plan_;
  size_t total_;
};

// The plan of the stream frame_messages writes, or nothing when the messages cannot be passed
// on as they came (as there).
Result<std::optional<FramePlan>> plan_frame(const std::vector<IpcMessage>& messages);

// Writes the planned stream, plan.total bytes, to `out`.
void write_frame(const FramePlan& plan, uint8_t* out);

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
