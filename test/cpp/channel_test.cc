/*
 * Checks how a Flight channel is configured and connected, first as pure functions and then
 * against real servers on loopback. The early tests turn options into keep-alive settings and gRPC
 * arguments, parse host addresses and validate metadata, all without a network. The FlightConnect
 * tests start the runtime, connect through it, and expect either a ready channel or an error that
 * begins with "error connecting". Their servers run inside the process, except for one openssl
 * child process that is used for a TLS handshake without ALPN. Servers get their port from the
 * kernel, so the tests need no fixed port numbers.
 */
#include <gtest/gtest.h>

#include <grpc/grpc.h>
#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server.h>
#include <grpcpp/server_builder.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <thread>

#include <map>

#include "client/channel.h"
#include "runtime.h"

namespace zx {
namespace {

// Flattens the arguments into strings so that tests can compare them by key. Integers become
// decimal text and anything that is neither integer nor string becomes "?". If a key occurs twice,
// the later one wins.
std::map<std::string, std::string> args_of(const grpc::ChannelArguments& args) {
  std::map<std::string, std::string> out;
  grpc_channel_args c = args.c_channel_args();
  for (size_t i = 0; i < c.num_args; ++i) {
    const grpc_arg& a = c.args[i];
    out[a.key] = a.type == GRPC_ARG_INTEGER  ? std::to_string(a.value.integer)
                 : a.type == GRPC_ARG_STRING ? std::string(a.value.string)
                                             : "?";
  }
  return out;
}

TEST(FlightChannel, KeepAliveTable) {
  // No options at all and an empty options object differ: the first gives the defaults 5 and 20,
  // the second gives 0 and 0.
  auto absent = keep_alive_settings(std::nullopt);
  EXPECT_EQ(absent.interval_s, 5u);
  EXPECT_EQ(absent.timeout_s, 20u);
  auto empty = keep_alive_settings(FlightOptions{});
  EXPECT_EQ(empty.interval_s, 0u);
  EXPECT_EQ(empty.timeout_s, 0u);
  // A timeout that is left out next to a given interval becomes 0 and not the default 20.
  auto interval_only = keep_alive_settings(FlightOptions{30, std::nullopt});
  EXPECT_EQ(interval_only.interval_s, 30u);
  EXPECT_EQ(interval_only.timeout_s, 0u);
  auto both = keep_alive_settings(FlightOptions{1, 2});
  EXPECT_EQ(both.interval_s, 1u);
  EXPECT_EQ(both.timeout_s, 2u);
  // Options that only bound the connect keep the keep-alive defaults.
  auto connect_only = keep_alive_settings(FlightOptions{std::nullopt, std::nullopt, 500});
  EXPECT_EQ(connect_only.interval_s, 5u);
  EXPECT_EQ(connect_only.timeout_s, 20u);
  // Once an interval is given, the connect bound no longer brings the defaults back: the timeout
  // is 0, as with the interval alone.
  auto connect_and_interval = keep_alive_settings(FlightOptions{7, std::nullopt, 500});
  EXPECT_EQ(connect_and_interval.interval_s, 7u);
  EXPECT_EQ(connect_and_interval.timeout_s, 0u);
  // Setting only the window choice works like setting only the connect bound: the keep-alive
  // defaults stay.
  FlightOptions window_only;
  window_only.adaptive_window = false;
  EXPECT_EQ(keep_alive_settings(window_only).interval_s, 5u);
  EXPECT_EQ(keep_alive_settings(window_only).timeout_s, 20u);
}

TEST(FlightChannel, ArgumentsForKeepAliveAndFixedSettings) {
  // Settings are in seconds and gRPC's arguments in milliseconds, so 5 and 20 become 5000 and
  // 20000. Reading a missing key with [] yields an empty string, so an argument that was not set
  // fails its comparison.
  auto defaults = args_of(flight_channel_arguments({5, 20}));
  EXPECT_EQ(defaults[GRPC_ARG_KEEPALIVE_TIME_MS], "5000");
  EXPECT_EQ(defaults[GRPC_ARG_KEEPALIVE_TIMEOUT_MS], "20000");
  EXPECT_EQ(defaults[GRPC_ARG_KEEPALIVE_PERMIT_WITHOUT_CALLS], "1");
  EXPECT_EQ(defaults[GRPC_ARG_HTTP2_MAX_PINGS_WITHOUT_DATA], "0");
  EXPECT_EQ(defaults[GRPC_ARG_ENABLE_HTTP_PROXY], "0");
  EXPECT_EQ(defaults[GRPC_ARG_MAX_RECEIVE_MESSAGE_LENGTH], "4194304");
  EXPECT_EQ(defaults[GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL], "1");
  // A fixed receive window per stream, unless adaptive windows are asked for.
  EXPECT_EQ(defaults[GRPC_ARG_HTTP2_BDP_PROBE], "0");
  EXPECT_EQ(defaults[GRPC_ARG_HTTP2_STREAM_LOOKAHEAD_BYTES], std::to_string(kStreamWindowBytes));
  // With adaptive windows both arguments are left out altogether, which leaves the choice to gRPC.
  // Absence is checked with count, because [] would insert the key.
  auto adaptive = args_of(flight_channel_arguments({5, 20}, true));
  EXPECT_EQ(adaptive.count(GRPC_ARG_HTTP2_BDP_PROBE), 0u);
  EXPECT_EQ(adaptive.count(GRPC_ARG_HTTP2_STREAM_LOOKAHEAD_BYTES), 0u);

  // Zero: no pings at all, never gRPC's 1 ms clamp.
  auto zero = args_of(flight_channel_arguments({0, 0}));
  // An interval of 0 is sent as INT_MAX milliseconds, and the timeout and the permit for pings
  // without calls are not set.
  EXPECT_EQ(zero[GRPC_ARG_KEEPALIVE_TIME_MS], std::to_string(INT_MAX));
  EXPECT_EQ(zero.count(GRPC_ARG_KEEPALIVE_TIMEOUT_MS), 0u);
  EXPECT_EQ(zero.count(GRPC_ARG_KEEPALIVE_PERMIT_WITHOUT_CALLS), 0u);
  EXPECT_EQ(zero[GRPC_ARG_ENABLE_HTTP_PROXY], "0");

  // UINT32_MAX seconds times 1000 is far beyond an int, so both values must stop at INT_MAX
  // instead of wrapping round.
  auto huge = args_of(flight_channel_arguments({UINT32_MAX, UINT32_MAX}));
  EXPECT_EQ(huge[GRPC_ARG_KEEPALIVE_TIME_MS], std::to_string(INT_MAX));
  EXPECT_EQ(huge[GRPC_ARG_KEEPALIVE_TIMEOUT_MS], std::to_string(INT_MAX));
}

// A scheme is required and decides both TLS and the default port: 80 for http, 443 for https. A
// trailing slash is dropped, and the brackets of an IPv6 host stay in the target.
TEST(FlightChannel, AddressParsing) {
  struct Case {
    std::string host;
    bool ok;
    bool tls;
    std::string target;
  } cases[] = {
      {"http://127.0.0.1:8181", true, false, "dns:///127.0.0.1:8181"},
      {"http://localhost", true, false, "dns:///localhost:80"},
      {"https://db.example.com", true, true, "dns:///db.example.com:443"},
      {"https://db.example.com:8443/", true, true, "dns:///db.example.com:8443"},
      {"http://[::1]:9000", true, false, "dns:///[::1]:9000"},
      {"127.0.0.1:8181", false, false, ""},
      {"localhost", false, false, ""},
      {"", false, false, ""},
      {"http://", false, false, ""},
      {"not a uri", false, false, ""},
  };
  for (const auto& c : cases) {
    auto address = parse_flight_address(c.host);
    // This must be an ASSERT: on a mismatch, the lines below would read a value or an error that
    // is not there.
    ASSERT_EQ(address.ok(), c.ok) << c.host;
    if (c.ok) {
      EXPECT_EQ(address->tls, c.tls) << c.host;
      EXPECT_EQ(address->target, c.target) << c.host;
    } else {
      // rfind with position 0 can match only at the start, so this tests for a prefix.
      EXPECT_EQ(address.error().reason.rfind("error connecting", 0), 0u) << address.error().reason;
    }
  }
}

TEST(FlightChannel, MetadataValidation) {
  // No call is started here, so the client can do without a channel.
  FlightClient client(nullptr);
  EXPECT_TRUE(client.add_metadata("authorization", "Bearer ").ok());
  EXPECT_TRUE(client.add_metadata("authorization", "Bearer abc~!").ok());
  // Each value holds something that is refused: line breaks, a tab, a zero byte, bytes above ASCII
  // or DEL. The zero byte needs the explicit length to get into the string.
  for (const std::string& value : std::vector<std::string>{"Bearer a\r\nb", "Bearer \n", "Bearer \t",
                                                           std::string("a\0", 2), "caf\xc3\xa9", "\x7f"}) {
    auto s = client.add_metadata("authorization", value);
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().status, ErrorStatus::InvalidArg);
  }
  // Keys are checked as well as values: an uppercase letter or an empty key is refused.
  EXPECT_FALSE(client.add_metadata("Authorization", "x").ok());
  EXPECT_FALSE(client.add_metadata("", "x").ok());
  // The two accepted entries share one key, so adding does not replace an earlier value.
  EXPECT_EQ(client.metadata.size(), 2u) << "failures add nothing";
}

// A loopback port that nothing listens on: bound, read, closed.
int unused_port() {
  // The address is zeroed, so bind is asked for port 0 and the kernel picks a free one, which
  // getsockname then reports.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  // The port is stored in network byte order and callers want it in host order.
  return ntohs(addr.sin_port);
}

class FlightConnect : public ::testing::Test {
 protected:
  // The connects below go through the runtime, so it must be up first. A failed ASSERT in SetUp
  // keeps the test body from running.
  void SetUp() override { ASSERT_TRUE(runtime::ensure().ok()); }
  Result<std::shared_ptr<grpc::Channel>> connect(const std::string& host,
                                                 std::optional<FlightOptions> options = std::nullopt) {
    return runtime::wait_in_place<std::shared_ptr<grpc::Channel>>(
        [&] { return connect_flight_channel(host, options); });
  }
};

TEST_F(FlightConnect, ConnectsToAPlainHttp2Server) {
  // No call is ever requested from this service: the server is there only to accept the HTTP/2
  // connection.
  grpc::AsyncGenericService service;
  grpc::ServerBuilder builder;
  // Port 0 lets the kernel choose, and the builder stores the chosen port here when the server
  // starts.
  int port = 0;
  builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
  builder.RegisterAsyncGenericService(&service);
  auto cq = builder.AddCompletionQueue();
  auto server = builder.BuildAndStart();
  ASSERT_GT(port, 0);
  // Runs once without options and once with an empty options object, as the two lead to different
  // keep-alive settings.
  for (std::optional<FlightOptions> options :
       {std::optional<FlightOptions>{}, std::optional<FlightOptions>(FlightOptions{})}) {
    auto channel = connect("http://127.0.0.1:" + std::to_string(port), options);
    ASSERT_TRUE(channel.ok()) << channel.error().reason;
    // The argument false means that asking does not itself start a connection, so READY shows that
    // connect had already made one.
    EXPECT_EQ((*channel)->GetState(false), GRPC_CHANNEL_READY);
  }
  // The server goes first, then its queue. The queue must be drained until Next returns false
  // before it may be destroyed.
  server->Shutdown();
  cq->Shutdown();
  void* tag;
  bool ok;
  while (cq->Next(&tag, &ok)) {
  }
}

TEST_F(FlightConnect, RefusedUnresolvableAndPlainTextTlsFailPromptly) {
  // A port that nothing listens on: bind, learn the port, stop.
  int port = unused_port();
  // In turn: a refused connection, a name under .invalid that cannot resolve, https to the same
  // closed port, and an address without a scheme. The https case is refused before any handshake
  // begins.
  for (const std::string host :
       {"http://127.0.0.1:" + std::to_string(port), std::string("http://nonexistent.invalid:1234"),
        "https://127.0.0.1:" + std::to_string(port), std::string("127.0.0.1:1")}) {
    SCOPED_TRACE(host);
    auto channel = connect(host);
    ASSERT_FALSE(channel.ok());
    EXPECT_EQ(channel.error().status, ErrorStatus::GenericFailure);
    EXPECT_EQ(channel.error().reason.rfind("error connecting", 0), 0u) << channel.error().reason;
  }
}

}  // namespace
}  // namespace zx

namespace zx {
namespace {

// A file that cannot be opened gives an empty string, the same result as for an empty file.
std::string read_file(const std::string& path) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  std::string out;
  if (!f) return out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  std::fclose(f);
  return out;
}

// A certificate for "localhost" and 127.0.0.1, made with the openssl command.
struct TestCertificate {
  std::string dir, key, cert;
  TestCertificate() {
    // mkdtemp writes the final name into its argument, so this must be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/zx-cert-XXXXXX";
    dir = ::mkdtemp(tmpl);
    std::string cmd =
        "openssl req -x509 -newkey rsa:2048 -nodes -keyout " + dir + "/key.pem -out " + dir +
        "/cert.pem -days 2 -subj /CN=localhost -addext subjectAltName=DNS:localhost,IP:127.0.0.1 2>/dev/null";
    // If openssl fails, key and cert stay empty, and the test checks for that before it uses them.
    if (std::system(cmd.c_str()) == 0) {
      key = read_file(dir + "/key.pem");
      cert = read_file(dir + "/cert.pem");
    }
  }
  // The files go away with the object, so it must outlive any server process that reads them.
  ~TestCertificate() { std::system(("rm -rf " + dir).c_str()); }
};

// A server with no services: every call ends UNIMPLEMENTED, which shows it was reached.
struct Unimplemented : grpc::CallbackGenericService {
  // One reactor is made per call. It finishes the call in its constructor and deletes itself in
  // OnDone, the last callback gRPC makes on it, so nothing else may keep or delete the pointer.
  grpc::ServerGenericBidiReactor* CreateReactor(grpc::GenericCallbackServerContext*) override {
    struct Reactor : grpc::ServerGenericBidiReactor {
      Reactor() { Finish(grpc::Status(grpc::StatusCode::UNIMPLEMENTED, "")); }
      void OnDone() override { delete this; }
    };
    return new Reactor;
  }
};

struct BareServer {
  // Declared before server so that it is destroyed after it: the running server still refers to
  // the service.
  Unimplemented service;  // one per server
  std::unique_ptr<grpc::Server> server;
  explicit BareServer(int* port) {
    grpc::ServerBuilder builder;
    // The port goes in and comes out: 0 asks for any free port, another number asks for exactly
    // that one, and the bound port is written back.
    builder.AddListeningPort("127.0.0.1:" + std::to_string(*port), grpc::InsecureServerCredentials(), port);
    builder.RegisterCallbackGenericService(&service);
    server = builder.BuildAndStart();
  }
  ~BareServer() {
    // BuildAndStart returns null when the server cannot start, for example when the port is taken.
    if (server) server->Shutdown();
  }
};

grpc::Status unary_call(const std::shared_ptr<grpc::Channel>& channel) {
  grpc::GenericStub stub(channel);
  grpc::ClientContext context;
  // The deadline limits the wait on the queue below, so a server that never answers fails the test
  // instead of hanging it.
  context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(20));
  grpc::CompletionQueue cq;
  grpc::ByteBuffer request, response;
  grpc::Status status;
  auto call = stub.PrepareUnaryCall(&context, kDoGetMethod, request, &cq);
  call->StartCall();
  // The tag is not looked at, as this is the only operation on the queue.
  call->Finish(&response, &status, reinterpret_cast<void*>(1));
  void* tag;
  bool ok;
  // Finish gives the single completion of this call, so status is filled once this one Next
  // returns.
  cq.Next(&tag, &ok);
  cq.Shutdown();
  while (cq.Next(&tag, &ok)) {
  }
  return status;
}

TEST_F(FlightConnect, ReconnectsOnTheNextCallAfterTheConnectionWasLost) {
  int port = 0;
  auto first = std::make_unique<BareServer>(&port);
  ASSERT_GT(port, 0);
  auto channel = connect("http://127.0.0.1:" + std::to_string(port));
  ASSERT_TRUE(channel.ok()) << channel.error().reason;
  EXPECT_EQ(unary_call(*channel).error_code(), grpc::StatusCode::UNIMPLEMENTED);
  // Destroying the server shuts it down and closes the connection that the channel holds.
  first.reset();
  // The channel notices the loss and goes idle; it does not reconnect by itself.
  grpc_connectivity_state state;
  // Each wait lasts at most a second and then the state is read again. The loop ends on the first
  // state that is not READY.
  while ((state = (*channel)->GetState(false)) == GRPC_CHANNEL_READY)
    (*channel)->WaitForStateChange(state, std::chrono::system_clock::now() + std::chrono::seconds(1));
  // A copy is passed because the builder overwrites its argument. Had the bind failed, the two
  // numbers would differ and the assertion below would stop the test.
  int same_port = port;
  BareServer second(&same_port);
  ASSERT_EQ(same_port, port);
  EXPECT_EQ(unary_call(*channel).error_code(), grpc::StatusCode::UNIMPLEMENTED) << "the next call reconnects";
}

// Runs in two stages: a gRPC server that offers h2, where only the root certificates differ
// between attempts, then an openssl server with the same certificate that selects no protocol.
TEST_F(FlightConnect, TlsWithTrustedRootsConnectsAndRequiresH2) {
  TestCertificate certificate;
  ASSERT_FALSE(certificate.cert.empty()) << "openssl failed";

  // A gRPC server offers h2 by ALPN: trusted roots connect, the built-in roots do not.
  grpc::SslServerCredentialsOptions ssl;
  ssl.pem_key_cert_pairs.push_back({certificate.key, certificate.cert});
  grpc::AsyncGenericService service;
  grpc::ServerBuilder builder;
  int port = 0;
  builder.AddListeningPort("127.0.0.1:0", grpc::SslServerCredentials(ssl), &port);
  builder.RegisterAsyncGenericService(&service);
  auto cq = builder.AddCompletionQueue();
  auto server = builder.BuildAndStart();
  ASSERT_GT(port, 0);
  // The certificate names both the address and the host name, so both must pass the name check.
  for (const std::string name : {"127.0.0.1", "localhost"}) {
    std::string host = "https://" + name + ":" + std::to_string(port);
    // The certificate is self-signed, so it serves as its own root here. The attempt below leaves
    // it out and must fail.
    auto trusted = runtime::wait_in_place<std::shared_ptr<grpc::Channel>>(
        [&] { return connect_flight_channel(host, std::nullopt, certificate.cert.c_str()); });
    ASSERT_TRUE(trusted.ok()) << trusted.error().reason;
    auto builtin = connect(host);
    ASSERT_FALSE(builtin.ok());
    EXPECT_EQ(builtin.error().reason.rfind("error connecting", 0), 0u);
  }
  server->Shutdown();
  cq->Shutdown();
  void* tag;
  bool ok;
  while (cq->Next(&tag, &ok)) {
  }

  // A TLS server that selects no application protocol: the handshake must not be accepted.
  int plain_port = unused_port();
  std::string accept = "127.0.0.1:" + std::to_string(plain_port);
  // The paths are built before the fork, so the child has nothing to allocate before it calls
  // exec.
  std::string key = certificate.dir + "/key.pem", cert = certificate.dir + "/cert.pem";
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  // The child becomes openssl with its standard streams on /dev/null. If exec fails, _exit leaves
  // at once, without running the exit handlers inherited from the test process.
  if (pid == 0) {
    int devnull = ::open("/dev/null", O_RDWR);
    ::dup2(devnull, 0);
    ::dup2(devnull, 1);
    ::dup2(devnull, 2);
    ::execlp("openssl", "openssl", "s_server", "-quiet", "-accept", accept.c_str(), "-key", key.c_str(), "-cert",
             cert.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  // Wait until it listens.
  for (;;) {
    // Every attempt uses a new socket, which is closed again whether or not it connected.
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(plain_port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool up = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    if (up) break;
    int status;
    // With WNOHANG, 0 means that the child is still running. If it has exited, the test stops here
    // instead of polling forever.
    ASSERT_EQ(::waitpid(pid, &status, WNOHANG), 0) << "openssl s_server did not start";
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  auto no_alpn = runtime::wait_in_place<std::shared_ptr<grpc::Channel>>(
      [&] { return connect_flight_channel("https://" + accept, std::nullopt, certificate.cert.c_str()); });
  ::kill(pid, SIGTERM);
  ::waitpid(pid, nullptr, 0);
  // The child has already been stopped and reaped, so a failed assertion here leaves no process
  // behind.
  ASSERT_FALSE(no_alpn.ok());
  EXPECT_EQ(no_alpn.error().reason.rfind("error connecting", 0), 0u) << no_alpn.error().reason;
  EXPECT_NE(no_alpn.error().reason.find("ALPN"), std::string::npos) << "trusted, so only ALPN can fail it";
}

}  // namespace
}  // namespace zx
