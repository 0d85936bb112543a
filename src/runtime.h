// The process-wide background runtime: a small pool of worker threads for the module's own
// work (decoding query responses, freeing what JavaScript is done with), plus a thread of its
// own for each piece of work that waits for long (a connection being established). One runtime
// serves every JavaScript environment and every client. It starts with the first client, not
// when the module loads, and it keeps no idle threads beyond the pool. Its slot is guarded by a
// readers-writer lock: spawning and waiting read it, ensure() and shutdown() write it.
//
// Worker threads never call Node-API. A task reports its outcome through whatever callback it
// was given (the Node-API layer passes one that hands the outcome to a thread-safe function).
#pragma once

#include <functional>
#include <future>
#include <memory>
#include <thread>

#include "result.h"

namespace zx::runtime {

// Names a thread of the add-on's (by its creator, so that the name is there as soon as the
// thread is) so that a user (top -H, /proc/<pid>/task/*/comm) can tell the add-on's threads
// apart; Linux keeps 15 characters.
void name_thread(std::thread& thread, const char* name);

// Pool size when ZEPHYXDB_THREADS does not say otherwise. A query's messages are decoded by
// one task at a time, so a few threads serve many queries; measured on 15 cores, more did
// not make queries faster (see bench/query.js).
inline constexpr unsigned kDefaultWorkers = 2;
// The most threads ZEPHYXDB_THREADS may ask for.
inline constexpr unsigned kMaxWorkers = 64;

// The pool size: ZEPHYXDB_THREADS when it holds a whole number from 1 to kMaxWorkers, else
// kDefaultWorkers. Read when the runtime starts.
unsigned configured_workers();

// Creates the runtime if the slot is empty; otherwise does nothing. Safe to call from any
// thread, any number of times. Fails (GenericFailure) only when threads cannot be started.
Status ensure();

// Queues a task on the worker pool. Returns false, and drops the task, when the runtime is
// gone (the caller then settles its promise itself, see unavailable_error()).
bool spawn(std::function<void()> task);

// Runs a task that may wait for long on a new thread of its own, which ends with the task.
// shutdown() joins these threads too, so such a task must watch for its own cancellation and
// end within a moment of it. Returns false when the runtime is gone or no thread can start.
bool spawn_waiting(std::function<void()> task);

// True on a thread of the runtime. Waiting in place from such a thread could starve the pool,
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

// Stops the pool: threads finish the task they are running, queued tasks are dropped without
// running (their callbacks are destroyed, never called), and every thread (the waiting ones
// too) is joined. Afterwards spawn() returns false until ensure() is called again. Must not be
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
