#include "wake_batch.h"

#include <vector>

namespace zx {

namespace {

struct Pending {
  int depth = 0;
  std::vector<std::function<void()>> wakes;
};

thread_local Pending t_pending;

}  // namespace

WakeBatch::WakeBatch() { ++t_pending.depth; }

WakeBatch::~WakeBatch() {
  if (--t_pending.depth > 0) return;
  // A wake-up may open a batch of its own, and so add to the list: it is taken whole first.
  std::vector<std::function<void()>> wakes;
  wakes.swap(t_pending.wakes);
  for (auto& wake : wakes) wake();
  wakes.clear();
  if (t_pending.wakes.empty()) t_pending.wakes.swap(wakes);  // keeps the room for the next burst
}

void wake_later(std::function<void()> wake) {
  if (t_pending.depth == 0) {
    wake();
    return;
  }
  t_pending.wakes.push_back(std::move(wake));
}

}  // namespace zx
