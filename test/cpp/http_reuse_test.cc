// Kept-alive connections between two requests: what a server may leave on one, or do to it,
// and what the next request that would reuse it must see (its own response, or a fresh
// connection), never an answer that belongs to nothing it sent.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <string>
#include <vector>

#include "client/http_client.h"
#include "http_test_server.h"
#include "runtime.h"

namespace zx {
namespace {

using testing_support::Answer;
using testing_support::HttpTestServer;
using testing_support::RecordedRequest;

class HttpReuseTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(runtime::ensure().ok()); }
};

std::shared_ptr<HttpClient> make_client() {
  auto client = HttpClient::create("t");
  EXPECT_TRUE(client.ok());
  return client.ok() ? *client : nullptr;
}

Status post_and_wait(HttpClient& client, const std::string& url, const std::string& body) {
  std::promise<Status> settled;
  auto future = settled.get_future();
  client.post(url, body, {}, [&](Status s) { settled.set_value(std::move(s)); });
  return future.get();
}

std::string describe(const Status& s) {
  if (s.ok()) return "ok";
  std::string text = s.error().reason;
  if (s.error().cause) text += " (" + s.error().cause->reason + ")";
  return text;
}

TEST_F(HttpReuseTest, BytesLeftOnAnIdleConnectionAreNeverTakenForTheNextResponse) {
  struct Case {
    const char* what;
    std::string bytes;
    bool then_close;
  };
  const std::vector<Case> cases = {
      {"a whole response nobody asked for", "HTTP/1.1 400 Bad Request\r\nContent-Length: 5\r\n\r\nstale", false},
      {"a 408 sent as the server closes an idle connection",
       "HTTP/1.1 408 Request Timeout\r\nConnection: close\r\nContent-Length: 0\r\n\r\n", true},
      {"a stray line end", "\r\n", false},
      {"the body of a 204 that should have had none", "hello", false},
      {"an HTTP/2 SETTINGS frame", std::string("\0\0\0\4\0\0\0\0\0", 9), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    HttpTestServer server;
    auto client = make_client();
    ASSERT_TRUE(post_and_wait(*client, server.url() + "/w", "m f=1").ok());
    server.send_unasked(server.requests().at(0).connection, c.bytes, c.then_close);
    // The next two requests get their own answers (204): the second one on the connection
    // that the first one opened, which holds nothing it did not ask for.
    Status second = post_and_wait(*client, server.url() + "/w", "m f=2");
    EXPECT_TRUE(second.ok()) << describe(second);
    Status third = post_and_wait(*client, server.url() + "/w", "m f=3");
    EXPECT_TRUE(third.ok()) << describe(third);
    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_NE(requests[1].connection, requests[0].connection);
    EXPECT_EQ(requests[2].connection, requests[1].connection);
    EXPECT_EQ(requests[1].body, "m f=2");
  }
}

TEST_F(HttpReuseTest, BytesLeftOnAConnectionKeptAcrossARestartOfTheTransportAreSeenToo) {
  // The I/O thread sees what arrives on a kept connection while it watches it; a restarted one
  // watches none of those kept before, and its next request on one looks at the socket itself.
  HttpTestServer server;
  auto client = make_client();
  ASSERT_TRUE(post_and_wait(*client, server.url() + "/w", "m f=1").ok());
  runtime::shutdown();
  ASSERT_TRUE(runtime::ensure().ok());
  auto starter = make_client();  // starts the transport again
  server.send_unasked(server.requests().at(0).connection, "HTTP/1.1 400 Bad Request\r\nContent-Length: 5\r\n\r\nstale");
  Status second = post_and_wait(*client, server.url() + "/w", "m f=2");
  EXPECT_TRUE(second.ok()) << describe(second);
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_NE(requests[1].connection, requests[0].connection);
}

TEST_F(HttpReuseTest, AConnectionClosedAsARequestArrivesIsLeftForAFreshOne) {
  // The server reads the second request on its first connection and closes it unanswered, as
  // one does whose idle limit runs out just as a request comes. The request goes out again on
  // a fresh connection: the server saw it twice (a write is delivered at least once).
  std::atomic<int> on_first{0};
  HttpTestServer server([&](const RecordedRequest& r) {
    Answer a;
    a.hang_up = r.connection == 1 && ++on_first == 2;
    return a;
  });
  auto client = make_client();
  ASSERT_TRUE(post_and_wait(*client, server.url() + "/w", "m f=1").ok());
  Status second = post_and_wait(*client, server.url() + "/w", "m f=2");
  EXPECT_TRUE(second.ok()) << describe(second);
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[1].connection, 1);
  EXPECT_EQ(requests[2].connection, 2);
  EXPECT_EQ(requests[1].body, "m f=2");
  EXPECT_EQ(requests[2].body, "m f=2");
}

TEST_F(HttpReuseTest, ABodyCutOffByAConnectionClosedAsItArrivesGoesOutAgainOnAFreshOne) {
  // The same race with a body larger than the socket buffers take: the server closes the
  // connection as soon as the second request's head is in, and the reset meets the client
  // while it is still sending the body. The server never had the whole request, so it goes
  // out again on a fresh connection.
  HttpTestServer server;
  std::atomic<int> on_first{0};
  server.hang_up_at_head([&](const RecordedRequest& r) { return r.connection == 1 && ++on_first == 2; });
  auto client = make_client();
  ASSERT_TRUE(post_and_wait(*client, server.url() + "/w", "m f=1").ok());
  const std::string big(16 << 20, 'x');
  Status second = post_and_wait(*client, server.url() + "/w", big);
  EXPECT_TRUE(second.ok()) << describe(second);
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_TRUE(requests[1].cut);
  EXPECT_EQ(requests[1].connection, 1);
  EXPECT_EQ(requests[2].connection, 2);
  EXPECT_EQ(requests[2].body.size(), big.size());
}

}  // namespace
}  // namespace zx
