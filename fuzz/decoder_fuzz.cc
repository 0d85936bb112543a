// libFuzzer target: an arbitrary byte string as an Arrow IPC stream.
//
// The input is split into messages and fed to the stream decoder one message at a time, as
// Flight delivers them; every batch that decodes is read through the typed views, re-encoded,
// and decoded again. A decode error is a fine outcome; a crash, a sanitizer report, a batch that
// cannot be re-encoded, or a re-encoded stream that does not decode to the same shape is a bug.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "arrow/decoder.h"
#include "arrow/encoder.h"
#include "arrow/tools/touch.h"

using namespace zx::arrow;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // A private copy, so that the body owner outlives every decoded array.
  Buffer stream = Buffer::copy_of(data, static_cast<int64_t>(size));
  auto messages = split_stream(stream);
  if (!messages.ok()) return 0;
  StreamDecoder decoder;
  for (const MessageBytes& m : *messages) {
    auto r = decoder.decode({m.header.data, static_cast<size_t>(m.header.size)}, m.body);
    if (!r.ok()) return 0;
    if (!r->batch) continue;
    const RecordBatch& batch = *r->batch;
    for (const auto& c : batch.columns) (void)tools::touch_array(*c);

    auto encoded = encode_stream(batch);
    if (!encoded.ok()) std::abort();
    auto again = read_stream(Buffer::from_vector(std::move(*encoded)));
    if (!again.ok() || again->batches.size() != 1) std::abort();
    const RecordBatch& copy = *again->batches[0];
    if (copy.num_rows != batch.num_rows || !equals(*copy.schema, *batch.schema)) std::abort();
  }
  return 0;
}
