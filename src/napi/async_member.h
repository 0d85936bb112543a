// The calling convention of an asynchronous member, beside Member<> (napi/class.h):
//
//   Result<Task<T>> C::name(Args...)
//
// On the JavaScript thread the member's arguments are read and converted by its signature, `this`
// is unwrapped as C and the member runs; it checks what it can and returns the work that
// produces the outcome. Then a promise is made, a strong reference keeps the receiver (and so
// the native object) alive until the promise settles, and the work is started with the
// promise's completion. The member's failure, or a failure to make the promise, throws and
// starts nothing. The promise resolves with To<T> of the value (`undefined` for void).
//
// A member whose work holds all it needs of the native object itself (a write: its request
// holds the transport) is registered with Receiver::NotHeld, and pays no reference per call.
#pragma once

#include <functional>
#include <memory>
#include <type_traits>
#include <utility>

#include "napi/class.h"
#include "napi/promise.h"
#include "runtime.h"

namespace zx::js {

// A callable that may own move-only state (a request body, say), which std::function cannot.
template <class Signature>
class UniqueFunction;
template <class R, class... A>
class UniqueFunction<R(A...)> {
 public:
  UniqueFunction() = default;
  template <class F, class = std::enable_if_t<!std::is_same_v<std::decay_t<F>, UniqueFunction>>>
  UniqueFunction(F f) : impl_(new Impl<F>(std::move(f))) {}
  R operator()(A... args) { return impl_->call(std::forward<A>(args)...); }
  explicit operator bool() const { return impl_ != nullptr; }

 private:
  struct Base {
    virtual ~Base() = default;
    virtual R call(A... args) = 0;
  };
  template <class F>
  struct Impl final : Base {
    explicit Impl(F fn) : f(std::move(fn)) {}
    R call(A... args) override { return f(std::forward<A>(args)...); }
    F f;
  };
  std::unique_ptr<Base> impl_;
};

// The work of one asynchronous call. It must complete its completion exactly once, now or
// later, from any thread; dropping the completion uncompleted rejects the promise.
template <class T>
struct Task {
  enum class Start {
    OnPool,   // run on a worker thread of the background runtime
    InPlace,  // run on the JavaScript thread, for work that only hands a request to an I/O
              // thread and returns at once (waking a pool thread would cost more than the work)
  };
  using Work = UniqueFunction<void(Completion<T>)>;
  Work work;
  Start start = Start::OnPool;

  // Work that computes its outcome on a worker thread.
  template <class F>
  static Task compute(F fn) {
    return Task{Work([fn = std::move(fn)](Completion<T> done) mutable { done.complete(fn()); }), Start::OnPool};
  }
  static Task on_pool(Work work) { return Task{std::move(work), Start::OnPool}; }
  static Task in_place(Work work) { return Task{std::move(work), Start::InPlace}; }
};

// Starts a task with its completion; when the runtime is gone the promise rejects with
// runtime::unavailable_error().
template <class T>
void start_task(Task<T> task, Completion<T> completion) {
  if (task.start == Task<T>::Start::InPlace) {
    task.work(std::move(completion));
    return;
  }
  // The pool takes copyable tasks: the work itself stays in one place.
  auto work = std::make_shared<typename Task<T>::Work>(std::move(task.work));
  bool spawned = runtime::spawn([work, completion]() mutable { (*work)(std::move(completion)); });
  if (!spawned) completion.complete(runtime::unavailable_error());
}

// Whether an asynchronous call's promise keeps its receiver alive until it settles.
enum class Receiver { Held, NotHeld };

// Makes the promise of a task and starts the task with its completion; `receiver`, when not
// null, is held until the promise settles.
template <class T>
Result<napi_value> start_promised(napi_env env, Task<T> task, napi_value receiver) {
  napi_ref held = nullptr;
  if (receiver) {
    ZX_ASSIGN(held, hold_receiver(env, receiver));
  }
  ZX_ASSIGN(PromiseOf<T> made, make_promise<T>(env, held));
  start_task(std::move(task), std::move(made.completion));
  return made.promise;
}

template <auto Fn, Receiver R = Receiver::Held>
struct AsyncMember;

template <class C, class T, Receiver R, class... A, class Call>
napi_value invoke_async_member(napi_env env, napi_callback_info info, Call&& call_member) {
  return run_callback(env, [&]() -> Result<napi_value> {
    ZX_ASSIGN(CallInfo call, read_call(env, info, sizeof...(A)));
    ZX_ASSIGN(C * self, unwrap_this<C>(env, call.this_arg));
    ZX_ASSIGN(auto args, (convert_args<std::decay_t<A>...>(env, call.args, std::index_sequence_for<A...>{})));
    ZX_ASSIGN(Task<T> task,
              std::apply([&](auto&&... a) { return call_member(self, std::move(a)...); }, std::move(args)));
    return start_promised(env, std::move(task), R == Receiver::Held ? call.this_arg : nullptr);
  });
}

template <class C, class T, class... A, Result<Task<T>> (C::*Fn)(A...), Receiver R>
struct AsyncMember<Fn, R> {
  static napi_value callback(napi_env env, napi_callback_info info) {
    return invoke_async_member<C, T, R, A...>(env, info,
                                              [](C* self, auto&&... a) { return (self->*Fn)(std::move(a)...); });
  }
};

template <class C, class T, class... A, Result<Task<T>> (C::*Fn)(A...) const, Receiver R>
struct AsyncMember<Fn, R> {
  static napi_value callback(napi_env env, napi_callback_info info) {
    return invoke_async_member<C, T, R, A...>(env, info,
                                              [](C* self, auto&&... a) { return (self->*Fn)(std::move(a)...); });
  }
};

}  // namespace zx::js
