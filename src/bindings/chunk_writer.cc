// The chunk writer of a stream by serializer kind, and the Raw one: Raw chunks become one
// Node.js Buffer per batch, an external Buffer over the stream the worker framed (no copy on
// this thread). Its memory is a block of ours (arrow/block.h), kept for the next batches once
// the Buffer's finalizer lets it go, so that a long result does not map fresh pages for every
// batch. Node runs that finalizer from the event loop, which a stream gives a turn every few
// milliseconds however fast it is read (lib/query-stream.js), so what JavaScript has dropped is
// back with us soon after the collector finds it. Hosts that refuse external Buffers get a
// copy.
#include "bindings/chunk_writer.h"
#include "napi/errors.h"
#include "serializer/raw_serializer.h"

namespace zx::serializer {
namespace {

void release_bytes(napi_env, void*, void* hint) { delete static_cast<arrow::Buffer*>(hint); }

Result<napi_value> to_buffer(napi_env env, RawChunks& chunk) {
  napi_value out = nullptr;
  arrow::Buffer bytes = chunk.take();
  const auto size = static_cast<size_t>(bytes.size);
  if (size == 0) {
    void* data = nullptr;
    napi_status status = napi_create_buffer(env, 0, &data, &out);
    if (status != napi_ok) return js::napi_failure(status, "Failed to create napi buffer");
    return out;
  }
  auto* held = new arrow::Buffer(std::move(bytes));
  // The bytes are ours alone from here on (the worker is done with them): JavaScript may write
  // to its Buffer.
  void* data = const_cast<uint8_t*>(held->data);
  napi_status status = napi_create_external_buffer(env, size, data, release_bytes, held, &out);
  if (status == napi_ok) return out;
  if (status == napi_no_external_buffers_allowed) {
    status = napi_create_buffer_copy(env, size, data, nullptr, &out);
  }
  delete held;  // not handed to a Buffer: the finalizer will not run
  if (status != napi_ok) return js::napi_failure(status, "Failed to create napi buffer");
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
