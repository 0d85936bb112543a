// Wake-ups sent once at the end of a burst of work. A thread that handles events in bursts (the
// gRPC call queue's, the HTTP I/O thread's) opens a WakeBatch around each burst; what it
// completes meanwhile wakes the threads waiting for it (the JavaScript thread, mostly) once,
// when the whole burst has been handled. Woken at the first event instead, a waiter would run
// before the rest of the burst was done (a response's rows after its headers, the other writes
// answered in the same read) and have to be woken again for it.
#pragma once

#include <functional>

namespace zx {

class WakeBatch {
 public:
  // Batches nest: the outermost one sends.
  WakeBatch();
  ~WakeBatch();
  WakeBatch(const WakeBatch&) = delete;
  WakeBatch& operator=(const WakeBatch&) = delete;
};

// Runs `wake` when the calling thread's WakeBatch ends, in the order given, or now when the
// thread has none open. `wake` must not throw.
void wake_later(std::function<void()> wake);

}  // namespace zx
