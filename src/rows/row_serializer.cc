/*
 * Plans a decoded batch and wraps the plan in a RowChunks numbered from a process-wide counter.
 */
#include "rows/row_serializer.h"

namespace zx::serializer {

namespace {
std::atomic<uint64_t> next_serial{1};
}

// Relaxed order is enough, since only the number's uniqueness matters.
RowChunks::RowChunks(std::shared_ptr<BatchPlan> plan, RowMode mode)
    : plan_(std::move(plan)), mode_(mode), serial_(next_serial.fetch_add(1, std::memory_order_relaxed)) {}

Result<std::shared_ptr<Chunks>> RowSerializer::serialize_batch(BatchInput input) {
  ZX_ASSIGN(std::shared_ptr<BatchPlan> plan, plan_batch(std::move(input.batch), mode_));
  return std::shared_ptr<Chunks>(std::make_shared<RowChunks>(std::move(plan), mode_));
}

}  // namespace zx::serializer
