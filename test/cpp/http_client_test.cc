/*
 * Checks the HTTP client in two ways: the header and status functions are called directly, and
 * posts are sent to a server running inside the test process. A post reports its outcome through a
 * callback, so the tests carry the Status back through a promise and block on its future. Where
 * the order of events matters, a gate in the server's handler holds answers back until the test
 * lets them go. The tests that post share the runtime, which the fixture ensures before each of
 * them and the last one shuts down and starts again.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <future>

#include "client/http_client.h"
#include "http_test_server.h"
#include "runtime.h"

namespace zx {
namespace {

using testing_support::Answer;
using testing_support::HttpTestServer;
using testing_support::RecordedRequest;

class HttpClientTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(runtime::ensure().ok()); }
};

// ASSERT_* cannot be used in a function that returns a value, so a failed creation is recorded by
// EXPECT_TRUE and null is returned.
std::shared_ptr<HttpClient> make_client(const std::string& token = "secret") {
  auto client = HttpClient::create(token);
  EXPECT_TRUE(client.ok()) << client.error().reason;
  return client.ok() ? *client : nullptr;
}

// Blocks until the callback has delivered the status. The callback refers to the local promise, so
// this function must not return before it has run, and a second call would throw from set_value.
Status post_and_wait(HttpClient& client, const std::string& url, std::string body = "m f=1",
                     const StringMap& headers = {}) {
  std::promise<Status> settled;
  auto future = settled.get_future();
  client.post(url, std::move(body), headers, [&](Status s) { settled.set_value(std::move(s)); });
  return future.get();
}

const ModuleError::Extra* extra(const ModuleError& e, const std::string& name) {
  if (!e.extras) return nullptr;
  for (const auto& x : *e.extras)
    if (x.name == name) return &x;
  return nullptr;
}

// Holds the server's answers until released, so that a test does not depend on how fast the
// machine is. The server's threads wait here, and the server joins them when it is destroyed:
// a ReleaseAtExit declared after the server opens the gate first, a failed assertion included.
class Gate {
 public:
  // Waits until the gate is open or lets this one waiter through.
  void wait() {
    std::unique_lock lock(m_);
    // The predicate is tested before sleeping, so a release or pass given earlier is not missed.
    // The 30 seconds bound the wait: if nobody opens the gate the handler goes on and answers
    // anyway, so the server's threads can still be joined.
    changed_.wait_for(lock, std::chrono::seconds(30), [&] { return open_ || passes_ > 0; });
    // The pass is taken under the lock, so one pass frees one handler although notify_all wakes
    // them all. An open gate uses up no passes.
    if (!open_ && passes_ > 0) passes_--;
  }
  void let_one_through() {
    std::lock_guard lock(m_);
    passes_++;
    changed_.notify_all();
  }
  void release() {
    std::lock_guard lock(m_);
    open_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex m_;
  std::condition_variable changed_;
  bool open_ = false;
  int passes_ = 0;
};

struct ReleaseAtExit {
  Gate& gate;
  ~ReleaseAtExit() { gate.release(); }
};

TEST(HttpHeaders, NamesAndValuesThatCannotBeSent) {
  for (const char* name : {"x-trace", "Content-Type", "a!#$%&'*+-.^_`|~9"})
    EXPECT_TRUE(validate_header_name(name).ok()) << name;
  for (const char* name : {"", "x trace", "x:y", "x\r\ny", "é", "a(b)", "x\"y"}) {
    auto s = validate_header_name(name);
    ASSERT_FALSE(s.ok()) << name;
    EXPECT_EQ(s.error().status, ErrorStatus::InvalidArg);
  }
  for (const std::string value : {"", "Token abc", "a\tb", "caf\xc3\xa9", " spaced "})
    EXPECT_TRUE(validate_header_value("x", value).ok()) << value;
  // CR or LF would end the header line and let the rest of the value pass as another header. NUL,
  // 0x01, 0x1f and 0x7f are refused too, though tab is accepted above.
  for (const std::string& value :
       std::vector<std::string>{"a\rb", "a\nb", std::string("a\0b", 3), "a\x01", "a\x1f", "a\x7f"}) {
    auto s = validate_header_value("x", value);
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().status, ErrorStatus::InvalidArg);
    EXPECT_EQ(s.error().reason.find(value), std::string::npos) << "the value is not echoed";
  }
}

TEST(HttpHeaders, ExtraHeadersReplaceDefaultsByName) {
  StringMap defaults = {{"authorization", "Token t"}, {"content-type", "text/plain; charset=utf-8"}};
  // The extra content type removes the default of the same name whatever its case, and keeps its
  // own spelling and place. The last two expected lines are libcurl notation: x-empty; sends a
  // header without a value, and Expect: with nothing after it stops libcurl adding its own.
  auto lines = build_header_lines(defaults, {{"Content-Type", "application/json"}, {"x-trace", "1"}, {"x-empty", ""}});
  ASSERT_TRUE(lines.ok());
  EXPECT_EQ(*lines, (std::vector<std::string>{"authorization: Token t", "Content-Type: application/json", "x-trace: 1",
                                              "x-empty;", "Expect:"}));
  auto own_expect = build_header_lines(defaults, {{"AUTHORIZATION", "Bearer b"}, {"Expect", "100-continue"}});
  ASSERT_TRUE(own_expect.ok());
  EXPECT_EQ(*own_expect, (std::vector<std::string>{"content-type: text/plain; charset=utf-8", "AUTHORIZATION: Bearer b",
                                                   "Expect: 100-continue"}));
  EXPECT_FALSE(build_header_lines(defaults, {{"x-ok", "1"}, {"x-bad", "1\r\nx-injected: 1"}}).ok());
}

TEST(HttpStatus, MappingTableAndBodyCap) {
  EXPECT_TRUE(map_http_status(200, "ignored").ok());
  EXPECT_TRUE(map_http_status(204, "").ok());
  // 201 counts as a failure although it is a 2xx status: of the codes tried here, 200 and 204
  // alone succeed.
  const std::pair<long, const char*> failures[] = {{401, "Unauthorized"}, {201, "Unknown"}, {400, "Unknown"},
                                                   {404, "Unknown"},      {500, "Unknown"}, {302, "Unknown"}};
  for (auto [status, reason] : failures) {
    auto s = map_http_status(status, "why");
    ASSERT_FALSE(s.ok()) << status;
    EXPECT_EQ(s.error().status, ErrorStatus::GenericFailure);
    EXPECT_EQ(s.error().reason, reason);
    ASSERT_TRUE(extra(s.error(), "status"));
    EXPECT_EQ(extra(s.error(), "status")->number, status);
    EXPECT_EQ(extra(s.error(), "body")->text, "why");
  }
  auto big = map_http_status(400, std::string(kMaxErrorBody + 10, 'x'));
  EXPECT_EQ(extra(big.error(), "body")->text.size(), kMaxErrorBody);
  // A cap that falls inside a multi-byte character drops the partial character.
  for (size_t prefix : {0, 1, 2}) {
    std::string text(prefix, 'x');
    while (text.size() < kMaxErrorBody + 8) text += "\xE2\x82\xAC";  // U+20AC, three bytes
    auto cut = map_http_status(400, text);
    const std::string& body = extra(cut.error(), "body")->text;
    EXPECT_LE(body.size(), kMaxErrorBody);
    EXPECT_GT(body.size(), kMaxErrorBody - 3);
    EXPECT_EQ((body.size() - prefix) % 3, 0u) << prefix;
  }
}

TEST_F(HttpClientTest, TokenThatCannotBeAHeaderValue) {
  // The token becomes part of the authorization value, so it is checked when the client is created
  // and not at the first post.
  for (const std::string& token :
       std::vector<std::string>{"a\r\nx-evil: 1", "a\nb", std::string("a\0", 2), "\x1b[31m"}) {
    auto client = HttpClient::create(token);
    ASSERT_FALSE(client.ok());
    EXPECT_EQ(client.error().status, ErrorStatus::InvalidArg);
  }
  auto empty = HttpClient::create("");
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ((*empty)->default_headers()[0], (std::pair<std::string, std::string>{"authorization", "Token "}));
}

TEST_F(HttpClientTest, SendsDefaultsAndExtrasWithoutUserAgentOrExpect) {
  HttpTestServer server;
  auto client = make_client("tok");
  std::string big(2 * 1024 * 1024, 'x');  // large enough for curl's 100-continue otherwise
  ASSERT_TRUE(post_and_wait(*client, server.url() + "/w?a=1", big).ok());
  ASSERT_TRUE(
      post_and_wait(*client, server.url() + "/w", "", {{"Content-Type", "application/json"}, {"x-trace", "1"}}).ok());
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  const RecordedRequest& first = requests[0];
  EXPECT_EQ(first.method, "POST");
  EXPECT_EQ(first.target, "/w?a=1");
  EXPECT_EQ(first.body.size(), big.size());
  EXPECT_EQ(first.headers.at("authorization"), "Token tok");
  EXPECT_EQ(first.headers.at("content-type"), "text/plain; charset=utf-8");
  EXPECT_EQ(first.headers.at("accept-encoding"), "gzip");
  EXPECT_EQ(first.headers.count("user-agent"), 0u);
  EXPECT_EQ(first.headers.count("expect"), 0u);
  const RecordedRequest& second = requests[1];
  EXPECT_EQ(second.body, "");
  EXPECT_EQ(second.headers.at("content-length"), "0");
  EXPECT_EQ(second.headers.at("content-type"), "application/json");
  EXPECT_EQ(second.headers.at("x-trace"), "1");
  EXPECT_EQ(second.headers.at("authorization"), "Token tok");
}

TEST_F(HttpClientTest, StatusesFromARealServer) {
  HttpTestServer server([](const RecordedRequest& r) {
    int status = std::stoi(r.target.substr(1));
    return Answer{status, status == 413 ? std::string(100000, 'b') : "line 1: bad"};
  });
  auto client = make_client();
  EXPECT_TRUE(post_and_wait(*client, server.url() + "/200").ok());
  EXPECT_TRUE(post_and_wait(*client, server.url() + "/204").ok());
  auto unauthorized = post_and_wait(*client, server.url() + "/401");
  ASSERT_FALSE(unauthorized.ok());
  EXPECT_EQ(unauthorized.error().reason, "Unauthorized");
  auto rejected = post_and_wait(*client, server.url() + "/400");
  ASSERT_FALSE(rejected.ok());
  EXPECT_EQ(rejected.error().status, ErrorStatus::GenericFailure);
  EXPECT_EQ(rejected.error().reason, "Unknown");
  EXPECT_EQ(extra(rejected.error(), "status")->number, 400);
  EXPECT_EQ(extra(rejected.error(), "body")->text, "line 1: bad");
  auto huge = post_and_wait(*client, server.url() + "/413");
  EXPECT_EQ(extra(huge.error(), "body")->text, std::string(kMaxErrorBody, 'b'));
  // The request ended at the cap and its connection was closed: the next one opens another.
  EXPECT_TRUE(post_and_wait(*client, server.url() + "/204").ok());
  EXPECT_EQ(server.connections_seen(), 2);
}

TEST_F(HttpClientTest, InvalidExtraHeaderFailsWithoutARequest) {
  HttpTestServer server;
  auto client = make_client();
  for (const char* value : {"1\r\nx-injected: 1", "1\n", "a\x01"}) {
    auto s = post_and_wait(*client, server.url() + "/w", "m f=1", {{"x-trace", value}});
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().status, ErrorStatus::InvalidArg);
  }
  auto bad_name = post_and_wait(*client, server.url() + "/w", "m f=1", {{"x trace", "1"}});
  EXPECT_EQ(bad_name.error().status, ErrorStatus::InvalidArg);
  // The error still arrives through the callback, or post_and_wait would not have returned, but
  // nothing reached the server.
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(HttpClientTest, TransportFailureIsCancelledWithACause) {
  int port;
  {
    HttpTestServer closed;  // a port that nothing listens on once the server is gone
    port = std::stoi(closed.url().substr(closed.url().rfind(':') + 1));
  }
  auto client = make_client();
  auto s = post_and_wait(*client, "http://127.0.0.1:" + std::to_string(port) + "/w");
  ASSERT_FALSE(s.ok());
  // The outer status sets transport failures apart from HTTP ones: Cancelled with an empty reason,
  // and libcurl's text in the cause.
  EXPECT_EQ(s.error().status, ErrorStatus::Cancelled);
  EXPECT_EQ(s.error().reason, "");
  ASSERT_TRUE(s.error().cause);
  EXPECT_EQ(s.error().cause->status, ErrorStatus::GenericFailure);
  EXPECT_EQ(s.error().cause->reason.rfind("Couldn't connect to server", 0), 0u) << s.error().cause->reason;
  auto other_scheme = post_and_wait(*client, "file:///etc/passwd");
  EXPECT_EQ(other_scheme.error().status, ErrorStatus::Cancelled);
}

TEST_F(HttpClientTest, SequentialPostsReuseOneConnectionAndClientsNeverShare) {
  HttpTestServer server;
  auto a = make_client("a");
  auto b = make_client("b");
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(post_and_wait(*a, server.url() + "/w").ok());
    ASSERT_TRUE(post_and_wait(*b, server.url() + "/w").ok());
  }
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 10u);
  for (const auto& r : requests) {
    // Posts alternate between a and b, so requests[0] shows a's connection and requests[1] b's. A
    // request is matched to its client by its token and must have come in on that client's
    // connection.
    int expected = requests[0].connection;
    if (r.headers.at("authorization") != requests[0].headers.at("authorization")) expected = requests[1].connection;
    EXPECT_EQ(r.connection, expected);
  }
  EXPECT_NE(requests[0].connection, requests[1].connection);
  EXPECT_EQ(server.connections_seen(), 2);
}

TEST_F(HttpClientTest, ThousandConcurrentPostsEachSettleOnce) {
  // A body ending in 7 is refused: 7, 17, up to 997, which is 100 of 1000 and matches kPosts / 10.
  HttpTestServer server([](const RecordedRequest& r) { return Answer{r.body.back() == '7' ? 400 : 204, ""}; });
  auto client = make_client();
  constexpr int kPosts = 1000;
  std::vector<std::atomic<int>> calls(kPosts);
  std::atomic<int> failures{0};
  std::atomic<int> settled{0};
  std::promise<void> all;
  for (int i = 0; i < kPosts; ++i) {
    client->post(server.url() + "/w", "m f=" + std::to_string(i), {}, [&, i](Status s) {
      // The counts are updated before settled, so they are complete when the promise fires.
      // ++settled gives each callback a different number, hence just one of them reaches kPosts
      // and calls set_value.
      calls[i]++;
      if (!s.ok()) failures++;
      if (++settled == kPosts) all.set_value();
    });
  }
  client.reset();  // requests in flight keep the client alive
  all.get_future().wait();
  for (int i = 0; i < kPosts; ++i) EXPECT_EQ(calls[i].load(), 1) << i;
  EXPECT_EQ(failures.load(), kPosts / 10);
  EXPECT_EQ(server.requests().size(), static_cast<size_t>(kPosts));
}

}  // namespace
}  // namespace zx

namespace zx {
namespace {

// Of the two limits, both in milliseconds, the first bounds connecting and the second the time a
// request may go without progress. They are handed over when a client is created, hence a new
// client per call.
Status post_with_limits(HttpLimits limits, const std::string& url) {
  auto client = HttpClient::create("t", limits);
  EXPECT_TRUE(client.ok());
  std::promise<Status> settled;
  (*client)->post(url, "m f=1", {}, [&](Status s) { settled.set_value(std::move(s)); });
  return settled.get_future().get();
}

TEST_F(HttpClientTest, ARequestWithoutProgressTimesOut) {
  HttpTestServer silent([](const RecordedRequest&) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));  // longer than the limit
    return Answer{};
  });
  auto started = std::chrono::steady_clock::now();
  Status s = post_with_limits(HttpLimits{30000, 300}, silent.url() + "/w");
  auto took = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().status, ErrorStatus::Cancelled);
  EXPECT_EQ(s.error().reason, "");
  ASSERT_TRUE(s.error().cause);
  EXPECT_NE(s.error().cause->reason.find("timed out"), std::string::npos) << s.error().cause->reason;
  // The server sleeps 2500 ms, so finishing under 2400 shows that the limit ended the request and
  // not the answer.
  EXPECT_LT(took, std::chrono::milliseconds(2400));
  // A server that answers within the limit is not cut short.
  HttpTestServer slow([](const RecordedRequest&) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    return Answer{};
  });
  EXPECT_TRUE(post_with_limits(HttpLimits{30000, 2000}, slow.url() + "/w").ok());
}

TEST_F(HttpClientTest, AConnectionThatIsNeverAcceptedTimesOut) {
  // A listener whose accept queue is full: the kernel drops further connection attempts, so
  // the client's handshake never completes.
  int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  // The port stays 0, so the kernel picks a free one, and getsockname() reads it back into addr.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // A backlog of 0 still leaves room for a connection on Linux, so the sockets below are needed to
  // fill the queue.
  ASSERT_EQ(::listen(listener, 0), 0);
  socklen_t len = sizeof addr;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
  std::vector<int> fillers;
  for (int i = 0; i < 4; ++i) {
    // Non-blocking, since connect() would otherwise hang the test once the queue is full.
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    fillers.push_back(fd);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  Status s = post_with_limits(HttpLimits{300, 300000},
                              "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/w");
  // Closed before the assertions, because a failed ASSERT returns at once and would leave the
  // sockets open.
  for (int fd : fillers) ::close(fd);
  ::close(listener);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().status, ErrorStatus::Cancelled);
  ASSERT_TRUE(s.error().cause);
  EXPECT_NE(s.error().cause->reason.find("timed out"), std::string::npos) << s.error().cause->reason;
}

TEST(HttpHeaders, FramingHeadersBelongToTheClient) {
  StringMap defaults = {{"authorization", "Token t"}};
  // These headers tell the server where the body ends, so a value from the caller could contradict
  // the body really sent. Names match in any case but as a whole, so content-length-x passes.
  for (const char* name : {"content-length", "Content-Length", "TRANSFER-ENCODING", "Transfer-Encoding"}) {
    auto lines = build_header_lines(defaults, {{name, "5"}});
    ASSERT_FALSE(lines.ok()) << name;
    EXPECT_EQ(lines.error().status, ErrorStatus::InvalidArg);
  }
  EXPECT_TRUE(build_header_lines(defaults, {{"content-length-x", "5"}, {"x-transfer-encoding", "1"}}).ok());
}

TEST_F(HttpClientTest, ACancelledGroupEndsItsRequestsAndRefusesNewOnes) {
  // Declared before the server whose handler uses it, so it is destroyed after the server has
  // joined its threads.
  Gate gate;
  HttpTestServer silent([&](const RecordedRequest&) {
    gate.wait();
    return Answer{};
  });
  ReleaseAtExit release_at_exit{gate};
  auto group = std::make_shared<RequestGroup>();
  auto client = HttpClient::create("t", {}, group);
  ASSERT_TRUE(client.ok());
  constexpr int kPosts = 40;  // more than the connection bound: some wait in the queue
  std::vector<std::promise<Status>> outcomes(kPosts);
  for (int i = 0; i < kPosts; ++i)
    (*client)->post(silent.url() + "/w", "m f=1", {}, [&, i](Status s) { outcomes[i].set_value(std::move(s)); });
  // Gives some requests time to reach the server while the rest queue, so that cancel() meets both
  // kinds. The gate is still closed, so no request has been answered.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  group->cancel();
  for (auto& o : outcomes) {
    Status s = o.get_future().get();
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().status, ErrorStatus::Cancelled);
    ASSERT_TRUE(s.error().cause);
    EXPECT_NE(s.error().cause->reason.find("cancelled"), std::string::npos);
  }
  // Cancellation is lasting: a post made afterwards is refused through its callback as well.
  std::promise<Status> later;
  (*client)->post(silent.url() + "/w", "m f=1", {}, [&](Status s) { later.set_value(std::move(s)); });
  EXPECT_EQ(later.get_future().get().error().status, ErrorStatus::Cancelled);
}

}  // namespace
}  // namespace zx

namespace zx {
namespace {

TEST_F(HttpClientTest, WaitingRequestsAreServedInOrder) {
  // The server holds every request until the test lets one through, so exactly one slot frees
  // at a time and the request that takes it must be the oldest waiting one, however threads
  // are scheduled.
  std::mutex m;
  std::condition_variable changed;
  std::vector<int> arrivals;
  Gate gate;
  HttpTestServer server([&](const RecordedRequest& r) {
    {
      // The lock covers recording the arrival and is dropped before the gate; a handler waiting
      // there with m held would keep the others from recording theirs.
      std::lock_guard lock(m);
      arrivals.push_back(std::stoi(r.body));
      changed.notify_all();
    }
    gate.wait();
    return Answer{};
  });
  ReleaseAtExit release_at_exit{gate};
  auto client = make_client();
  constexpr int kWaiting = 40;
  constexpr int kPosts = kMaxConnectionsPerHost + kWaiting;
  std::atomic<int> settled{0};
  std::promise<void> all;
  for (int i = 0; i < kPosts; ++i) {
    client->post(server.url() + "/w", std::to_string(i), {}, [&](Status s) {
      EXPECT_TRUE(s.ok());
      if (++settled == kPosts) all.set_value();
    });
  }
  // Expects m to be locked by the caller; wait_for unlocks it while waiting, which is when
  // handlers can append. False means that n arrivals did not come within 20 seconds.
  auto arrived = [&](std::unique_lock<std::mutex>& lock, size_t n) {
    return changed.wait_for(lock, std::chrono::seconds(20), [&] { return arrivals.size() >= n; });
  };
  {
    std::unique_lock lock(m);
    ASSERT_TRUE(arrived(lock, kMaxConnectionsPerHost));
    // The first requests start together and may arrive in any order, so a sorted copy is compared;
    // arrivals keeps the true order.
    std::vector<int> first(arrivals);
    std::sort(first.begin(), first.end());
    for (int i = 0; i < kMaxConnectionsPerHost; ++i) EXPECT_EQ(first[i], i) << "the first requests run at once";
    for (int next = kMaxConnectionsPerHost; next < kPosts; ++next) {
      // One pass lets one handler answer, which frees a slot for the oldest waiting request. In
      // the first round next is kMaxConnectionsPerHost: arrivals grows to next + 1 entries, and
      // the newest, at index next, must be the request numbered next.
      gate.let_one_through();
      // Without the arrival there is no arrivals[next] to read.
      if (!arrived(lock, next + 1)) break;
      EXPECT_EQ(arrivals[next], next) << "a waiting request was overtaken";
    }
  }
  // The loop spent kWaiting passes, so kMaxConnectionsPerHost requests are still held and are let
  // go here. Once all have settled no handler touches arrivals, which is why it can then be read
  // without the lock.
  gate.release();
  ASSERT_EQ(all.get_future().wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_EQ(arrivals.size(), static_cast<size_t>(kPosts));
  EXPECT_LE(server.connections_seen(), kMaxConnectionsPerHost);
}

}  // namespace
}  // namespace zx

namespace zx {
namespace {

TEST_F(HttpClientTest, ShutdownDropsRunningAndWaitingRequestsAndARestartServesAgain) {
  Gate gate;
  HttpTestServer silent([&](const RecordedRequest&) {
    gate.wait();
    return Answer{};
  });
  ReleaseAtExit release_at_exit{gate};
  auto client = make_client();
  // Each callback holds a copy of the pointer, so a use count back at 1 shows that none of the 40
  // is still stored anywhere.
  auto marker = std::make_shared<int>(0);
  std::atomic<int> called{0};
  for (int i = 0; i < 40; ++i)  // more than the bound: some run, the others wait
    client->post(silent.url() + "/w", "m f=1", {}, [marker, &called](Status) { called++; });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // Shutdown drops requests without calling back, unlike a cancelled group, which settles each
  // with Cancelled.
  runtime::shutdown();
  EXPECT_EQ(called.load(), 0);
  EXPECT_EQ(marker.use_count(), 1) << "every callback was destroyed";
  ASSERT_TRUE(runtime::ensure().ok());
  HttpTestServer answering;
  auto fresh = make_client();  // starts the transport again
  EXPECT_TRUE(post_and_wait(*fresh, answering.url() + "/w").ok());
  // Shutdown met this client with more requests than the bound allows at once. Had its count of
  // running ones survived, this post would wait for a slot that nothing frees.
  EXPECT_TRUE(post_and_wait(*client, answering.url() + "/w").ok()) << "the old client's bound was reset";
}

}  // namespace
}  // namespace zx
