#include "client/channel.h"

#include <curl/curl.h>
#include <grpc/support/log.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/grpcpp.h>
#include <grpcpp/security/credentials.h>

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "client/root_certificates.h"
#include "client/tls.h"
#include "client/url.h"

namespace zx {
namespace {

int seconds_to_ms(uint32_t seconds) {
  uint64_t ms = static_cast<uint64_t>(seconds) * 1000;
  return ms > static_cast<uint64_t>(INT_MAX) ? INT_MAX : static_cast<int>(ms);
}

ModuleError connect_error(const std::string& host, const std::string& why) {
  return generic_failure("error connecting to " + host + ": " + why);
}

// Why the first connection attempt failed, in gRPC's words: a call that does not wait for a
// connection fails at once with the channel's last error.
std::string failure_reason(const std::shared_ptr<grpc::Channel>& channel) {
  grpc::GenericStub stub(channel);
  grpc::ClientContext context;
  context.set_wait_for_ready(false);
  context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(5));
  grpc::CompletionQueue cq;
  grpc::ByteBuffer request, response;
  grpc::Status status;
  auto call = stub.PrepareUnaryCall(&context, kDoGetMethod, request, &cq);
  call->StartCall();
  call->Finish(&response, &status, reinterpret_cast<void*>(1));
  void* tag = nullptr;
  bool ok = false;
  cq.Next(&tag, &ok);
  cq.Shutdown();
  while (cq.Next(&tag, &ok)) {
  }
  if (status.error_code() == grpc::StatusCode::UNAVAILABLE && !status.error_message().empty())
    return status.error_message();
  return "the connection failed";
}

}  // namespace

KeepAlive keep_alive_settings(const std::optional<FlightOptions>& options) {
  if (!options || (!options->keep_alive_interval && !options->keep_alive_timeout &&
                   (options->connect_timeout || options->adaptive_window)))
    return KeepAlive{5, 20};
  return KeepAlive{options->keep_alive_interval.value_or(0), options->keep_alive_timeout.value_or(0)};
}

grpc::ChannelArguments flight_channel_arguments(const KeepAlive& keep_alive, bool adaptive_window) {
  grpc::ChannelArguments args;
  if (keep_alive.interval_s > 0) {
    int interval = seconds_to_ms(keep_alive.interval_s);
    args.SetInt(GRPC_ARG_KEEPALIVE_TIME_MS, interval);
    args.SetInt(GRPC_ARG_KEEPALIVE_PERMIT_WITHOUT_CALLS, 1);
    args.SetInt(GRPC_ARG_HTTP2_MAX_PINGS_WITHOUT_DATA, 0);
    args.SetInt(GRPC_ARG_HTTP2_MIN_SENT_PING_INTERVAL_WITHOUT_DATA_MS, interval);
  } else {
    args.SetInt(GRPC_ARG_KEEPALIVE_TIME_MS, INT_MAX);  // gRPC's value for "never"
  }
  if (keep_alive.timeout_s > 0) args.SetInt(GRPC_ARG_KEEPALIVE_TIMEOUT_MS, seconds_to_ms(keep_alive.timeout_s));
  args.SetInt(GRPC_ARG_ENABLE_HTTP_PROXY, 0);
  args.SetMaxReceiveMessageSize(kMaxReceiveMessage);
  // Identity only: gRPC inflates a compressed message whole before the receive limit applies,
  // so a small compressed message could ask for gigabytes. With no algorithm offered, a response
  // that declares one fails when its headers arrive, before any message is read.
  args.SetInt(GRPC_COMPRESSION_CHANNEL_ENABLED_ALGORITHMS_BITSET, 1);
  args.SetCompressionAlgorithm(GRPC_COMPRESS_NONE);
  // Unless asked for adaptive windows, every stream's HTTP/2 receive window stays at
  // kStreamWindowBytes. With bandwidth-delay probing, gRPC sets the initial window of all
  // streams to twice its estimate (up to 32 MiB; reached on loopback or a fast link), and the
  // server may fill that much for each stream, read or not: bytes gRPC holds beyond the
  // read-ahead budget of query/query_processor.h. A pending read still widens its stream's
  // window to fit the message it waits for (by up to 1 MiB). Without probing, though, gRPC
  // keeps the connection's window at 64 KiB plus those widenings, which bounds a stream to
  // about a megabyte per round trip.
  if (!adaptive_window) {
    args.SetInt(GRPC_ARG_HTTP2_BDP_PROBE, 0);
    args.SetInt(GRPC_ARG_HTTP2_STREAM_LOOKAHEAD_BYTES, kStreamWindowBytes);
  }
  args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  return args;
}

Result<FlightAddress> parse_flight_address(const std::string& host) {
  UrlHandle url;
  if (!url.h) return connect_error(host, "out of memory");
  CURLUcode rc = curl_url_set(url.h, CURLUPART_URL, host.c_str(), CURLU_NON_SUPPORT_SCHEME);
  if (rc != CURLUE_OK) return connect_error(host, std::string("invalid address (") + curl_url_strerror(rc) + ")");
  auto scheme = url_part(url.h, CURLUPART_SCHEME);
  auto name = url_part(url.h, CURLUPART_HOST);
  if (!scheme) return connect_error(host, "the address has no scheme");
  if (!name || name->empty()) return connect_error(host, "the address has no host");
  FlightAddress address;
  address.tls = *scheme == "https";
  address.host = *name;
  auto port = url_part(url.h, CURLUPART_PORT, CURLU_DEFAULT_PORT);
  if (!port) {
    if (*scheme == "http") port = "80";
    else if (address.tls) port = "443";
    else return connect_error(host, "the address has no port and its scheme has no default port");
  }
  address.target = "dns:///" + *name + ":" + *port;
  return address;
}

static bool debug_logging_asked() {
  const char* debug = std::getenv("NODE_DEBUG");
  if (debug == nullptr) return false;
  // NODE_DEBUG is a list of names separated by commas or blanks, matched case-insensitively.
  std::string names(debug);
  for (char& c : names) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  size_t at = 0;
  while ((at = names.find("zephyxdb", at)) != std::string::npos) {
    const bool starts = at == 0 || names[at - 1] == ',' || names[at - 1] == ' ';
    const size_t end = at + 8;
    const bool ends = end == names.size() || names[end] == ',' || names[end] == ' ';
    if (starts && ends) return true;
    at = end;
  }
  return false;
}

static void write_log_line(gpr_log_func_args* args) {
  std::fprintf(stderr, "ZEPHYXDB %ld: %s %s:%d %s\n", static_cast<long>(::getpid()),
               gpr_log_severity_string(args->severity), args->file ? args->file : "?", args->line,
               args->message ? args->message : "");
}

void prepare_grpc() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (debug_logging_asked()) {
      gpr_set_log_function(write_log_line);
    } else {
      gpr_set_log_function([](gpr_log_func_args*) {});
    }
    // Not overwritten: a user who chose a resolver keeps it (an empty value counts as unset,
    // as gRPC reads it).
    const char* resolver = std::getenv("GRPC_DNS_RESOLVER");
    if (resolver == nullptr || *resolver == '\0') ::setenv("GRPC_DNS_RESOLVER", "native", 1);
    ::setenv("GRPC_CLIENT_CHANNEL_BACKUP_POLL_INTERVAL_MS", "1000", 0);
  });
}

Result<std::shared_ptr<grpc::Channel>> connect_flight_channel(const std::string& host,
                                                              const std::optional<FlightOptions>& options,
                                                              const char* pem_roots, const TlsSettings* tls,
                                                              const std::function<bool()>& stop) {
  prepare_grpc();
  ZX_ASSIGN(FlightAddress address, parse_flight_address(host));
  grpc::ChannelArguments args = flight_channel_arguments(keep_alive_settings(options),
                                                         options && options->adaptive_window.value_or(false));
  const uint32_t timeout_ms = options && options->connect_timeout ? *options->connect_timeout
                                                                  : kDefaultConnectTimeoutMs;
  // gRPC gives a connection attempt at least this long (20 s by default) before it fails it.
  if (timeout_ms > kDefaultConnectTimeoutMs)
    args.SetInt(GRPC_ARG_MIN_RECONNECT_BACKOFF_MS, static_cast<int>(timeout_ms));
  const auto deadline = std::chrono::system_clock::now() + std::chrono::milliseconds(timeout_ms);

  std::shared_ptr<grpc::ChannelCredentials> credentials;
  if (address.tls) {
    grpc::SslCredentialsOptions ssl;
    ssl.pem_root_certs = pem_roots ? pem_roots : tls ? tls->roots : kRootCertificatesPem;
    if (tls && !tls->cert.empty()) {
      ssl.pem_cert_chain = tls->cert;
      ssl.pem_private_key = tls->key;
    }
    credentials = grpc::SslCredentials(ssl);
  } else {
    credentials = grpc::InsecureChannelCredentials();
  }
  if (!credentials) return connect_error(host, "TLS could not be set up");
  std::shared_ptr<grpc::Channel> channel = grpc::CreateCustomChannel(address.target, credentials, args);
  if (!channel) return connect_error(host, "the channel could not be created");

  // WaitForConnected would wait forever on a refused connection (gRPC keeps retrying in
  // TRANSIENT_FAILURE): watch the state and stop at the first failure, at the deadline, or
  // when the caller stops waiting.
  grpc_connectivity_state state = channel->GetState(true);
  while (state != GRPC_CHANNEL_READY) {
    if (state == GRPC_CHANNEL_TRANSIENT_FAILURE) return connect_error(host, failure_reason(channel));
    if (state == GRPC_CHANNEL_SHUTDOWN) return connect_error(host, "the channel was shut down");
    if (stop && stop()) return connect_error(host, "the connection attempt was abandoned");
    const auto now = std::chrono::system_clock::now();
    if (now >= deadline) {
      return connect_error(host, "no connection within " + std::to_string(timeout_ms) + " ms (connectTimeout)");
    }
    channel->WaitForStateChange(state, std::min(deadline, now + kConnectSlice));
    state = channel->GetState(true);
  }
  return channel;
}

Status validate_metadata(std::string_view name, std::string_view value) {
  if (name.empty()) return invalid_arg("Invalid metadata name: the name is empty");
  for (unsigned char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.';
    if (!ok)
      return invalid_arg("Invalid metadata name \"" + std::string(name) +
                         "\": only lower-case letters, digits, \"-\", \"_\" and \".\" are allowed");
  }
  for (unsigned char c : value) {
    if (c < 0x20 || c > 0x7e)
      return invalid_arg("Invalid value for metadata \"" + std::string(name) +
                         "\": only printable ASCII characters are allowed");
  }
  return {};
}

Status FlightClient::add_metadata(std::string name, std::string value) {
  ZX_TRY(validate_metadata(name, value));
  metadata.emplace_back(std::move(name), std::move(value));
  return {};
}

}  // namespace zx
