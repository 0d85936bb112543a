// The Flight channel: the client's one gRPC connection (HTTP/2, TLS for "https") to the server,
// connected when it is built and reconnected by gRPC on the next call after it was lost.
//
// gRPC objects must not be alive when static destructors run: whoever holds the channel (the
// client state) releases it when its environment is cleaned up. Nothing here keeps a global
// gRPC object.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <grpcpp/channel.h>
#include <grpcpp/support/channel_arguments.h>

#include "options.h"
#include "result.h"

namespace zx {

// The method path of DoGet, the one call made over the channel.
inline constexpr const char* kDoGetMethod = "/arrow.flight.protocol.FlightService/DoGet";
// The largest gRPC message received.
inline constexpr int kMaxReceiveMessage = 4 * 1024 * 1024;
// The HTTP/2 receive window of each Flight stream unless `adaptiveWindow` is asked for: what
// gRPC may hold for a stream that is not being read (flight_channel_arguments).
inline constexpr int kStreamWindowBytes = int{1} << 20;

// HTTP/2 keep-alive in whole seconds: 5 s / 20 s without options, and with options that name
// neither keep-alive field but `connectTimeout` or `adaptiveWindow`; otherwise each field as
// given and 0 when absent.
struct KeepAlive {
  uint32_t interval_s = 5;
  uint32_t timeout_s = 20;
};
KeepAlive keep_alive_settings(const std::optional<FlightOptions>& options);

// The fixed channel settings plus keep-alive:
//  - interval > 0: a PING after that much quiet, also while no call is open (permit without
//    calls, no limit on pings without data); interval 0: no keep-alive pings at all (gRPC
//    would clamp 0 to 1 ms, a flood of PINGs that servers answer with GOAWAY);
//  - timeout > 0: the wait for a PING's acknowledgement; timeout 0 leaves gRPC's own wait,
//    since a zero wait would close the connection at every PING;
//  - a receive window of kStreamWindowBytes per stream without bandwidth-delay probing, or with
//    `adaptive_window` gRPC's own windows, sized by probing;
//  - no proxy, 4 MiB receive limit, a subchannel pool of this channel's own (channels of
//    different clients never share a connection).
grpc::ChannelArguments flight_channel_arguments(const KeepAlive& keep_alive, bool adaptive_window = false);

// The parts of a host text that the channel uses.
struct FlightAddress {
  bool tls = false;    // scheme "https"
  std::string target;  // gRPC target, "dns:///host:port"
  std::string host;    // the host part (TLS server name)
};
// Fails (GenericFailure, "error connecting to <host>: ...") on a text that is not a URI with
// a scheme and a host.
Result<FlightAddress> parse_flight_address(const std::string& host);

// The wait for a connection when `connectTimeout` is not given (gRPC's own first-attempt limit).
inline constexpr uint32_t kDefaultConnectTimeoutMs = 20000;
// How often a waiting connect looks at its `stop` function.
inline constexpr std::chrono::milliseconds kConnectSlice{50};

// Builds the channel and connects it now: resolves, opens TCP, runs TLS (only the embedded
// Mozilla roots, ALPN h2) for "https", and establishes HTTP/2. Returns once the channel is
// READY; fails with GenericFailure "error connecting to <host>: <why>" as soon as gRPC reports
// the first connection attempt failed (refused, unresolvable, untrusted certificate), when
// `connectTimeout` (kDefaultConnectTimeoutMs) has passed without a connection, or when
// `stop` (looked at every kConnectSlice) returns true. Blocks the calling thread.
// `tls` gives the roots and client certificate (see client/tls.h); without it only the
// embedded roots are trusted. `pem_roots`, for tests only, replaces the roots.
struct TlsSettings;
Result<std::shared_ptr<grpc::Channel>> connect_flight_channel(const std::string& host,
                                                              const std::optional<FlightOptions>& options,
                                                              const char* pem_roots = nullptr,
                                                              const TlsSettings* tls = nullptr,
                                                              const std::function<bool()>& stop = {});

// Process-wide gRPC set-up, done once before gRPC initialises itself, when the first client is
// made (connect_flight_channel calls it too); loading the module changes nothing:
//  - gRPC's own log lines (handshake failures, say) are dropped, or written to standard error
//    as "ZEPHYXDB <pid>: <line>" when NODE_DEBUG names "zephyxdb" (as Node's own debug logs);
//  - selects gRPC's native DNS resolver unless GRPC_DNS_RESOLVER is set already. Inside Node
//    the c-ares resolver cannot work: Node exports its own c-ares symbols, which take the place
//    of the library gRPC was built against, and name resolution then never completes. gRPC
//    takes this choice only from the environment, read when it initialises; a value the user
//    set is theirs to keep;
//  - polls idle channels every second (GRPC_CLIENT_CHANNEL_BACKUP_POLL_INTERVAL_MS, unless
//    already set). A channel with no call open is read only by gRPC's backup poller, every
//    5 s by default, so the acknowledgement of an idle keep-alive PING would wait up to 5 s
//    and a keep-alive timeout below that would close healthy connections.
void prepare_grpc();

// gRPC metadata rules: names of lower-case letters, digits, "-", "_" and "."; values of
// printable ASCII (blank to "~"). Both fail with InvalidArg.
Status validate_metadata(std::string_view name, std::string_view value);

// The channel plus the metadata copied into every call.
struct FlightClient {
  std::shared_ptr<grpc::Channel> channel;
  std::vector<std::pair<std::string, std::string>> metadata;

  explicit FlightClient(std::shared_ptr<grpc::Channel> c) : channel(std::move(c)) {}
  // Appends an entry after validate_metadata(); on failure nothing is added.
  Status add_metadata(std::string name, std::string value);
};

}  // namespace zx
