// The native side of a query's result stream: `query` starts the DoGet call and returns at
// once a handle (an instance of the registered class QueryHandle) whose methods
// lib/query-stream.js calls:
//   wait()   blocks this thread until the response has begun, in slices that watch for the
//            environment stopping; throws the start's failure (query(), which waits).
//   begun()  a promise that resolves once the response has begun, or rejects with the start's
//            failure (queryAsync(), which does not wait).
//   next()   every chunk ready now as an array, or for rows of one batch an object from which
//            JavaScript builds them { build, columns, range } (JsChunkWriter::describe);
//            null once the results have ended; throws the
//            stream's failure after the chunks before it; or, when nothing is ready yet, a
//            promise that resolves (to undefined) once next() has something to say.
//   cancel() abandons the query: the queue is dropped and the call cancelled.
// A handle that is garbage-collected abandons its query too, and at environment clean-up
// every query still open is cancelled and its call waited for (napi/env_state.h), so no gRPC
// call outlives it.
#include "bindings/result_stream.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <mutex>
#include <optional>
#include <vector>

#include "bindings/chunk_writer.h"
#include "bindings/registrations.h"
#include "client/ticket.h"
#include "napi/class.h"
#include "napi/env_state.h"
#include "napi/errors.h"
#include "napi/promise.h"
#include "query/heap_release.h"
#include "query/query_processor.h"
#include "runtime.h"

namespace zx::js {

namespace {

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

struct QueryHandle : NativeObject {
  napi_env env = nullptr;
  std::shared_ptr<query::Query> query;
  SerializerKind kind = SerializerKind::Unsafe;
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

  ~QueryHandle() override {
    end();
    writer.reset();
  }

  // The response has ended and every chunk is taken: the query, its call and what the writer
  // kept for the next batch go now, not when the collector finds the handle. A service running
  // many small queries would otherwise have thousands of them freed together after a full
  // collection, holding the event loop for as long as that takes.
  void finish() {
    ended = true;
    end();
    writer.reset();
  }

  // The stream is over (finished, failed or abandoned): no wake-ups from now on, and a pending
  // wait is settled so that no promise stays pending. The handle lets go of its query: an
  // abandoned call keeps it until the call has finished (do_get.h), and it is freed then, on
  // the call's thread.
  void end() {
    if (query) {
      query->set_waker(nullptr);
      if (!ended) query->abandon();
      query.reset();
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

// Batches whose last rows were just handed over are freed on a runtime worker, not here: a
// batch is many blocks (its message, decoded arrays, prepared columns), most of them allocated
// on other threads, and freeing them cost the JavaScript thread tens of microseconds a batch.
// Small batches (a small query's) are freed here: waking a worker costs more than that.
// The take that hands over a batch's last rows makes room for the next message, and so
// usually resumes reading: that read is started by the same worker, which spares this thread
// gRPC's work on the call, and the wake-up is one per batch. Otherwise it is started here.
constexpr size_t kFreeHereBytes = query::kDecodeInPlaceBytes;

struct FreeElsewhere {
  std::vector<query::ChunkRun>& runs;
  std::shared_ptr<query::Query> query;  // held: the handle lets its query go when it finishes
  bool read_on = false;                 // the take left the read it resumed to this
  ~FreeElsewhere() {
    std::vector<std::shared_ptr<serializer::Chunks>> done;
    for (auto& run : runs)
      if (run.chunks && run.chunks.use_count() == 1 && run.held_bytes > kFreeHereBytes)
        done.push_back(std::move(run.chunks));
    if (!done.empty()) {
      // The read starts exactly once, as the last copy of `read` goes: when the task has run,
      // or as it is dropped (a runtime that is gone or shutting down drops tasks). A call whose
      // read never started would never finish.
      std::shared_ptr<ReadOn> read = read_on ? std::make_shared<ReadOn>(query) : nullptr;
      runtime::spawn([done = std::move(done), read]() mutable {
        done.clear();
        read.reset();
      });
      return;
    }
    if (read_on) query->read_on();
  }
  struct ReadOn {
    std::shared_ptr<query::Query> query;
    explicit ReadOn(std::shared_ptr<query::Query> q) : query(std::move(q)) {}
    ReadOn(const ReadOn&) = delete;
    ReadOn& operator=(const ReadOn&) = delete;
    ~ReadOn() { query->read_on(); }
  };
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
  FreeElsewhere free_elsewhere{runs, h->query};
  std::optional<ModuleError> failure;
  switch (h->query->take(runs, failure, &free_elsewhere.read_on)) {
    case query::Query::Poll::Chunks: {
      if (!h->writer) {
        napi_value helpers = nullptr;
        EnvState* state = env_state(env);
        if (state && state->chunk_helpers) napi_get_reference_value(env, state->chunk_helpers, &helpers);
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
      h->finish();
      napi_get_null(env, &result);
      return result;
    case query::Query::Poll::Failed: h->finish(); return std::move(*failure);
  }
  return generic_failure("unreachable");
}

}  // namespace

template <>
struct NativeName<QueryHandle> {
  static constexpr const char* value = "QueryHandle";
};

namespace {

Result<napi_value> next_member(napi_env env, QueryHandle* h) { return next_chunks(env, h); }

Result<napi_value> cancel_member(napi_env env, QueryHandle* h) {
  h->end();
  return To<Undefined>::convert(env, Undefined{});
}

// How long wait() sleeps between looks at the environment: a terminated worker ends within
// about this long.
constexpr std::chrono::milliseconds kWaitSlice{50};

Result<napi_value> wait_member(napi_env env, QueryHandle* h) {
  if (!h->query) return generic_failure("Query failed: the query has ended");
  for (;;) {
    std::optional<Status> outcome = h->query->wait_started(kWaitSlice);
    if (outcome) {
      if (!outcome->ok()) {
        h->ended = true;
        h->end();
        return std::move(*outcome).error();
      }
      return To<Undefined>::convert(env, Undefined{});
    }
    if (env_stopping(env)) {
      h->end();
      return generic_failure("Query failed: the environment is shutting down");
    }
  }
}

Result<napi_value> begun_member(napi_env env, napi_value self, QueryHandle* h) {
  if (!h->query) return generic_failure("Query failed: the query has ended");
  ZX_ASSIGN(napi_ref receiver, hold_receiver(env, self));
  ZX_ASSIGN(PromiseOf<void> made, make_promise<void>(env, receiver));
  Completion<void> done = made.completion;
  h->query->on_started([done](Status outcome) { done.complete(std::move(outcome)); });
  return made.promise;
}

template <auto Fn>
napi_value handle_callback(napi_env env, napi_callback_info info) {
  return run_callback(env, [&]() -> Result<napi_value> {
    ZX_ASSIGN(CallInfo call, read_call(env, info, 0));
    ZX_ASSIGN(QueryHandle * h, unwrap_this<QueryHandle>(env, call.this_arg));
    if constexpr (requires { Fn(env, h); }) {
      return Fn(env, h);
    } else {
      return Fn(env, call.this_arg, h);
    }
  });
}

}  // namespace

void register_query_handle_class() {
  register_class<QueryHandle>("QueryHandle", {
                                                 method("next", handle_callback<next_member>),
                                                 method("cancel", handle_callback<cancel_member>),
                                                 method("wait", handle_callback<wait_member>),
                                                 method("begun", handle_callback<begun_member>),
                                             });
}

Result<napi_value> start_query(napi_env env, const FlightClient& flight, SerializerKind kind,
                               const QueryPayload& payload, std::optional<double> timeout_ms) {
  EnvState* state = env_state(env);
  if (state == nullptr) return generic_failure("The module is not registered in this environment");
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

  auto handle = std::make_unique<QueryHandle>();
  query::note_query_started();  // paired with release_after_query() in the handle's end()
  handle->env = env;
  handle->kind = kind;
  handle->query = query::Query::start(std::move(request), serializer::make_serializer(kind));
  std::shared_ptr<query::Query> started = handle->query;
  state->track(started);
  QueryHandle* raw = handle.get();
  // On failure the handle is destroyed, which abandons the call.
  ZX_ASSIGN(napi_value object, new_instance<QueryHandle>(env, std::move(handle)));
  raw->report(started->held_bytes());
  return object;
}

}  // namespace zx::js
