#include "runtime.h"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <list>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <vector>

namespace zx::runtime {
namespace {

thread_local bool t_on_runtime_thread = false;

// A fixed set of threads taking tasks from one first-in first-out queue.
class Pool {
 public:
  explicit Pool(unsigned threads) {
    threads_.reserve(threads);
    for (unsigned i = 0; i < threads; ++i) name_thread(threads_.emplace_back([this] { loop(); }), "zephyxdb-worker");
  }

  ~Pool() { stop(); }

  bool post(std::function<void()> task) {
    {
      std::lock_guard lock(mutex_);
      if (stopping_) return false;
      queue_.push_back(std::move(task));
    }
    ready_.notify_one();
    return true;
  }

  // Refuses new tasks and drops what is queued; running tasks go on.
  void close() {
    std::deque<std::function<void()>> dropped;
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
      dropped.swap(queue_);
    }
    ready_.notify_all();
    // The dropped tasks' captures are destroyed here, outside the lock.
  }

  // close(), then waits for the running tasks and joins every thread.
  void stop() {
    close();
    for (auto& t : threads_)
      if (t.joinable()) t.join();
    threads_.clear();
  }

  unsigned size() const { return static_cast<unsigned>(threads_.size()); }

 private:
  void loop() {
    t_on_runtime_thread = true;
    for (;;) {
      std::function<void()> task;
      {
        std::unique_lock lock(mutex_);
        ready_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
        if (stopping_) return;
        task = std::move(queue_.front());
        queue_.pop_front();
      }
      try {
        task();
      } catch (...) {
        // A task that throws must not take its thread down with it.
      }
    }
  }

  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::function<void()>> queue_;
  std::vector<std::thread> threads_;
  bool stopping_ = false;
};

// A thread running one waiting task; `done` is set as its last act, so that the next spawn
// or shutdown can join it.
struct WaitingThread {
  std::thread thread;
  std::atomic<bool> done{false};
};

struct Runtime {
  Pool workers;
  std::mutex waiting_mutex;
  std::list<WaitingThread> waiting;
  explicit Runtime(unsigned worker_threads) : workers(worker_threads) {}

  // Joins the waiting threads that have finished (all of them with `all`).
  void join_waiting(bool all) {
    std::list<WaitingThread> finished;
    {
      std::lock_guard lock(waiting_mutex);
      for (auto it = waiting.begin(); it != waiting.end();) {
        auto next = std::next(it);
        if (all || it->done.load()) finished.splice(finished.end(), waiting, it);
        it = next;
      }
    }
    for (auto& w : finished)
      if (w.thread.joinable()) w.thread.join();
  }
};

// Deliberately never destroyed: static destructors at process exit must not join threads that
// may still be inside a task. shutdown() is the orderly way out.
struct Slot {
  std::shared_mutex lock;
  std::unique_ptr<Runtime> runtime;
  std::mutex hooks_mutex;
  std::vector<std::function<void()>> hooks;
};

Slot& slot() {
  static Slot* s = new Slot;
  return *s;
}

}  // namespace

void name_thread(std::thread& thread, const char* name) {
#if defined(__linux__)
  pthread_setname_np(thread.native_handle(), name);
#else
  (void)thread;
  (void)name;
#endif
}

unsigned configured_workers() {
  const char* text = std::getenv("ZEPHYXDB_THREADS");
  if (text == nullptr || *text == '\0') return kDefaultWorkers;
  char* end = nullptr;
  const unsigned long n = std::strtoul(text, &end, 10);
  if (*end != '\0' || n < 1 || n > kMaxWorkers) return kDefaultWorkers;
  return static_cast<unsigned>(n);
}

ModuleError unavailable_error() {
  return generic_failure("The background runtime is unavailable (the process is shutting down)");
}

Status ensure() {
  Slot& s = slot();
  {
    std::shared_lock read(s.lock);
    if (s.runtime) return {};
  }
  std::unique_lock write(s.lock);
  if (s.runtime) return {};
  try {
    s.runtime = std::make_unique<Runtime>(configured_workers());
  } catch (const std::exception& e) {
    return generic_failure(std::string("The background runtime could not be started: ") + e.what());
  }
  return {};
}

bool spawn(std::function<void()> task) {
  Slot& s = slot();
  std::shared_lock read(s.lock);
  return s.runtime && s.runtime->workers.post(std::move(task));
}

bool spawn_waiting(std::function<void()> task) {
  Slot& s = slot();
  std::shared_lock read(s.lock);
  if (!s.runtime) return false;
  Runtime& rt = *s.runtime;
  rt.join_waiting(false);
  std::lock_guard lock(rt.waiting_mutex);
  WaitingThread& w = rt.waiting.emplace_back();
  try {
    w.thread = std::thread([&w, task = std::move(task)]() mutable {
      t_on_runtime_thread = true;
      try {
        task();
      } catch (...) {
      }
      task = nullptr;  // its captures go before the thread counts as done
      w.done = true;
    });
  } catch (const std::exception&) {
    rt.waiting.pop_back();
    return false;
  }
  name_thread(w.thread, "zephyxdb-wait");
  return true;
}

bool on_runtime_thread() { return t_on_runtime_thread; }

unsigned worker_count() {
  Slot& s = slot();
  std::shared_lock read(s.lock);
  return s.runtime ? s.runtime->workers.size() : 0;
}

void shutdown() {
  Slot& s = slot();
  std::unique_ptr<Runtime> taken;
  {
    std::unique_lock write(s.lock);
    taken = std::move(s.runtime);
    // Queued tasks are dropped before anyone can see the slot empty.
    if (taken) taken->workers.close();
  }
  if (!taken) return;
  taken->workers.stop();
  taken->join_waiting(true);
  taken.reset();
  std::vector<std::function<void()>> hooks;
  {
    std::lock_guard lock(s.hooks_mutex);
    hooks = s.hooks;
  }
  for (auto& hook : hooks) hook();
}

void on_shutdown(std::function<void()> hook) {
  Slot& s = slot();
  std::lock_guard lock(s.hooks_mutex);
  s.hooks.push_back(std::move(hook));
}

namespace detail {

bool run_and_wait(const std::function<void()>& task) {
  Slot& s = slot();
  std::shared_lock read(s.lock);
  if (!s.runtime) return false;
  if (t_on_runtime_thread) {
    // Blocking a pool thread on its own pool can deadlock it: run here instead.
    task();
    return true;
  }
  std::mutex m;
  std::condition_variable cv;
  bool finished = false;
  bool posted = s.runtime->workers.post([&] {
    task();
    std::lock_guard lock(m);
    finished = true;
    cv.notify_one();
  });
  if (!posted) return false;
  std::unique_lock lock(m);
  cv.wait(lock, [&] { return finished; });
  return true;
}

}  // namespace detail
}  // namespace zx::runtime
