// Arrow IPC stream encoding.
//
// A StreamWriter writes one IPC stream into a growable byte vector: the schema message when it
// is opened, for every batch the dictionaries it uses (in full, each before the dictionaries
// that refer to it) and then the record batch, and the end-of-stream marker when finished.
// Messages use metadata version V5, the continuation-indicator framing, no compression, and
// 64-byte alignment: every message's prefix plus metadata is padded to a multiple of 64 bytes,
// and every body buffer starts at a multiple of 64 inside its body. Buffers are written as they
// are, byte for byte; no value is converted or inspected.
#pragma once

#include <cstdint>
#include <map>
#include <vector>

#include "arrow/array.h"
#include "arrow/types.h"
#include "result.h"

namespace zx::arrow {

inline constexpr int64_t kIpcAlignment = 64;

class StreamWriter {
 public:
  // Starts a stream with the schema message.
  static Result<StreamWriter> open(SchemaPtr schema);

  // Appends the batch's dictionaries that this stream has not carried yet (or that changed since),
  // then the record batch message.
  Status write(const RecordBatch& batch);

  // Appends the end-of-stream marker and hands the bytes over.
  std::vector<uint8_t> finish() &&;

  const std::vector<uint8_t>& bytes() const { return out_; }

 private:
  explicit StreamWriter(SchemaPtr schema) : schema_(std::move(schema)) {}
  SchemaPtr schema_;
  std::vector<uint8_t> out_;
  std::map<int64_t, const ArrayData*> written_;
  std::vector<ArrayPtr> keep_;  // dictionaries referenced by written_
};

// One batch as a complete stream: schema, its dictionaries, the batch, end-of-stream marker.
Result<std::vector<uint8_t>> encode_stream(const RecordBatch& batch);

}  // namespace zx::arrow
