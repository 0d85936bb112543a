// The JavaScript side of the serializer contract (src/serializer/serializer.h): turning chunks
// into JavaScript values. A Node-API header: it lives with the bindings, outside the Node-free
// libraries (the build refuses a Node-API include anywhere else).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "napi/napi.h"
#include "options.h"
#include "result.h"
#include "serializer/serializer.h"

namespace zx::serializer {

// One per result stream, made on the JavaScript thread when the stream first delivers chunks,
// and destroyed there (so it may own napi references: row factories, key strings and the like,
// made once per stream or per schema).
class JsChunkWriter {
 public:
  virtual ~JsChunkWriter() = default;
  // Converts chunks [begin, end) of `chunks` into JavaScript values and stores them into the
  // JavaScript array `out` at indices *next, *next + 1, ... (advancing *next). Each chunk is
  // passed once; the writer may move its data out. A failure errors the stream (its message
  // names what failed; a failing Node-API call carries that call's status).
  virtual Status append(napi_env env, Chunks& chunks, size_t begin, size_t end, napi_value out, uint32_t* next) = 0;
  // For a take of one run: a JavaScript object from which lib/query-stream.js makes the values
  // of chunks [begin, end) itself, as they are read; nullptr when this writer has none (then
  // append() is used).
  virtual Result<napi_value> describe(napi_env, Chunks&, size_t, size_t) { return nullptr; }
};

// `helpers` is the object exported by lib/rows.js (JavaScript functions the writers
// may use, such as a row-factory maker); writers that keep any of it hold their own references.
Result<std::unique_ptr<JsChunkWriter>> make_chunk_writer(napi_env env, SerializerKind kind, napi_value helpers);

// The writer of both row modes (bindings/rows_chunk_writer.cc): a batch's plan already holds its
// columns as its mode maps them.
Result<std::unique_ptr<JsChunkWriter>> make_row_chunk_writer(napi_env env, napi_value helpers);

}  // namespace zx::serializer
