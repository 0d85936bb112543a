// The process-wide background runtime: a pool of worker threads for asynchronous tasks and a
// separate pool for blocking work. One runtime serves every JavaScript environment and every
// client. Its slot is guarded by a readers-writer lock: spawning and waiting read it, ensure()
// and shutdown() write it.
//
// Worker threads never call Node-API. A task reports its outcome through whatever callback it
// was given (the Node-API layer passes one that hands the outcome to a thread-safe function).
#pragma once

#include <functional>
#include <future>
#include <memory>

#include "result.h"

namespace zx::runtime {

// Creates the runtime if the slot is empty; otherwise does nothing. Safe to call from any
// thread, any number of times. Fails (GenericFailure) only when threads cannot be started.
Status ensure();

// Queues a task on the worker pool. Returns false, and drops the task, when the runtime is
// gone (the caller then settles its promise itself, see unavailable_error()).
bool spawn(std::function<void()> task);

// Queues a task on the pool for blocking work (work that may hold its thread for long, such
// as waiting on a full queue). Returns false when the runtime is gone.
bool spawn_blocking(std::function<void()> task);

// True on a thread of either pool. Waiting in place from such a thread could starve the pool,
// so wait_in_place() runs the task inline there instead.
bool on_runtime_thread();

// Number of threads of the worker pool (0 when the runtime is gone).
unsigned worker_count();

// The failure of spawning or waiting while the runtime is gone.
ModuleError unavailable_error();

// Runs `task` on the worker pool and blocks the calling thread until it has finished; returns
// the task's outcome. Holds the slot for reading for the whole wait, so shutdown() waits for
// it. Fails with unavailable_error() when there is no runtime.
template <class T>
Result<T> wait_in_place(std::function<Result<T>()> task);

// Stops both pools: threads finish the task they are running, queued tasks are dropped
// without running (their callbacks are destroyed, never called), and the threads are
// joined. Afterwards spawn() returns false until ensure() is called again. Must not be
// called from a runtime thread.
void shutdown();

// Registers a hook that shutdown() runs after the pools have stopped (for example to stop an
// I/O driver thread). Hooks run once, in registration order, each time shutdown() empties
// the slot.
void on_shutdown(std::function<void()> hook);

namespace detail {
// Runs the task on the pool under the slot's read lock and waits for it; false when there
// is no runtime. `task` is run exactly once when true is returned.
bool run_and_wait(const std::function<void()>& task);
}  // namespace detail

template <class T>
Result<T> wait_in_place(std::function<Result<T>()> task) {
  std::optional<Result<T>> outcome;
  bool ran = detail::run_and_wait([&] { outcome.emplace(task()); });
  if (!ran || !outcome) return unavailable_error();
  return std::move(*outcome);
}

}  // namespace zx::runtime
