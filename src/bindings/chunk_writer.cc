// The chunk writer of a stream by serializer kind, and the Raw one: Raw chunks become one
// Node.js Buffer per batch, a copy of the chunk's bytes.
//
// The copy is deliberate. An external Buffer over the chunk's own bytes would save a memcpy, but
// Node frees an external Buffer's memory only from the event loop (its free callback is
// deferred to an immediate), and a consumer that keeps up with a full queue is served from
// microtasks without the loop ever turning: every batch it had read stayed allocated until the
// result ended (a 10-million-row result read row by row peaked above 1 GB). A Buffer of Node's
// own is freed as soon as the garbage collector finds it unreachable, and V8 counts its size.
#include "bindings/chunk_writer.h"
#include "napi/errors.h"
#include "serializer/raw_serializer.h"

namespace zx::serializer {
namespace {

Result<napi_value> to_buffer(napi_env env, RawChunks& chunk) {
  const arrow::Buffer& bytes = chunk.bytes();
  napi_value out = nullptr;
  napi_status status = napi_create_buffer_copy(env, static_cast<size_t>(bytes.size), bytes.data, nullptr, &out);
  if (status != napi_ok) return js::napi_failure(status, "Failed to create napi buffer");
  chunk.release();  // the chunk is passed once: its bytes are not needed any longer
  return out;
}

class RawChunkWriter final : public JsChunkWriter {
 public:
  Status append(napi_env env, Chunks& chunks, size_t begin, size_t end, napi_value out, uint32_t* next) override {
    auto& raw = static_cast<RawChunks&>(chunks);
    for (size_t i = begin; i < end; ++i) {
      ZX_ASSIGN(napi_value buffer, to_buffer(env, raw));
      napi_status status = napi_set_element(env, out, (*next)++, buffer);
      if (status != napi_ok) return js::napi_failure(status, "Failed to store a chunk");
    }
    return {};
  }
};

}  // namespace

Result<std::unique_ptr<JsChunkWriter>> make_chunk_writer(napi_env env, SerializerKind kind, napi_value helpers) {
  if (kind == SerializerKind::Raw) return std::unique_ptr<JsChunkWriter>(std::make_unique<RawChunkWriter>());
  return make_row_chunk_writer(env, helpers);  // both row modes: bindings/rows_chunk_writer.cc
}

}  // namespace zx::serializer
