#include "napi/promise.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <vector>

#include "napi/env_state.h"
#include "napi/errors.h"
#include "wake_batch.h"

// libuv's clock of the current loop iteration. Node exports libuv for add-ons; the reference is
// weak, so that the add-on still loads in a host that does not (it then settles without turns).
extern "C" uint64_t uv_now(const uv_loop_s* loop) __attribute__((weak));

namespace zx::js {

// One per environment: the thread-safe function that brings completed settlements to the
// JavaScript thread, and the queue they wait in. The queue is a lock-free stack: producers push
// without a lock, and only the push that finds it empty (the JavaScript side has taken
// everything before) signals the function, under the lock that guards its lifetime, once the
// producer's burst of work is over (wake_batch.h). The JavaScript side takes the whole stack at
// once and settles it oldest first.
//
// The function keeps the event loop alive only while promises are pending (as a pending
// write must keep the process running), and is unreferenced while the channel is idle.
//
// Settling runs the promises' reactions at once (a query's next steps, the caller's code), and
// those start more work whose outcomes come back while the turn goes on; Node hands a
// thread-safe function up to 1,000 calls in one turn of the event loop. Under a steady load of
// small queries or writes that turn would go on for tens of milliseconds with no timer or I/O
// run. So once kTurnBudgetMs has been spent settling in one turn, what has arrived since is
// settled from a setImmediate() instead: the turn ends, timers and I/O run, then it is settled.
class CompletionChannel : public std::enable_shared_from_this<CompletionChannel> {
 public:
  static Result<std::shared_ptr<CompletionChannel>> create(napi_env env) {
    std::shared_ptr<CompletionChannel> channel(new CompletionChannel());
    napi_value name;
    napi_status status = napi_create_string_utf8(env, "napi_resolve_deferred", NAPI_AUTO_LENGTH, &name);
    if (status != napi_ok) return napi_failure(status, "Failed to create the async resource name of the promise");
    // The function's own reference to the channel, dropped by its finaliser.
    auto* keep = new std::shared_ptr<CompletionChannel>(channel);
    status = napi_create_threadsafe_function(env, nullptr, nullptr, name, 0, 1, keep, finalize, channel.get(), drain,
                                             &channel->tsfn_);
    if (status != napi_ok) {
      delete keep;
      return napi_failure(status, "Failed to create the thread-safe function of the promise");
    }
    napi_unref_threadsafe_function(env, channel->tsfn_);
    channel->alive_ = true;
    channel->prepare_deferral(env);
    return channel;
  }

  ~CompletionChannel() { free_list(head_.exchange(nullptr)); }

  // JavaScript thread: one more promise waits for this channel.
  void opened(napi_env env) {
    if (pending_++ == 0) napi_ref_threadsafe_function(env, tsfn_);
  }

  // Any thread.
  void post(std::unique_ptr<detail::Settlement> s) {
    detail::Settlement* item = s.release();
    detail::Settlement* head = head_.load(std::memory_order_relaxed);
    do {
      item->next = head;
    } while (!head_.compare_exchange_weak(head, item, std::memory_order_release, std::memory_order_relaxed));
    if (head != nullptr) return;  // whoever made the stack non-empty signals
    // At the end of the burst this completion belongs to (wake_batch.h): the JavaScript thread
    // then finds the burst's other outcomes too, in one turn.
    wake_later([self = shared_from_this()] { self->signal(); });
  }

 private:
  CompletionChannel() = default;

  void signal() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!alive_) {
      // The environment has gone: nothing can be settled any more.
      free_list(head_.exchange(nullptr, std::memory_order_acquire));
      return;
    }
    // Under the lock, so that the finaliser cannot free the function meanwhile. The queue of
    // the function is unbounded: the call never waits.
    napi_call_threadsafe_function(tsfn_, nullptr, napi_tsfn_nonblocking);
  }

  static void free_list(detail::Settlement* s) {
    while (s != nullptr) {
      detail::Settlement* next = s->next;
      delete s;
      s = next;
    }
  }

  static void drain(napi_env env, napi_value, void* context, void*) {
    auto* self = static_cast<CompletionChannel*>(context);
    if (env == nullptr || self == nullptr) return;  // teardown: the finaliser frees the queue
    if (self->deferred_) return;                    // the immediate settles it
    if (self->turn_spent() && self->defer(env)) return;
    self->settle_all(env);
  }

  // The setImmediate() callback of a deferral.
  static napi_value drain_deferred(napi_env env, napi_callback_info) {
    EnvState* state = env_state(env);
    CompletionChannel* self = state != nullptr ? state->completions.get() : nullptr;
    if (self == nullptr || !self->deferred_) return nullptr;
    self->deferred_ = false;
    self->turn_loop_time_ = uv_now(self->loop_);
    self->turn_start_ = std::chrono::steady_clock::now();
    self->settle_all(env);
    return nullptr;
  }

  // JavaScript thread: what deferring needs, taken once. Without it (a host without libuv or
  // setImmediate) everything is settled at once, as it arrives.
  void prepare_deferral(napi_env env) {
    napi_value global = nullptr, set_immediate = nullptr, deferred = nullptr;
    napi_valuetype type = napi_undefined;
    if (uv_now == nullptr) return;
    if (napi_get_uv_event_loop(env, &loop_) != napi_ok || loop_ == nullptr) return;
    if (napi_get_global(env, &global) != napi_ok) return;
    if (napi_get_named_property(env, global, "setImmediate", &set_immediate) != napi_ok) return;
    if (napi_typeof(env, set_immediate, &type) != napi_ok || type != napi_function) return;
    if (napi_create_function(env, "settleDeferred", NAPI_AUTO_LENGTH, drain_deferred, nullptr, &deferred) != napi_ok) {
      return;
    }
    if (napi_create_reference(env, set_immediate, 1, &set_immediate_) != napi_ok) return;
    if (napi_create_reference(env, deferred, 1, &drain_deferred_) != napi_ok) {
      napi_delete_reference(env, set_immediate_);
      set_immediate_ = nullptr;
    }
  }

  // Whether this turn of the event loop has spent its budget settling. libuv's clock stays put
  // through a turn: a new value is a new turn, whose budget starts now.
  bool turn_spent() {
    if (drain_deferred_ == nullptr) return false;
    const uint64_t loop_time = uv_now(loop_);
    const auto now = std::chrono::steady_clock::now();
    if (loop_time != turn_loop_time_) {
      turn_loop_time_ = loop_time;
      turn_start_ = now;
      return false;
    }
    return now - turn_start_ >= std::chrono::milliseconds(kTurnBudgetMs);
  }

  // Leaves the queue for a setImmediate() callback; false when that cannot be arranged.
  bool defer(napi_env env) {
    napi_value set_immediate = nullptr, deferred = nullptr, global = nullptr, ignored = nullptr;
    if (napi_get_reference_value(env, set_immediate_, &set_immediate) != napi_ok || set_immediate == nullptr)
      return false;
    if (napi_get_reference_value(env, drain_deferred_, &deferred) != napi_ok || deferred == nullptr) return false;
    if (napi_get_global(env, &global) != napi_ok) return false;
    if (napi_call_function(env, global, set_immediate, 1, &deferred, &ignored) != napi_ok) {
      bool pending = false;
      if (napi_is_exception_pending(env, &pending) == napi_ok && pending)
        napi_get_and_clear_last_exception(env, &ignored);
      return false;
    }
    // Until the immediate runs the queue is not empty, so no producer signals meanwhile.
    deferred_ = true;
    return true;
  }

  void settle_all(napi_env env) {
    detail::Settlement* newest = head_.exchange(nullptr, std::memory_order_acquire);
    // Oldest first.
    detail::Settlement* oldest = nullptr;
    while (newest != nullptr) {
      detail::Settlement* next = newest->next;
      newest->next = oldest;
      oldest = newest;
      newest = next;
    }
    size_t settled = 0;
    while (oldest != nullptr) {
      std::unique_ptr<detail::Settlement> s(oldest);
      oldest = oldest->next;
      napi_handle_scope scope;
      bool scoped = napi_open_handle_scope(env, &scope) == napi_ok;
      settle(env, *s);
      if (scoped) napi_close_handle_scope(env, scope);
      ++settled;
    }
    pending_ -= settled;
    if (pending_ == 0 && settled != 0) napi_unref_threadsafe_function(env, tsfn_);
  }

  static void settle(napi_env env, detail::Settlement& s) {
    release_reference(env, s.receiver);
    s.receiver = nullptr;
    Result<napi_value> value = s.value(env);
    if (value.ok()) {
      napi_resolve_deferred(env, s.deferred, value.value());
      return;
    }
    bool pending = false;
    napi_value error = nullptr;
    if (napi_is_exception_pending(env, &pending) == napi_ok && pending) {
      napi_get_and_clear_last_exception(env, &error);
    } else {
      auto built = error_value(env, value.error());
      if (built.ok()) error = built.value();
    }
    if (error == nullptr) napi_create_string_utf8(env, "Failed to build the error value", NAPI_AUTO_LENGTH, &error);
    napi_reject_deferred(env, s.deferred, error);
  }

  static void finalize(napi_env env, void* data, void*) {
    auto* keep = static_cast<std::shared_ptr<CompletionChannel>*>(data);
    CompletionChannel& self = **keep;
    detail::Settlement* dropped;
    {
      std::lock_guard<std::mutex> lock(self.mutex_);
      self.alive_ = false;
      dropped = self.head_.exchange(nullptr, std::memory_order_acquire);
    }
    if (env != nullptr) {
      for (detail::Settlement* s = dropped; s != nullptr; s = s->next) release_reference(env, s->receiver);
      if (self.set_immediate_ != nullptr) napi_delete_reference(env, self.set_immediate_);
      if (self.drain_deferred_ != nullptr) napi_delete_reference(env, self.drain_deferred_);
    }
    self.set_immediate_ = self.drain_deferred_ = nullptr;
    free_list(dropped);
    delete keep;
  }

  std::atomic<detail::Settlement*> head_{nullptr};
  std::mutex mutex_;  // guards alive_ and calls of the function
  bool alive_ = false;
  napi_threadsafe_function tsfn_ = nullptr;
  size_t pending_ = 0;  // JavaScript thread only

  // Deferral (JavaScript thread only).
  static constexpr int64_t kTurnBudgetMs = 4;
  uv_loop_s* loop_ = nullptr;
  napi_ref set_immediate_ = nullptr;
  napi_ref drain_deferred_ = nullptr;
  bool deferred_ = false;  // a setImmediate() callback will settle the queue
  uint64_t turn_loop_time_ = UINT64_MAX;
  std::chrono::steady_clock::time_point turn_start_;
};

namespace detail {

ModuleError ended_without_result() { return generic_failure("The background task ended without a result"); }

Result<napi_value> open(napi_env env, napi_ref receiver, Settlement& s) {
  EnvState* state = env_state(env);
  if (state == nullptr) {
    release_reference(env, receiver);
    return generic_failure("The module is not registered in this environment");
  }
  if (!state->completions) {
    auto channel = CompletionChannel::create(env);
    if (!channel.ok()) {
      release_reference(env, receiver);
      return std::move(channel).error();
    }
    state->completions = std::move(channel).value();
  }
  napi_value promise;
  napi_status status = napi_create_promise(env, &s.deferred, &promise);
  if (status != napi_ok) {
    release_reference(env, receiver);
    return napi_failure(status, "Failed to create the promise");
  }
  s.receiver = receiver;
  s.channel = state->completions;
  s.channel->opened(env);
  return promise;
}

void post(std::unique_ptr<Settlement> s) {
  std::shared_ptr<CompletionChannel> channel = s->channel;
  channel->post(std::move(s));
}

}  // namespace detail

Result<napi_ref> hold_receiver(napi_env env, napi_value receiver) {
  napi_ref ref = nullptr;
  napi_status status = napi_create_reference(env, receiver, 1, &ref);
  if (status != napi_ok) return napi_failure(status, "failed to create napi ref");
  return ref;
}

void release_reference(napi_env env, napi_ref ref) {
  if (ref == nullptr) return;
  uint32_t count = 0;
  napi_reference_unref(env, ref, &count);
  napi_delete_reference(env, ref);
}

namespace {

class StatusCompletion final : public PromiseCompletion {
 public:
  explicit StatusCompletion(Completion<void> completion) : completion_(std::move(completion)) {}
  void complete(Status outcome) override { completion_.complete(std::move(outcome)); }

 private:
  Completion<void> completion_;
};

}  // namespace

Result<SpawnedPromise> create_promise(napi_env env, napi_ref this_ref, Resolver resolver) {
  ZX_ASSIGN(PromiseOf<void> made, make_promise<void>(env, this_ref, std::move(resolver)));
  return SpawnedPromise{made.promise, std::make_shared<StatusCompletion>(std::move(made.completion))};
}

}  // namespace zx::js
