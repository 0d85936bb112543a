// The thread that drives the process's gRPC calls: one completion queue, read by one thread of
// ours that runs each call's completions as they come.
//
// gRPC's callback API would run them on threads of its own instead: a pool (half the cores)
// taking turns at polling the connection, which handed every event from thread to thread
// (about nine context switches for a one-row query, half of its CPU time). One thread that
// polls and completes needs no hand-off: the wake-up that brings a response's bytes also runs
// its completions, a small query's decoding included (query/query_processor.h).
//
// The queue starts with the first call and stops with the runtime (runtime::on_shutdown): calls
// still open are cancelled then, and their last completions run before the thread ends.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <unordered_set>
#include <vector>

#include <grpcpp/client_context.h>
#include <grpcpp/completion_queue.h>

namespace zx::flight {

// What an operation on the queue is tagged with: completed() runs on the queue's thread, once,
// with the operation's outcome. It must not throw, and must not wait for long.
class CallTag {
 public:
  virtual void completed(bool ok) = 0;

 protected:
  ~CallTag() = default;
};

class CallQueue {
 public:
  // The most completions run in one burst (wake_batch.h) before the threads waiting on them are
  // woken: a small query takes a handful; a stream of small messages, each decoded here, is
  // not held from JavaScript for more than a few of them.
  static constexpr int kBurstCompletions = 16;

  // The running queue, started if need be; null when its thread cannot start.
  static std::shared_ptr<CallQueue> current();

  // Stops the running queue (if any): no new operation is taken, open calls are cancelled, and
  // the thread is joined once their last completions have run. Must not be called on the
  // queue's thread.
  static void stop_current();

  grpc::CompletionQueue* queue() { return &queue_; }

  // Runs `issue` (which starts operations tagged for this queue) unless the queue is stopping;
  // false, and `issue` not run, when it is. A call's context is enrolled while it may start
  // operations, so that stopping can cancel it.
  template <class Issue>
  bool run(Issue&& issue) {
    std::shared_lock lock(lock_);
    if (stopping_) return false;
    issue();
    return true;
  }
  // Queues `start` (which makes a call and issues its first operations) to run on the queue's
  // thread at the end of the burst of completions it is handling now: true then. False, and
  // `start` dropped, when the thread is not in a burst (it may be waiting for the network, and
  // waking it would cost more, and take longer, than the caller starting the call itself).
  bool defer(std::function<void()> start);
  bool enrol(grpc::ClientContext* context);
  void leave(grpc::ClientContext* context);

  CallQueue() = default;
  ~CallQueue();

 private:
  void loop();
  void stop();
  // The end of a burst: runs the starts deferred meanwhile (and those they defer) until none is
  // left, then leaves the burst.
  void run_deferred();

  grpc::CompletionQueue queue_;
  std::thread thread_;
  std::shared_mutex lock_;  // operations started (shared) against stopping (exclusive)
  bool stopping_ = false;
  std::mutex calls_mutex_;
  std::unordered_set<grpc::ClientContext*> calls_;
  std::mutex deferred_mutex_;
  bool in_burst_ = false;  // the thread handles completions and will run deferred_ before it waits
  std::vector<std::function<void()>> deferred_;
};

}  // namespace zx::flight
