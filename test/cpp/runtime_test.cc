/*
 * Takes the shared runtime through start, work, shutdown and restart. ensure() must succeed before
 * tasks are spawned; spawn feeds the worker pool, spawn_waiting runs tasks that may block, and
 * wait_in_place hands a task's Result back to the caller. The tests act on the same runtime state,
 * so the one that shuts it down starts it again at its end.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <future>
#include <set>
#include <thread>

#include "runtime.h"

namespace zx {
namespace {

TEST(Runtime, WorkerPoolHasSeveralThreadsAndWaitInPlaceReturnsTheOutcome) {
  ASSERT_TRUE(runtime::ensure().ok());
  ASSERT_TRUE(runtime::ensure().ok());  // a second registration changes nothing
  EXPECT_GE(runtime::worker_count(), 2u);

  // Tasks that only finish together prove that they run on different threads at once.
  const int n = 2;
  // Acts as a barrier: each task spins until both have arrived, so a single worker could never
  // finish the first one.
  std::atomic<int> arrived{0};
  std::mutex m;
  std::set<std::thread::id> threads;
  std::vector<std::future<void>> done;
  for (int i = 0; i < n; ++i) {
    auto p = std::make_shared<std::promise<void>>();
    done.push_back(p->get_future());
    ASSERT_TRUE(runtime::spawn([&, p] {
      ++arrived;
      while (arrived.load() < n) std::this_thread::yield();
      // The id goes in before the promise is set, so once all futures are ready the set can be
      // read without the lock.
      std::lock_guard lock(m);
      threads.insert(std::this_thread::get_id());
      p->set_value();
    }));
  }
  for (auto& f : done) f.wait();
  EXPECT_EQ(threads.size(), static_cast<size_t>(n));

  auto value = runtime::wait_in_place<int>([] { return Result<int>(42); });
  ASSERT_TRUE(value.ok());
  EXPECT_EQ(*value, 42);
  auto failed = runtime::wait_in_place<int>([] { return Result<int>(generic_failure("boom")); });
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().reason, "boom");
  // From a runtime thread the task runs inline instead of deadlocking the pool.
  auto nested = runtime::wait_in_place<bool>(
      [] { return runtime::wait_in_place<bool>([] { return Result<bool>(runtime::on_runtime_thread()); }); });
  ASSERT_TRUE(nested.ok());
  EXPECT_TRUE(*nested);

  std::promise<bool> waiting;
  ASSERT_TRUE(runtime::spawn_waiting([&] { waiting.set_value(runtime::on_runtime_thread()); }));
  EXPECT_TRUE(waiting.get_future().get());
}

TEST(Runtime, ThreadCountComesFromTheEnvironmentWhenItIsAWholeNumberInRange) {
  const struct {
    const char* value;
    unsigned expected;
  } cases[] = {{nullptr, runtime::kDefaultWorkers},
               {"", runtime::kDefaultWorkers},
               {"1", 1},
               {"8", 8},
               {"64", 64},
               {"0", runtime::kDefaultWorkers},
               {"65", runtime::kDefaultWorkers},
               {"3x", runtime::kDefaultWorkers},
               {"-2", runtime::kDefaultWorkers}};
  // configured_workers() follows the variable on each call, with no restart of the runtime. The
  // accepted range is 1 to 64; 0, 65 and text with trailing characters fall back to the default.
  for (const auto& c : cases) {
    if (c.value) ::setenv("ZEPHYXDB_THREADS", c.value, 1);
    else ::unsetenv("ZEPHYXDB_THREADS");
    EXPECT_EQ(runtime::configured_workers(), c.expected) << (c.value ? c.value : "(unset)");
  }
  ::unsetenv("ZEPHYXDB_THREADS");
}

TEST(Runtime, ShutdownDropsQueuedTasksAndLaterCallsFailInOrder) {
  ASSERT_TRUE(runtime::ensure().ok());
  unsigned workers = runtime::worker_count();
  // A waiting task still running at shutdown is joined, not abandoned.
  std::atomic<bool> waiter_stop{false}, waiter_ended{false};
  ASSERT_TRUE(runtime::spawn_waiting([&] {
    while (!waiter_stop) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    waiter_ended = true;
  }));
  // Occupy every worker, then queue one more task that must be dropped, not run.
  std::atomic<bool> release{false};
  // Counting the started tasks makes sure that each worker is busy before the next task is queued;
  // otherwise a free worker could run it.
  std::atomic<int> started{0};
  for (unsigned i = 0; i < workers; ++i)
    ASSERT_TRUE(runtime::spawn([&] {
      ++started;
      while (!release) std::this_thread::yield();
    }));
  while (started.load() < static_cast<int>(workers)) std::this_thread::yield();
  auto ran = std::make_shared<std::atomic<bool>>(false);
  // The queued lambda holds a copy, so a count back at 1 shows that the task itself was destroyed,
  // not merely skipped.
  auto marker = std::make_shared<int>(0);
  ASSERT_TRUE(runtime::spawn([ran, marker] { *ran = true; }));
  // A separate thread is needed because shutdown() waits for the workers, and they spin until
  // `release` is set. The empty tasks it spawns meanwhile only join the queue behind them.
  std::thread releaser([&] {
    // Once spawning fails the slot is empty, and the queue was dropped before that.
    while (runtime::spawn([] {})) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    release = true;
    waiter_stop = true;
  });
  runtime::shutdown();
  releaser.join();
  EXPECT_FALSE(*ran);
  EXPECT_TRUE(waiter_ended) << "shutdown joined the waiting thread";
  EXPECT_EQ(marker.use_count(), 1) << "the dropped task was destroyed";

  EXPECT_FALSE(runtime::spawn([] {}));
  EXPECT_FALSE(runtime::spawn_waiting([] {}));
  // After shutdown, waiting returns an error at once instead of blocking on a pool that is gone.
  auto waited = runtime::wait_in_place<int>([] { return Result<int>(1); });
  ASSERT_FALSE(waited.ok());
  EXPECT_EQ(waited.error().status, ErrorStatus::GenericFailure);
  runtime::shutdown();  // a second shutdown is harmless

  // A runtime that was shut down can be started again and runs tasks as before.
  ASSERT_TRUE(runtime::ensure().ok());
  EXPECT_TRUE(runtime::wait_in_place<int>([] { return Result<int>(7); }).ok());
}

}  // namespace
}  // namespace zx
