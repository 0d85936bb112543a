// The ZephyxDbClient class: its constructor connects the Flight channel (waiting in place on
// the JavaScript thread) and builds the HTTP client; `write` posts line protocol in the
// background and returns a promise.
#include "client/channel.h"
#include "client/http_client.h"
#include "napi/class.h"
#include "napi/promise.h"
#include "runtime.h"
#include "write/mod.h"

namespace zx::js {

namespace {

struct ZephyxDbClient : NativeObject {
  std::string host;
  std::shared_ptr<HttpClient> http;
  std::unique_ptr<FlightClient> flight;
  SerializerKind serializer = SerializerKind::Unsafe;

  static Result<std::unique_ptr<ZephyxDbClient>> create(std::string host, std::optional<std::string> token,
                                                        std::optional<SerializerKind> serializer,
                                                        std::optional<FlightOptions> flight_options) {
    // Everything that can be checked without the network is checked first, so that a bad
    // token never costs a connection attempt.
    ZX_ASSIGN(std::shared_ptr<HttpClient> http, HttpClient::create(token.value_or(std::string())));
    if (token) ZX_TRY(validate_metadata("authorization", "Bearer " + *token));

    ZX_ASSIGN(std::shared_ptr<grpc::Channel> channel,
              runtime::wait_in_place<std::shared_ptr<grpc::Channel>>(
                  [&]() { return connect_flight_channel(host, flight_options); }));

    auto client = std::make_unique<ZephyxDbClient>();
    client->flight = std::make_unique<FlightClient>(std::move(channel));
    if (token) ZX_TRY(client->flight->add_metadata("authorization", "Bearer " + *token));
    client->host = std::move(host);
    client->http = std::move(http);
    client->serializer = serializer.value_or(SerializerKind::Unsafe);
    return client;
  }
};

}  // namespace

template <>
struct NativeName<ZephyxDbClient> {
  static constexpr const char* value = "ZephyxDBClient";
};

namespace {

Result<napi_value> start_write(napi_env env, napi_callback_info info, napi_ref* this_ref) {
  ZX_ASSIGN(CallInfo call, read_call(env, info, 4));
  if (call.this_arg == nullptr) return invalid_arg("referenced ptr is null");
  // The reference keeps the client (and so its HTTP client) alive until the promise settles.
  napi_status status = napi_create_reference(env, call.this_arg, 1, this_ref);
  if (status != napi_ok) return napi_failure(status, "failed to create napi ref");
  ZX_ASSIGN(ZephyxDbClient * self, unwrap_this<ZephyxDbClient>(env, call.this_arg));
  ZX_ASSIGN(auto args, (convert_args<JoinedLines, std::string, std::optional<WriteOptions>,
                                     std::optional<std::string>>(env, call.args, std::make_index_sequence<4>{})));

  napi_ref ref = *this_ref;
  *this_ref = nullptr;  // owned by the promise from here on
  ZX_ASSIGN(SpawnedPromise spawned, create_promise(env, ref, [](napi_env e) { return To<Undefined>::convert(e, {}); }));

  auto task = [http = self->http, host = self->host, args = std::move(args),
               completion = spawned.completion]() mutable {
    auto& [lines, database, options, org] = args;
    run_write_body(std::move(http), host, std::move(lines.text), std::move(database), std::move(options),
                   std::move(org), [completion](Status outcome) { completion->complete(std::move(outcome)); });
  };
  if (!runtime::spawn(std::move(task))) spawned.completion->complete(runtime::unavailable_error());
  return spawned.promise;
}

napi_value write_callback(napi_env env, napi_callback_info info) {
  napi_ref this_ref = nullptr;
  napi_value result = run_callback(env, [&]() -> Result<napi_value> {
    auto started = start_write(env, info, &this_ref);
    if (!started.ok() && this_ref != nullptr) {
      // Released before the error is thrown: no promise will ever hold it.
      release_reference(env, this_ref);
      this_ref = nullptr;
    }
    return started;
  });
  return result;
}

ClassRegistration<ZephyxDbClient> client_registration(
    "ZephyxDbClient",
    {
        constructor(&Constructor<&ZephyxDbClient::create>::callback),
        method("write", write_callback),
    });

}  // namespace

}  // namespace zx::js
