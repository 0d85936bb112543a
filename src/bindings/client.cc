// The ZephyxDbClient class: its constructor connects the Flight channel (waiting in place on
// the JavaScript thread) and builds the HTTP client; `write` posts line protocol in the
// background and returns a promise.
#include "bindings/result_stream.h"
#include "client/channel.h"
#include "client/host.h"
#include "client/http_client.h"
#include "client/tls.h"
#include "napi/async_member.h"
#include "napi/write_body.h"
#include "runtime.h"
#include "safe_integer.h"
#include "write/write_request.h"

namespace zx::js {

namespace {

// The writes of this thread's environment (each environment runs on a thread of its own),
// cancelled together when the environment is cleaned up: a terminated worker must leave no
// request waiting and no socket open behind it.
thread_local std::shared_ptr<RequestGroup> t_environment_writes;

void cancel_environment_writes(void* data) {
  auto* group = static_cast<std::shared_ptr<RequestGroup>*>(data);
  (*group)->cancel();
  if (t_environment_writes == *group) t_environment_writes.reset();
  delete group;
}

Status register_write_group(napi_env env) {
  auto group = std::make_shared<RequestGroup>();
  auto* hook_data = new std::shared_ptr<RequestGroup>(group);
  if (napi_add_env_cleanup_hook(env, cancel_environment_writes, hook_data) != napi_ok) {
    delete hook_data;
    return generic_failure("Failed to register the environment clean-up hook");
  }
  t_environment_writes = std::move(group);
  return {};
}

struct WriteGroupHook {
  WriteGroupHook() { registration_hooks().push_back(register_write_group); }
} write_group_hook;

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

  static Result<std::unique_ptr<ZephyxDbClient>> create(std::string host, std::optional<std::string> token,
                                                        std::optional<SerializerKind> serializer,
                                                        std::optional<FlightOptions> flight_options) {
    // Everything that can be checked without the network is checked first, so that a bad
    // token never costs a connection attempt.
    ZX_TRY(validate_host(host));
    ZX_ASSIGN(TlsSettings tls, tls_settings(flight_options));
    ZX_ASSIGN(std::shared_ptr<HttpClient> http,
              HttpClient::create(token.value_or(std::string()), {}, t_environment_writes, &tls));
    if (token) ZX_TRY(validate_metadata("authorization", "Bearer " + *token));

    ZX_ASSIGN(std::shared_ptr<grpc::Channel> channel, runtime::wait_in_place<std::shared_ptr<grpc::Channel>>([&]() {
                return connect_flight_channel(host, flight_options, nullptr, &tls);
              }));

    auto client = std::make_unique<ZephyxDbClient>();
    client->flight = std::make_unique<FlightClient>(std::move(channel));
    if (token) ZX_TRY(client->flight->add_metadata("authorization", "Bearer " + *token));
    client->host = std::move(host);
    client->http = std::move(http);
    client->serializer = serializer.value_or(SerializerKind::Unsafe);
    return client;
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
    // Started in place, while the call holds this client: `this` outlives the work.
    return Task<void>::in_place([this, body = std::move(body), database = std::move(database),
                                 options = std::move(options), org = std::move(org),
                                 abort = std::move(abort)](Completion<void> done) mutable {
      run_write_body(
          *http, host, std::move(body), database, options, org,
          [done](Status outcome) { done.complete(std::move(outcome)); }, &parsed_endpoints, std::move(abort));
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

// query(payload, timeoutMs?, helpers): lib/query-stream.js gives the timeout already checked and the
// chunk helpers, and turns the returned handle into a ReadableStream.
napi_value query_callback(napi_env env, napi_callback_info info) {
  return run_callback(env, [&]() -> Result<napi_value> {
    ZX_ASSIGN(CallInfo call, read_call(env, info, 3));
    ZX_ASSIGN(ZephyxDbClient * self, unwrap_this<ZephyxDbClient>(env, call.this_arg));
    ZX_ASSIGN(auto args,
              (convert_args<QueryPayload, std::optional<double>>(env, call.args, std::make_index_sequence<2>{})));
    auto& [payload, timeout] = args;
    return start_query(env, *self->flight, self->serializer, payload, timeout, call.args[2]);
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
    ZX_ASSIGN(napi_ref receiver, hold_receiver(env, this_arg));
    ZX_ASSIGN(PromiseOf<void> made, make_promise<void>(env, receiver));
    start_task(std::move(task), std::move(made.completion));
    return made.promise;
  });
}

ClassRegistration<ZephyxDbClient> client_registration(
    "ZephyxDbClient", {
                          constructor(&Constructor<&ZephyxDbClient::create>::callback),
                          method("write", AsyncMember<&ZephyxDbClient::write>::callback),
                          // Taken off the prototype by lib/write.js, which calls them.
                          method("writeText", AsyncMember<&ZephyxDbClient::write_text>::callback),
                          method("writeLines", write_lines_callback),
                          method("newWriteAbort", new_write_abort_callback),
                          method("abortWrite", abort_write_callback),
                          method("query", query_callback),
                      });

}  // namespace

}  // namespace zx::js
