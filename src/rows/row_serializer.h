// The two row serializers (`Unsafe`, `Library`) share one shape of work: serialize_batch() on a
// worker thread chooses the column readers of the batch and finds every value that fails it;
// the JavaScript thread then reads the values through those readers (strings and objects can
// only be made there) and builds the row objects. So a RowChunks holds the plan of one batch,
// one chunk per row.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "rows/value_mapping.h"
#include "serializer/serializer.h"

namespace zx::serializer {

class RowChunks final : public Chunks {
 public:
  RowChunks(std::shared_ptr<BatchPlan> plan, RowMode mode);
  size_t size() const override { return static_cast<size_t>(plan_->batch->num_rows); }
  size_t take_block() const override { return static_cast<size_t>(plan_->rows_per_piece); }
  size_t held_bytes() const override { return plan_->held_bytes; }
  const BatchPlan& plan() const { return *plan_; }
  RowMode mode() const { return mode_; }
  // Distinct for every RowChunks of the process: lets a writer keep per-batch state.
  uint64_t serial() const { return serial_; }

 private:
  std::shared_ptr<BatchPlan> plan_;
  RowMode mode_;
  uint64_t serial_;
};

class RowSerializer final : public Serializer {
 public:
  explicit RowSerializer(RowMode mode) : mode_(mode) {}
  Result<std::shared_ptr<Chunks>> serialize_batch(BatchInput input) override;

 private:
  RowMode mode_;
};

}  // namespace zx::serializer
