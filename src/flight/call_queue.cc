#include "flight/call_queue.h"

#include <vector>

#include "runtime.h"
#include "wake_batch.h"

namespace zx::flight {

namespace {

// The running queue. Deliberately never destroyed: a queue alive at process exit (the runtime
// was never shut down) is left to the end of the process, with its thread, rather than joined
// from a static destructor.
struct Slot {
  std::mutex mutex;
  std::shared_ptr<CallQueue> running;
  bool hooked = false;
};

Slot& slot() {
  static Slot* s = new Slot;
  return *s;
}

}  // namespace

std::shared_ptr<CallQueue> CallQueue::current() {
  Slot& s = slot();
  std::lock_guard lock(s.mutex);
  if (s.running) return s.running;
  auto queue = std::make_shared<CallQueue>();
  try {
    queue->thread_ = std::thread([q = queue.get()] { q->loop(); });
  } catch (const std::exception&) {
    queue->queue_.Shutdown();  // nothing was started on it: the destructor drains it
    return nullptr;
  }
  runtime::name_thread(queue->thread_, "zephyxdb-grpc");
  if (!s.hooked) {
    s.hooked = true;
    runtime::on_shutdown(&CallQueue::stop_current);
  }
  s.running = queue;
  return queue;
}

void CallQueue::stop_current() {
  std::shared_ptr<CallQueue> queue;
  {
    Slot& s = slot();
    std::lock_guard lock(s.mutex);
    queue = std::move(s.running);
  }
  if (queue) queue->stop();
}

bool CallQueue::enrol(grpc::ClientContext* context) {
  std::shared_lock lock(lock_);
  if (stopping_) return false;
  std::lock_guard calls(calls_mutex_);
  calls_.insert(context);
  return true;
}

void CallQueue::leave(grpc::ClientContext* context) {
  std::lock_guard calls(calls_mutex_);
  calls_.erase(context);
}

void CallQueue::loop() {
  void* tag = nullptr;
  bool ok = false;
  while (queue_.Next(&tag, &ok)) {
    // One burst: this completion and those ready behind it (one read of the connection often
    // brings a small response's headers, messages and status together); the threads waiting
    // for any of them are woken once, at its end.
    WakeBatch batch;
    {
      std::lock_guard lock(deferred_mutex_);
      in_burst_ = true;
    }
    static_cast<CallTag*>(tag)->completed(ok);
    for (int more = 1; more < kBurstCompletions; ++more) {
      if (queue_.AsyncNext(&tag, &ok, gpr_time_0(GPR_CLOCK_MONOTONIC)) != grpc::CompletionQueue::GOT_EVENT) break;
      static_cast<CallTag*>(tag)->completed(ok);
    }
    run_deferred();
  }
}

bool CallQueue::defer(std::function<void()> start) {
  std::lock_guard lock(deferred_mutex_);
  if (!in_burst_) return false;
  deferred_.push_back(std::move(start));
  return true;
}

void CallQueue::run_deferred() {
  std::vector<std::function<void()>> starts;
  for (;;) {
    {
      std::lock_guard lock(deferred_mutex_);
      if (deferred_.empty()) {
        in_burst_ = false;
        return;
      }
      starts.swap(deferred_);
    }
    for (auto& start : starts) start();
    starts.clear();
  }
}

void CallQueue::stop() {
  {
    std::unique_lock lock(lock_);
    if (stopping_) return;
    stopping_ = true;
  }
  // No operation starts from now on; the open calls end, and their completions drain the queue.
  {
    std::lock_guard calls(calls_mutex_);
    for (grpc::ClientContext* context : calls_) context->TryCancel();
  }
  queue_.Shutdown();
  if (thread_.joinable()) thread_.join();
}

CallQueue::~CallQueue() {
  // A queue leaves the slot only through stop_current(), so its thread has been joined by now;
  // a queue whose thread never started is drained of what Shutdown() left.
  if (thread_.joinable()) stop();
  if (!stopping_) {
    void* tag = nullptr;
    bool ok = false;
    while (queue_.Next(&tag, &ok)) {
    }
  }
}

}  // namespace zx::flight
