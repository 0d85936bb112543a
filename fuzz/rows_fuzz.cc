// libFuzzer target: an arbitrary byte string as an Arrow IPC stream, through the row path.
//
// Every batch that decodes is planned for rows under both modes (the worker side of the row
// serializers) and every value read through a sink that counts what it would lay out for
// JavaScript. A plan that fails is a fine outcome; a crash, a sanitizer report, or a plan whose
// rows lay out more than the decided budget (kMaxBatchLayoutBytes for the batch, a piece more
// than kPieceBytes unless it is one row) is a bug.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "arrow/decoder.h"
#include "rows/value_mapping.h"

using namespace zx::arrow;
using namespace zx::serializer;

namespace {

// Counts values and text bytes as ValueReader::cost does.
class CountingSink final : public ValueSink {
 public:
  uint64_t bytes = 0;
  void null() override { bytes += kValueCost; }
  void boolean(bool) override { bytes += kValueCost; }
  void int32(int32_t) override { bytes += kValueCost; }
  void uint32(uint32_t) override { bytes += kValueCost; }
  void number(double) override { bytes += kValueCost; }
  void bigint(bool, uint64_t) override { bytes += kValueCost; }
  void string(std::string_view s) override { bytes += kValueCost + s.size(); }
  void unsupported() override { bytes += kValueCost; }
  void begin_array(int64_t) override { bytes += kValueCost; }
  void end_array() override {}
  void begin_struct(const ObjectShape&) override { bytes += kValueCost; }
  void end_struct() override {}
  void begin_map(int64_t) override { bytes += kValueCost; }
  void key(std::string_view s) override { bytes += kValueCost + s.size(); }
  void end_map() override {}
};

void check_plan(const RecordBatchPtr& batch, RowMode mode) {
  auto planned = plan_batch(batch, mode);
  if (!planned.ok()) return;
  const BatchPlan& plan = **planned;
  const int64_t rows = batch->num_rows;
  if (rows > kMaxRowsWithoutData && static_cast<uint64_t>(rows / 8) > buffer_bytes(*batch)) std::abort();
  uint64_t total = 0;
  const int64_t per = plan.rows_per_piece;
  if (per < 1 || per > kTextPieceValues) std::abort();
  for (int64_t begin = 0; begin < rows; begin += per) {
    const int64_t end = std::min(rows, begin + per);
    uint64_t piece = 0;
    for (int source : plan.shape.source) {
      const auto field = static_cast<size_t>(source);
      if (plan.numerics[field]) continue;  // laid out with the batch, counted in the plan
      const ValueReader& r = *plan.columns[field];
      if (r.kind() == ReaderKind::Null || r.kind() == ReaderKind::Constant) continue;
      CountingSink sink;
      for (int64_t i = begin; i < end; ++i) r.read(i, sink);
      piece += sink.bytes;
      if (plan.texts[field]) {
        std::string scratch;
        (void)plan.texts[field]->piece(static_cast<size_t>(begin / per), scratch);
      }
    }
    if (piece > kPieceBytes && end - begin > 1) std::abort();
    total += piece;
    if (total > kMaxBatchLayoutBytes) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Buffer stream = Buffer::copy_of(data, static_cast<int64_t>(size));
  auto messages = split_stream(stream);
  if (!messages.ok()) return 0;
  StreamDecoder decoder;
  for (const MessageBytes& m : *messages) {
    auto r = decoder.decode({m.header.data, static_cast<size_t>(m.header.size)}, m.body);
    if (!r.ok()) return 0;
    if (!r->batch) continue;
    check_plan(r->batch, RowMode::Unsafe);
    check_plan(r->batch, RowMode::Library);
  }
  return 0;
}
