#include "napi/promise.h"

#include <atomic>
#include <mutex>

#include "napi/errors.h"

namespace zx::js {

namespace {

// Whether the thread-safe function still exists. Node deletes it when its environment shuts
// down, whatever threads still hold it, so a late outcome must look here before calling it.
struct TsfnLiveness {
  std::mutex mutex;
  bool alive = true;
};

// Lives from promise creation until the thread-safe function is finalised.
struct PromiseRecord {
  napi_deferred deferred = nullptr;
  napi_threadsafe_function tsfn = nullptr;
  napi_ref this_ref = nullptr;
  Resolver resolver;
  bool settled = false;
  std::shared_ptr<TsfnLiveness> liveness = std::make_shared<TsfnLiveness>();
};

struct Outcome {
  Status status;
};

class TsfnCompletion : public PromiseCompletion {
 public:
  TsfnCompletion(napi_threadsafe_function tsfn, std::shared_ptr<TsfnLiveness> liveness)
      : tsfn_(tsfn), liveness_(std::move(liveness)) {}
  ~TsfnCompletion() override {
    if (!called_.exchange(true)) {
      // Never completed: settle as a failure rather than leave the promise pending forever.
      deliver(generic_failure("The background task ended without a result"));
    }
  }
  void complete(Status outcome) override {
    if (called_.exchange(true)) return;
    deliver(std::move(outcome));
  }

 private:
  void deliver(Status outcome) {
    auto* data = new Outcome{std::move(outcome)};
    // The queue is unbounded, so the call never waits while the lock is held.
    std::lock_guard<std::mutex> lock(liveness_->mutex);
    if (!liveness_->alive || napi_call_threadsafe_function(tsfn_, data, napi_tsfn_blocking) != napi_ok) {
      delete data;  // the environment is shutting down; nothing can be settled any more
    }
  }
  napi_threadsafe_function tsfn_;
  std::shared_ptr<TsfnLiveness> liveness_;
  std::atomic<bool> called_{false};
};

void settle(napi_env env, napi_value, void* context, void* data) {
  std::unique_ptr<Outcome> outcome(static_cast<Outcome*>(data));
  auto* record = static_cast<PromiseRecord*>(context);
  if (env == nullptr || record == nullptr || outcome == nullptr) return;  // teardown: just free
  release_reference(env, record->this_ref);
  record->this_ref = nullptr;
  if (!record->settled) {
    record->settled = true;
    Result<napi_value> value = outcome->status.ok() ? record->resolver(env) : Result<napi_value>(outcome->status.error());
    if (value.ok()) {
      napi_resolve_deferred(env, record->deferred, value.value());
    } else {
      bool pending = false;
      napi_value error = nullptr;
      if (napi_is_exception_pending(env, &pending) == napi_ok && pending) {
        napi_get_and_clear_last_exception(env, &error);
      } else {
        auto built = error_value(env, value.error());
        if (built.ok()) error = built.value();
      }
      if (error == nullptr) napi_create_string_utf8(env, "Failed to build the error value", NAPI_AUTO_LENGTH, &error);
      napi_reject_deferred(env, record->deferred, error);
    }
  }
  napi_release_threadsafe_function(record->tsfn, napi_tsfn_release);
}

void finalize_record(napi_env env, void* data, void*) {
  auto* record = static_cast<PromiseRecord*>(data);
  {
    std::lock_guard<std::mutex> lock(record->liveness->mutex);
    record->liveness->alive = false;
  }
  if (env != nullptr && record->this_ref != nullptr) release_reference(env, record->this_ref);
  delete record;
}

}  // namespace

void release_reference(napi_env env, napi_ref ref) {
  if (ref == nullptr) return;
  uint32_t count = 0;
  napi_reference_unref(env, ref, &count);
  napi_delete_reference(env, ref);
}

Result<SpawnedPromise> create_promise(napi_env env, napi_ref this_ref, Resolver resolver) {
  auto record = std::make_unique<PromiseRecord>();
  record->this_ref = this_ref;
  record->resolver = std::move(resolver);
  napi_value promise, name;
  napi_status status = napi_create_promise(env, &record->deferred, &promise);
  if (status != napi_ok) {
    release_reference(env, this_ref);
    return napi_failure(status, "Failed to create the promise");
  }
  status = napi_create_string_utf8(env, "napi_resolve_deferred", NAPI_AUTO_LENGTH, &name);
  if (status != napi_ok) {
    release_reference(env, this_ref);
    return napi_failure(status, "Failed to create the async resource name of the promise");
  }
  PromiseRecord* raw = record.get();
  status = napi_create_threadsafe_function(env, nullptr, nullptr, name, 0, 1, raw, finalize_record, raw, settle,
                                           &raw->tsfn);
  if (status != napi_ok) {
    release_reference(env, this_ref);
    return napi_failure(status, "Failed to create the thread-safe function of the promise");
  }
  record.release();  // owned by the thread-safe function from here on
  return SpawnedPromise{promise, std::make_shared<TsfnCompletion>(raw->tsfn, raw->liveness)};
}

}  // namespace zx::js
