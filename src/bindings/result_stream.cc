// The native side of a query's result stream: `query` starts the DoGet call (waiting in place
// until the response begins) and returns a handle with two methods for lib/query-stream.js:
//   next()   every chunk ready now as an array, or for rows of one batch an object from which
//            JavaScript builds them { build, columns, range } (JsChunkWriter::describe);
//            null once the results have ended; throws the
//            stream's failure after the chunks before it; or, when nothing is ready yet, a
//            promise that resolves (to undefined) once next() has something to say.
//   cancel() abandons the query: the queue is dropped and the call cancelled.
// A handle that is garbage-collected abandons its query too, and at environment clean-up
// every query still open is cancelled and its call waited for, so no gRPC call outlives it.
#include "bindings/result_stream.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <vector>

#include "bindings/chunk_writer.h"
#include "client/ticket.h"
#include "napi/class.h"
#include "napi/errors.h"
#include "napi/promise.h"
#include "query/heap_release.h"
#include "query/query_processor.h"
#include "runtime.h"

namespace zx::js {

namespace {

// Tag of handle objects, so that a foreign object is never taken for one.
constexpr napi_type_tag kQueryHandleTag = {0x7a78717565727931ULL, 0x68616e646c650001ULL};

struct QueryHandle;

// Where the reading side's wake-up meets the JavaScript side's wait. The waker is armed by
// Query::take() finding nothing ready and may fire on any thread before or after the wait's
// promise exists: whichever comes second settles the promise, through the environment's
// completion channel.
struct Waiter {
  std::mutex mutex;
  std::optional<Completion<void>> completion;  // the pending wait, if any
  bool woken = false;                          // a wake-up arrived while no wait was pending

  void wake() {
    std::optional<Completion<void>> c;
    {
      std::lock_guard lock(mutex);
      if (!completion) {
        woken = true;
        return;
      }
      c = std::move(completion);
      completion.reset();
    }
    c->complete({});
  }
  // Returns false when a wake-up came first: the caller then settles the wait itself.
  bool wait(Completion<void> c) {
    std::lock_guard lock(mutex);
    if (woken) {
      woken = false;
      return false;
    }
    completion = std::move(c);
    return true;
  }
  bool pending() {
    std::lock_guard lock(mutex);
    return completion.has_value();
  }
  // The stream is over: a pending wait resolves, so that no promise stays pending.
  void release() {
    std::optional<Completion<void>> c;
    {
      std::lock_guard lock(mutex);
      c = std::move(completion);
      completion.reset();
    }
    if (c) c->complete({});
  }
};

// Live queries per environment, cancelled at its clean-up.
struct LiveQueries {
  std::mutex mutex;
  std::unordered_map<napi_env, std::vector<std::weak_ptr<query::Query>>> by_env;
};
LiveQueries& live_queries() {
  static auto* live = new LiveQueries();  // never destroyed: used from clean-up hooks
  return *live;
}

void environment_cleanup(void* arg) {
  auto env = static_cast<napi_env>(arg);
  std::vector<std::weak_ptr<query::Query>> queries;
  {
    LiveQueries& live = live_queries();
    std::lock_guard lock(live.mutex);
    auto it = live.by_env.find(env);
    if (it == live.by_env.end()) return;
    queries = std::move(it->second);
    live.by_env.erase(it);
  }
  std::vector<std::shared_ptr<query::Query>> open;
  for (auto& weak : queries) {
    if (auto q = weak.lock()) {
      q->abandon();
      open.push_back(std::move(q));
    }
  }
  // Cancelled calls end within milliseconds; the bound only guards against a stuck transport.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  for (auto& q : open) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    q->wait_finished(std::max(left, std::chrono::milliseconds(0)));
  }
}

Status track(napi_env env, const std::shared_ptr<query::Query>& query) {
  LiveQueries& live = live_queries();
  std::lock_guard lock(live.mutex);
  auto [it, inserted] = live.by_env.try_emplace(env);
  if (inserted) {
    napi_status status = napi_add_env_cleanup_hook(env, environment_cleanup, env);
    if (status != napi_ok) {
      live.by_env.erase(it);
      return napi_failure(status, "Failed to register the query clean-up hook");
    }
  }
  auto& list = it->second;
  // Forget queries that are gone, so that the list stays as long as the open queries.
  std::erase_if(list, [](const std::weak_ptr<query::Query>& w) { return w.expired(); });
  list.push_back(query);
  return {};
}

struct QueryHandle {
  napi_env env;
  std::shared_ptr<query::Query> query;
  SerializerKind kind;
  napi_ref helpers = nullptr;
  std::unique_ptr<serializer::JsChunkWriter> writer;
  std::shared_ptr<Waiter> waiter;  // made at the first wait
  bool ended = false;
  bool released = false;  // end() has run once
  int64_t reported = 0;   // native memory of the query reported to V8

  // Tells V8 what the query holds natively, so that dropped streams hurry the collector.
  void report(size_t held) {
    const auto now = static_cast<int64_t>(held);
    if (now == reported) return;
    int64_t total = 0;
    if (napi_adjust_external_memory(env, now - reported, &total) == napi_ok) reported = now;
  }

  ~QueryHandle() {
    end();
    writer.reset();
    if (helpers) napi_delete_reference(env, helpers);
  }

  // The stream is over (finished, failed or abandoned): no wake-ups from now on, and a pending
  // wait is settled so that no promise stays pending.
  void end() {
    if (query) {
      query->set_waker(nullptr);
      if (!ended) query->abandon();
    }
    ended = true;
    report(0);
    if (!released) {
      released = true;
      // The blocks this stream passed through the heap are free now (or soon, for an
      // abandoned call): hand the free memory back.
      query::release_after_query();
    }
    if (waiter) waiter->release();
  }
};

void finalize_handle(napi_env, void* data, void*) { delete static_cast<QueryHandle*>(data); }

Result<QueryHandle*> unwrap_handle(napi_env env, napi_callback_info info) {
  napi_value self = nullptr;
  size_t argc = 0;
  napi_status status = napi_get_cb_info(env, info, &argc, nullptr, &self, nullptr);
  if (status != napi_ok) return napi_failure(status, "Failed to read the call");
  bool tagged = false;
  if (self) napi_check_object_type_tag(env, self, &kQueryHandleTag, &tagged);
  void* raw = nullptr;
  if (!tagged || napi_unwrap(env, self, &raw) != napi_ok || raw == nullptr)
    return invalid_arg("the receiver is not a query stream handle");
  return static_cast<QueryHandle*>(raw);
}

// Batches whose last rows were just handed over are freed on a runtime worker, not here: a
// batch is many blocks (its message, decoded arrays, prepared columns), most of them allocated
// on other threads, and freeing them cost the JavaScript thread tens of microseconds a batch.
struct FreeElsewhere {
  std::vector<query::ChunkRun>& runs;
  ~FreeElsewhere() {
    std::vector<std::shared_ptr<serializer::Chunks>> done;
    for (auto& run : runs)
      if (run.chunks && run.chunks.use_count() == 1) done.push_back(std::move(run.chunks));
    if (!done.empty()) runtime::spawn([done = std::move(done)]() mutable { done.clear(); });
  }
};

Result<napi_value> next_chunks(napi_env env, QueryHandle* h) {
  napi_value result;
  if (h->ended) {
    napi_get_null(env, &result);
    return result;
  }
  if (h->waiter && h->waiter->pending()) return invalid_arg("next() called while a wait is pending");
  struct Report {
    QueryHandle* h;
    ~Report() {
      if (!h->ended) h->report(h->query->held_bytes());
    }
  } report{h};
  std::vector<query::ChunkRun> runs;
  FreeElsewhere free_elsewhere{runs};
  std::optional<ModuleError> failure;
  switch (h->query->take(runs, failure)) {
    case query::Query::Poll::Chunks: {
      if (!h->writer) {
        napi_value helpers = nullptr;
        if (h->helpers) napi_get_reference_value(env, h->helpers, &helpers);
        if (helpers == nullptr) napi_get_undefined(env, &helpers);
        auto writer = serializer::make_chunk_writer(env, h->kind, helpers);
        if (!writer.ok()) {
          h->end();
          return std::move(writer).error();
        }
        h->writer = std::move(writer).value();
      }
      if (runs.size() == 1) {
        auto described = h->writer->describe(env, *runs[0].chunks, runs[0].begin, runs[0].end);
        if (!described.ok()) {
          h->end();
          return take_exception_or(env, std::move(described).error());
        }
        if (*described) return *described;
      }
      size_t total = 0;
      for (const auto& run : runs) total += run.end - run.begin;
      napi_status status = napi_create_array_with_length(env, total, &result);
      if (status != napi_ok) {
        h->end();
        return napi_failure(status, "Failed to create the chunk array");
      }
      uint32_t index = 0;
      for (auto& run : runs) {
        Status appended = h->writer->append(env, *run.chunks, run.begin, run.end, result, &index);
        if (!appended.ok()) {
          h->end();
          return take_exception_or(env, std::move(appended).error());
        }
      }
      return result;
    }
    case query::Query::Poll::Empty: {
      if (!h->waiter) {
        h->waiter = std::make_shared<Waiter>();
        std::weak_ptr<Waiter> weak = h->waiter;
        h->query->set_waker([weak]() {
          if (auto w = weak.lock()) w->wake();
        });
        // A wake-up may have been missed while there was no waker: look again.
        return next_chunks(env, h);
      }
      // While JavaScript waits for results, the pending promise keeps the process alive.
      ZX_ASSIGN(PromiseOf<void> wait, make_promise<void>(env, nullptr));
      if (!h->waiter->wait(wait.completion)) wait.completion.complete({});
      return wait.promise;
    }
    case query::Query::Poll::Finished:
      h->ended = true;
      h->end();
      h->writer.reset();  // and what it kept for the next batch
      napi_get_null(env, &result);
      return result;
    case query::Query::Poll::Failed:
      h->ended = true;
      h->end();
      h->writer.reset();
      return std::move(*failure);
  }
  return generic_failure("unreachable");
}

napi_value next_callback(napi_env env, napi_callback_info info) {
  return run_callback(env, [&]() -> Result<napi_value> {
    ZX_ASSIGN(QueryHandle * h, unwrap_handle(env, info));
    return next_chunks(env, h);
  });
}

napi_value cancel_callback(napi_env env, napi_callback_info info) {
  return run_callback(env, [&]() -> Result<napi_value> {
    ZX_ASSIGN(QueryHandle * h, unwrap_handle(env, info));
    h->end();
    napi_value undefined;
    napi_get_undefined(env, &undefined);
    return undefined;
  });
}

Status set_method(napi_env env, napi_value object, const char* name, napi_callback cb) {
  napi_value fn;
  napi_status status = napi_create_function(env, name, NAPI_AUTO_LENGTH, cb, nullptr, &fn);
  if (status == napi_ok) status = napi_set_named_property(env, object, name, fn);
  if (status != napi_ok) return napi_failure(status, "Failed to create the query stream handle");
  return {};
}

}  // namespace

Result<napi_value> start_query(napi_env env, const FlightClient& flight, SerializerKind kind,
                               const QueryPayload& payload, std::optional<double> timeout_ms, napi_value helpers) {
  flight::DoGetRequest request;
  request.channel = flight.channel;
  request.metadata = flight.metadata;
  request.ticket = build_ticket(payload);
  if (timeout_ms) {
    // lib/query-stream.js has checked the value. A deadline beyond kMaxTimeoutMs (about 23
    // days) is put there: it cannot overflow the clock, and the "grpc-timeout" header it
    // becomes stays within what servers that read it as a signed 32-bit count of
    // milliseconds (gRPC for Node among them) take; a longer one could end at once there.
    constexpr double kMaxTimeoutMs = 2e9;
    const double ms = *timeout_ms;
    if (!(ms >= 0) || ms == INFINITY) {
      return invalid_arg("`timeout` must be a finite, non-negative number of milliseconds");
    }
    const double bounded = ms < kMaxTimeoutMs ? ms : kMaxTimeoutMs;
    request.deadline = std::chrono::system_clock::now() +
                       std::chrono::microseconds(static_cast<int64_t>(bounded * 1000.0));
  }

  ZX_ASSIGN(std::shared_ptr<query::Query> started,
            query::Query::start(std::move(request), serializer::make_serializer(kind)));

  auto handle = std::make_unique<QueryHandle>();
  handle->env = env;
  handle->query = started;
  handle->kind = kind;
  napi_value object;
  napi_status status = napi_create_object(env, &object);
  if (status != napi_ok) {
    started->abandon();
    return napi_failure(status, "Failed to create the query stream handle");
  }
  Status made = set_method(env, object, "next", next_callback);
  if (made.ok()) made = set_method(env, object, "cancel", cancel_callback);
  if (!made.ok()) {
    started->abandon();
    return std::move(made).error();
  }
  if (helpers != nullptr) {
    napi_valuetype type;
    if (napi_typeof(env, helpers, &type) == napi_ok && type == napi_object)
      napi_create_reference(env, helpers, 1, &handle->helpers);
  }
  status = napi_type_tag_object(env, object, &kQueryHandleTag);
  if (status == napi_ok) status = napi_wrap(env, object, handle.get(), finalize_handle, nullptr, nullptr);
  if (status != napi_ok) {
    return napi_failure(status, "Failed to create the query stream handle");  // ~QueryHandle abandons
  }
  QueryHandle* wrapped = handle.release();
  wrapped->report(started->held_bytes());
  ZX_TRY(track(env, started));
  return object;
}

}  // namespace zx::js
