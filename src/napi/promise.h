// Spawn with promise: a JavaScript promise settled on the JavaScript thread, through its own
// thread-safe function, by an outcome that a background task produces.
#pragma once

#include <functional>
#include <memory>

#include "napi/napi.h"
#include "result.h"

namespace zx::js {

// Delivers a task's outcome to its promise. Callable from any thread, exactly once; later calls
// are ignored. Destroying it without calling rejects nothing (the promise then stays pending),
// so every task must call it.
class PromiseCompletion {
 public:
  virtual ~PromiseCompletion() = default;
  virtual void complete(Status outcome) = 0;
};

// Turns a successful outcome into the resolution value, on the JavaScript thread.
using Resolver = std::function<Result<napi_value>(napi_env)>;

struct SpawnedPromise {
  napi_value promise;
  std::shared_ptr<PromiseCompletion> completion;
};

// Creates the promise and its thread-safe function. `this_ref` (may be null) is a strong
// reference that the call holds on its receiver; it is released on the JavaScript thread just
// before the promise settles (or when creation fails).
Result<SpawnedPromise> create_promise(napi_env env, napi_ref this_ref, Resolver resolver);

// Releases a strong reference taken for an asynchronous call.
void release_reference(napi_env env, napi_ref ref);

}  // namespace zx::js
