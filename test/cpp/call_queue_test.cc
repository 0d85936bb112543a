// The call queue's deferred starts: taken only while its thread handles a burst, and run on that
// thread before it waits again, those they defer in turn included.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <grpcpp/alarm.h>

#include "flight/call_queue.h"
#include "runtime.h"

namespace zx::flight {
namespace {

struct Probe final : CallTag {
  std::function<void()> on_completed;
  void completed(bool) override { on_completed(); }
};

TEST(CallQueue, StartsAreDeferredOnlyWithinABurstAndRunOnItsThreadBeforeItWaits) {
  ASSERT_TRUE(runtime::ensure().ok());
  std::shared_ptr<CallQueue> queue = CallQueue::current();
  ASSERT_TRUE(queue);
  // Outside a burst (the thread waits for completions): refused, the caller starts the call.
  bool ran_here = false;
  EXPECT_FALSE(queue->defer([&] { ran_here = true; }));
  EXPECT_FALSE(ran_here);

  std::promise<std::thread::id> burst_thread;
  std::promise<std::vector<std::string>> order;
  std::vector<std::string> seen;
  bool deferred = false;
  Probe probe;
  probe.on_completed = [&] {
    burst_thread.set_value(std::this_thread::get_id());
    deferred = queue->defer([&] {
      seen.push_back("first");
      // Deferred by a deferred start: the same burst's end runs it too.
      EXPECT_TRUE(queue->defer([&] {
        seen.push_back("second");
        order.set_value(seen);
      }));
    });
    seen.push_back("completion");
  };
  grpc::Alarm alarm;
  alarm.Set(queue->queue(), std::chrono::system_clock::now(), static_cast<CallTag*>(&probe));
  auto got = order.get_future();
  ASSERT_EQ(got.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_TRUE(deferred);
  EXPECT_EQ(got.get(), (std::vector<std::string>{"completion", "first", "second"}));
  EXPECT_NE(burst_thread.get_future().get(), std::this_thread::get_id());
}

}  // namespace
}  // namespace zx::flight
