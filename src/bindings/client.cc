// The ZephyxDbClient class: its constructor connects the Flight channel (waiting in place on
// the JavaScript thread), the static `connect` does the same on a thread of its own and
// resolves with the client; both build the HTTP client. `write` posts line protocol in the
// background and returns a promise; `close` refuses new calls, lets writes in flight settle,
// then releases the channel and the HTTP connections.
#include <atomic>
#include <mutex>

#include "bindings/registrations.h"
#include "bindings/result_stream.h"
#include "client/channel.h"
#include "client/host.h"
#include "client/http_client.h"
#include "client/tls.h"
#include "napi/async_member.h"
#include "napi/env_state.h"
#include "napi/write_body.h"
#include "runtime.h"
#include "safe_integer.h"
#include "write/write_request.h"

namespace zx::js {

namespace {

ModuleError client_closed() { return ModuleError(ErrorStatus::ClientClosed, "client closed"); }

// The writes of one client in flight, and the close() calls waiting for them to settle. A write
// begins on the JavaScript thread and ends on an I/O thread: the count is one atomic each way,
// and the lock is taken only by the end that leaves none running, and by close().
class WritesInFlight {
 public:
  void begin() { running_.fetch_add(1, std::memory_order_relaxed); }
  void end() {
    if (running_.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
    std::vector<Completion<void>> idle;
    {
      std::lock_guard lock(mutex_);
      // A write begun meanwhile ends later, and completes them then.
      if (running_.load(std::memory_order_acquire) == 0) idle.swap(waiting_);
    }
    for (auto& c : idle) c.complete({});
  }
  // Completes `done` once no write is in flight (now, when none is).
  void when_idle(Completion<void> done) {
    {
      std::lock_guard lock(mutex_);
      if (running_.load(std::memory_order_acquire) != 0) {
        waiting_.push_back(std::move(done));
        return;
      }
    }
    done.complete({});
  }

 private:
  std::atomic<size_t> running_{0};
  std::mutex mutex_;  // guards waiting_
  std::vector<Completion<void>> waiting_;
};

// What a client is made of before and after its channel connects: everything that can be
// checked without the network is checked first, so that a bad token never costs a connection
// attempt.
struct ClientParts {
  std::string host;
  std::optional<std::string> token;
  SerializerKind serializer = SerializerKind::Unsafe;
  std::optional<FlightOptions> flight_options;
  TlsSettings tls;  // roots and client certificate, for queries and writes alike
  std::shared_ptr<HttpClient> http;
  std::shared_ptr<grpc::Channel> channel;
};

Result<std::shared_ptr<ClientParts>> prepare_client(napi_env env, std::string host, std::optional<std::string> token,
                                                    std::optional<SerializerKind> serializer,
                                                    std::optional<FlightOptions> flight_options) {
  EnvState* state = env_state(env);
  if (state == nullptr) return generic_failure("The module is not registered in this environment");
  ZX_TRY(validate_host(host));
  ZX_TRY(state->claim_runtime());
  auto parts = std::make_shared<ClientParts>();
  ZX_ASSIGN(parts->tls, tls_settings(flight_options));
  ZX_ASSIGN(parts->http, HttpClient::create(token.value_or(std::string()), {}, state->writes, &parts->tls));
  if (token) ZX_TRY(validate_metadata("authorization", "Bearer " + *token));
  // gRPC's settings are read from the environment when gRPC starts: made here, on the
  // JavaScript thread, before any other thread of ours could start gRPC.
  prepare_grpc();
  parts->host = std::move(host);
  parts->token = std::move(token);
  parts->serializer = serializer.value_or(SerializerKind::Unsafe);
  parts->flight_options = std::move(flight_options);
  return parts;
}

// The abort handle of one write with a signal: an external holding the request group that
// abortWrite() cancels. lib/write.js makes it, passes it to the write and aborts it.
constexpr napi_type_tag kWriteAbortTag = {0x7a6570687978dbabULL, 0x77726974656162ULL};

struct WriteAbort {
  std::shared_ptr<RequestGroup> group;
};

}  // namespace

template <>
struct From<WriteAbort> {
  static Result<WriteAbort> convert(napi_env env, napi_value value) {
    bool tagged = false;
    void* data = nullptr;
    if (napi_check_object_type_tag(env, value, &kWriteAbortTag, &tagged) != napi_ok || !tagged ||
        napi_get_value_external(env, value, &data) != napi_ok || !data) {
      return invalid_arg("Not a write abort handle");
    }
    return WriteAbort{*static_cast<std::shared_ptr<RequestGroup>*>(data)};
  }
};

namespace {

struct ZephyxDbClient : NativeObject {
  std::string host;
  std::shared_ptr<HttpClient> http;
  std::unique_ptr<FlightClient> flight;
  SerializerKind serializer = SerializerKind::Unsafe;
  ParsedEndpoints parsed_endpoints;  // write URLs of `host` that have parsed
  std::shared_ptr<WritesInFlight> writes = std::make_shared<WritesInFlight>();
  bool closed = false;

  // The client from its parts, once the channel has connected.
  static Result<std::unique_ptr<ZephyxDbClient>> assemble(ClientParts& parts) {
    auto client = std::make_unique<ZephyxDbClient>();
    client->flight = std::make_unique<FlightClient>(std::move(parts.channel));
    if (parts.token) ZX_TRY(client->flight->add_metadata("authorization", "Bearer " + *parts.token));
    client->host = std::move(parts.host);
    client->http = std::move(parts.http);
    client->serializer = parts.serializer;
    return client;
  }

  // The constructor's work: connects on this thread, in slices that watch for the environment
  // stopping (a worker being terminated ends its wait within a slice).
  static Result<std::unique_ptr<ZephyxDbClient>> create(napi_env env, std::string host,
                                                        std::optional<std::string> token,
                                                        std::optional<SerializerKind> serializer,
                                                        std::optional<FlightOptions> flight_options) {
    ZX_ASSIGN(std::shared_ptr<ClientParts> parts,
              prepare_client(env, std::move(host), std::move(token), serializer, std::move(flight_options)));
    ZX_ASSIGN(parts->channel, connect_flight_channel(parts->host, parts->flight_options, nullptr, &parts->tls,
                                                     [env] { return env_stopping(env); }));
    return assemble(*parts);
  }

  Status check_open() const {
    if (closed) return client_closed();
    return {};
  }

  // Posts the lines in the background; the promise resolves to undefined once the server has
  // accepted them. The request only needs handing to the HTTP I/O thread, so it starts here.
  Result<Task<void>> write(LinesBody lines, std::string database, std::optional<WriteOptions> options,
                           std::optional<std::string> org) {
    return post(std::move(lines.body), std::move(database), std::move(options), std::move(org));
  }

  // The same with the lines already joined (lib/write.js joins long arrays of strings).
  Result<Task<void>> write_text(TextBody text, std::string database, std::optional<WriteOptions> options,
                                std::optional<std::string> org, std::optional<WriteAbort> abort) {
    return post(std::move(text.body), std::move(database), std::move(options), std::move(org),
                abort ? std::move(abort->group) : nullptr);
  }

  Result<Task<void>> post(HttpBody body, std::string database, std::optional<WriteOptions> options,
                          std::optional<std::string> org, std::shared_ptr<RequestGroup> abort = nullptr) {
    // After close() the promise rejects (rather than the call throwing), like any failed write.
    if (closed) return Task<void>::in_place([](Completion<void> done) { done.complete(client_closed()); });
    // Started in place, while the call holds this client: `this` outlives the work.
    return Task<void>::in_place([this, body = std::move(body), database = std::move(database),
                                 options = std::move(options), org = std::move(org),
                                 abort = std::move(abort)](Completion<void> done) mutable {
      writes->begin();
      run_write_body(
          *http, host, std::move(body), database, options, org,
          [done, writes = writes](Status outcome) {
            done.complete(std::move(outcome));
            writes->end();
          },
          &parsed_endpoints, std::move(abort));
    });
  }
};

}  // namespace

// Unwrap failures name the client's native type "ZephyxDBClient" (upper-case "DB"), not the
// class name `ZephyxDbClient`: callers match that text, so it is kept as it is.
template <>
struct NativeName<ZephyxDbClient> {
  static constexpr const char* value = "ZephyxDBClient";
};

namespace {

using ClientArgs =
    std::tuple<std::string, std::optional<std::string>, std::optional<SerializerKind>, std::optional<FlightOptions>>;

Result<ClientArgs> read_client_args(napi_env env, const CallInfo& call) {
  return convert_args<std::string, std::optional<std::string>, std::optional<SerializerKind>,
                      std::optional<FlightOptions>>(env, call.args, std::make_index_sequence<4>{});
}

napi_value constructor_callback(napi_env env, napi_callback_info info) {
  if (creating_native_instance()) {
    napi_value this_arg = nullptr;
    napi_get_cb_info(env, info, nullptr, nullptr, &this_arg, nullptr);
    return this_arg;
  }
  return run_callback(env, [&]() -> Result<napi_value> {
    ZX_TRY(require_new(env, info));
    ZX_ASSIGN(CallInfo call, read_call(env, info, 4));
    ZX_ASSIGN(ClientArgs args, read_client_args(env, call));
    auto& [host, token, serializer, flight_options] = args;
    ZX_ASSIGN(std::unique_ptr<ZephyxDbClient> client,
              ZephyxDbClient::create(env, std::move(host), std::move(token), serializer, std::move(flight_options)));
    ZX_TRY(attach_native(env, call.this_arg, class_tag<ZephyxDbClient>(), std::move(client)));
    return call.this_arg;
  });
}

// ZephyxDbClient.connect(host, token?, serializer?, flightOptions?): the arguments are read and
// checked here, as the constructor does (lib/client.js turns a throw into a rejection); the
// channel connects on a thread of its own, and the promise resolves with the client on this
// thread. Environment clean-up stops the attempt.
napi_value connect_callback(napi_env env, napi_callback_info info) {
  return run_callback(env, [&]() -> Result<napi_value> {
    ZX_ASSIGN(CallInfo call, read_call(env, info, 4));
    ZX_ASSIGN(ClientArgs args, read_client_args(env, call));
    auto& [host, token, serializer, flight_options] = args;
    ZX_ASSIGN(std::shared_ptr<ClientParts> parts,
              prepare_client(env, std::move(host), std::move(token), serializer, std::move(flight_options)));
    std::shared_ptr<std::atomic<bool>> stop = env_state(env)->connect_flag();
    ZX_ASSIGN(PromiseOf<std::shared_ptr<ClientParts>> made,
              make_promise<std::shared_ptr<ClientParts>>(
                  env, nullptr, [](napi_env env, std::shared_ptr<ClientParts>&& parts) -> Result<napi_value> {
                    ZX_ASSIGN(std::unique_ptr<ZephyxDbClient> client, ZephyxDbClient::assemble(*parts));
                    return new_instance<ZephyxDbClient>(env, std::move(client));
                  }));
    Completion<std::shared_ptr<ClientParts>> done = made.completion;
    bool spawned = runtime::spawn_waiting([parts, stop, done]() {
      auto channel = connect_flight_channel(parts->host, parts->flight_options, nullptr, &parts->tls,
                                            [stop] { return stop->load(); });
      if (!channel.ok()) {
        done.complete(std::move(channel).error());
        return;
      }
      parts->channel = std::move(channel).value();
      done.complete(parts);
    });
    if (!spawned) done.complete(runtime::unavailable_error());
    return made.promise;
  });
}

// close(): no new write or query from now on; the promise resolves once the writes in flight
// have settled, and then, on this thread, the channel and the HTTP client (its connections)
// are released. Open query streams are ended by lib/client.js, which knows them. Idempotent.
napi_value close_callback(napi_env env, napi_callback_info info) {
  return run_callback(env, [&]() -> Result<napi_value> {
    ZX_ASSIGN(CallInfo call, read_call(env, info, 0));
    ZX_ASSIGN(ZephyxDbClient * self, unwrap_this<ZephyxDbClient>(env, call.this_arg));
    self->closed = true;
    ZX_ASSIGN(napi_ref receiver, hold_receiver(env, call.this_arg));
    // The receiver is held until the promise settles, so `self` is alive when this runs.
    ZX_ASSIGN(PromiseOf<void> made, make_promise<void>(env, receiver, [self](napi_env env) -> Result<napi_value> {
                self->flight.reset();
                self->http.reset();
                return To<Undefined>::convert(env, Undefined{});
              }));
    self->writes->when_idle(made.completion);
    return made.promise;
  });
}

// query(payload, timeoutMs?): lib/query-stream.js gives the timeout already checked, and
// turns the returned handle into a ReadableStream once the response has begun.
napi_value query_callback(napi_env env, napi_callback_info info) {
  return run_callback(env, [&]() -> Result<napi_value> {
    ZX_ASSIGN(CallInfo call, read_call(env, info, 2));
    ZX_ASSIGN(ZephyxDbClient * self, unwrap_this<ZephyxDbClient>(env, call.this_arg));
    ZX_ASSIGN(auto args,
              (convert_args<QueryPayload, std::optional<double>>(env, call.args, std::make_index_sequence<2>{})));
    ZX_TRY(self->check_open());
    auto& [payload, timeout] = args;
    return start_query(env, *self->flight, self->serializer, payload, timeout);
  });
}

// newWriteAbort(): a handle for one write, given to writeText or writeLines; abortWrite(handle)
// ends that write (its connection is closed, never reused).
napi_value new_write_abort_callback(napi_env env, napi_callback_info) {
  return run_callback(env, [&]() -> Result<napi_value> {
    auto* group = new std::shared_ptr<RequestGroup>(std::make_shared<RequestGroup>("The write was aborted"));
    napi_value external;
    napi_status status = napi_create_external(
        env, group, [](napi_env, void* data, void*) { delete static_cast<std::shared_ptr<RequestGroup>*>(data); },
        nullptr, &external);
    if (status != napi_ok) {
      delete group;
      return napi_failure(status, "Failed to create an external value");
    }
    status = napi_type_tag_object(env, external, &kWriteAbortTag);
    if (status != napi_ok) return napi_failure(status, "Failed to tag an external value");
    return external;
  });
}

napi_value abort_write_callback(napi_env env, napi_callback_info info) {
  return run_callback(env, [&]() -> Result<napi_value> {
    size_t argc = 1;
    napi_value handle = nullptr;
    napi_status status = napi_get_cb_info(env, info, &argc, &handle, nullptr, nullptr);
    if (status != napi_ok || argc < 1) return invalid_arg("Not a write abort handle");
    ZX_ASSIGN(WriteAbort abort, From<WriteAbort>::convert(env, handle));
    abort.group->cancel();
    napi_value undefined;
    napi_get_undefined(env, &undefined);
    return undefined;
  });
}

// writeLines(database, writeOptions, org, maxBytes, abort, ...lines): `write` for an array of strings
// that lib/write.js has checked, passed as arguments so that all of them arrive in one
// Node-API call instead of one call per element. `maxBytes` bounds the body (three UTF-8
// bytes per UTF-16 unit, plus the line feeds): the body is allocated once at that bound, never
// zero-filled, and trimmed to what was written.
napi_value write_lines_callback(napi_env env, napi_callback_info info) {
  return run_callback(env, [&]() -> Result<napi_value> {
    constexpr size_t kFixed = 5;
    size_t argc = 0;
    napi_value this_arg = nullptr;
    napi_status status = napi_get_cb_info(env, info, &argc, nullptr, &this_arg, nullptr);
    if (status != napi_ok) return napi_failure(status, "Failed to initialize napi function call.");
    std::vector<napi_value> argv(std::max(argc, kFixed));
    status = napi_get_cb_info(env, info, &argc, argv.data(), nullptr, nullptr);
    if (status != napi_ok) return napi_failure(status, "Failed to initialize napi function call.");
    for (size_t i = argc; i < kFixed; ++i) napi_get_undefined(env, &argv[i]);
    ZX_ASSIGN(ZephyxDbClient * self, unwrap_this<ZephyxDbClient>(env, this_arg));
    ZX_ASSIGN(std::string database, From<std::string>::convert(env, argv[0]));
    ZX_ASSIGN(std::optional<WriteOptions> options, From<std::optional<WriteOptions>>::convert(env, argv[1]));
    ZX_ASSIGN(std::optional<std::string> org, From<std::optional<std::string>>::convert(env, argv[2]));
    ZX_ASSIGN(double max_bytes, From<double>::convert(env, argv[3]));
    ZX_ASSIGN(std::optional<WriteAbort> abort, From<std::optional<WriteAbort>>::convert(env, argv[4]));
    if (!(max_bytes >= 0 && max_bytes <= static_cast<double>(kMaxSafeInteger)))
      return invalid_arg("The bound of the lines is not a size");
    size_t lines = argc > kFixed ? argc - kFixed : 0;
    ZX_ASSIGN(HttpBody body, read_strings_joined(env, argv.data() + kFixed, lines, static_cast<size_t>(max_bytes)));
    ZX_ASSIGN(Task<void> task, self->post(std::move(body), std::move(database), std::move(options), std::move(org),
                                          abort ? std::move(abort->group) : nullptr));
    return start_promised(env, std::move(task), nullptr);  // as writeText: the request holds the transport
  });
}

}  // namespace

void register_client_class() {
  register_class<ZephyxDbClient>(
      "ZephyxDbClient", {
                            constructor(constructor_callback),
                            static_method("connect", connect_callback),
                            method("close", close_callback),
                            method("write", AsyncMember<&ZephyxDbClient::write>::callback),
                            // Taken off the prototype by lib/write.js, which calls them.
                            method("writeText", AsyncMember<&ZephyxDbClient::write_text, Receiver::NotHeld>::callback),
                            method("writeLines", write_lines_callback),
                            method("newWriteAbort", new_write_abort_callback),
                            method("abortWrite", abort_write_callback),
                            method("query", query_callback),
                        });
}

}  // namespace zx::js
