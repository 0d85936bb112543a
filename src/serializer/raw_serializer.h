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

class RawChunks final : public Chunks {
 public:
  explicit RawChunks(arrow::Buffer bytes) : bytes_(std::move(bytes)) {}
  size_t size() const override { return 1; }
  size_t bytes_per_chunk() const override { return static_cast<size_t>(bytes_.size); }
  size_t held_bytes() const override { return static_cast<size_t>(bytes_.size); }
  const arrow::Buffer& bytes() const { return bytes_; }
  // The chunk has been handed over: its memory goes now rather than with the last reference.
  void release() { bytes_ = arrow::Buffer{}; }

 private:
  arrow::Buffer bytes_;
};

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
