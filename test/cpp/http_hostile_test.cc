// Servers that answer badly on purpose: responses cut short, endless bodies, bytes trickling
// in. Every write must still settle, within its limits, with a coded outcome.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "client/http_client.h"
#include "runtime.h"

namespace zx {
namespace {

using namespace std::chrono_literals;

// Accepts connections on loopback; each one reads a request head (and its Content-Length body)
// and is then handed to `play`, which writes what it likes. Stops when destroyed.
class RawServer {
 public:
  // `play` runs on its connection's own thread, so several calls may overlap when clients connect
  // at once. When it returns, the socket is shut down, which is how a test cuts a response short.
  explicit RawServer(std::function<void(int fd, const std::atomic<bool>& stopping)> play) : play_(std::move(play)) {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // The port stays zero, so the kernel picks a free one; getsockname reads it back for url().
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(listener_, 128);
    socklen_t len = sizeof addr;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    acceptor_ = std::thread([this] {
      for (;;) {
        int fd = ::accept(listener_, nullptr, nullptr);
        if (fd < 0) return;
        std::lock_guard lock(mutex_);
        fds_.push_back(fd);
        threads_.emplace_back([this, fd] {
          // A peer that goes away before its request is whole never reaches `play`.
          if (read_request(fd)) play_(fd, stopping_);
          ::shutdown(fd, SHUT_RDWR);
        });
      }
    });
  }
  // The order matters. The flag ends loops in `play`, and shutting the listener wakes accept; once
  // the acceptor is joined, no descriptor or thread can be added. Shutting the connections then
  // wakes threads blocked in recv or send, so that their joins return.
  ~RawServer() {
    stopping_ = true;
    ::shutdown(listener_, SHUT_RDWR);
    ::close(listener_);
    acceptor_.join();
    {
      std::lock_guard lock(mutex_);
      for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
    }
    for (auto& t : threads_) t.join();
    // Closed only after the joins: a descriptor closed earlier could be reused by the process
    // while a thread still reads or writes it.
    for (int fd : fds_) ::close(fd);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/w"; }

  // Returns false once the peer is gone, which is what ends the endless writers below when the
  // client gives up first.
  static bool send_all(int fd, std::string_view data) {
    while (!data.empty()) {
      // send may take only part of the data, hence the loop. MSG_NOSIGNAL turns a write to a
      // closed connection into an error instead of a SIGPIPE that would kill the test process.
      ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }

 private:
  static bool read_request(int fd) {
    std::string in;
    char buf[4096];
    size_t head_end;
    while ((head_end = in.find("\r\n\r\n")) == std::string::npos) {
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) return false;
      in.append(buf, static_cast<size_t>(n));
    }
    size_t length = 0;
    size_t at = in.find("Content-Length: ");
    // 16 is the length of "Content-Length: "; stoul stops at the line end after the digits.
    // Without the header the length stays 0 and the head alone is the request.
    if (at != std::string::npos) length = std::stoul(in.substr(at + 16));
    // The 4 covers the blank line's "\r\n\r\n". With the head ending at 100 and the body "m f=1",
    // reading goes on until 100 + 4 + 5 = 109 bytes are in.
    while (in.size() < head_end + 4 + length) {
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) return false;
      in.append(buf, static_cast<size_t>(n));
    }
    return true;
  }

  std::function<void(int, const std::atomic<bool>&)> play_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread acceptor_;
  std::mutex mutex_;
  std::vector<int> fds_;
  std::vector<std::thread> threads_;
};

class HttpHostileTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(runtime::ensure().ok()); }
};

std::future<Status> post(HttpClient& client, const std::string& url) {
  // The callback can run after post() has returned, so it shares ownership of the promise. It must
  // run just once: a second set_value would throw.
  auto settled = std::make_shared<std::promise<Status>>();
  auto future = settled->get_future();
  client.post(url, "m f=1", {}, [settled](Status s) { settled->set_value(std::move(s)); });
  return future;
}

std::shared_ptr<HttpClient> client_with(HttpLimits limits) {
  auto client = HttpClient::create("t", limits);
  // EXPECT, because a fatal ASSERT returns without a value and cannot be used in a function that
  // returns one.
  EXPECT_TRUE(client.ok());
  return client.ok() ? *client : nullptr;
}

// The ASSERTs here leave only this helper; the calling test carries on after a failure.
void expect_transport_failure(const Status& s, const std::string& cause_part) {
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().status, ErrorStatus::Cancelled);
  EXPECT_EQ(s.error().reason, "");
  ASSERT_TRUE(s.error().cause);
  EXPECT_NE(s.error().cause->reason.find(cause_part), std::string::npos) << s.error().cause->reason;
}

// The first two cuts fall inside the head. The third promises 10 body bytes and sends 3; the
// fourth announces a chunk of 5 and sends 2, so a success status alone is not enough when the body
// breaks off.
TEST_F(HttpHostileTest, AResponseCutShortIsATransportFailure) {
  // Each cut closes the connection at a different place of a response that would succeed.
  const std::vector<std::pair<std::string, std::string>> cuts = {
      {"HTTP/1.1 200 OK\r\n", "response headers were complete"},
      {"HTTP/1.1 204 No Content\r\nContent-Le", "response headers were complete"},
      {"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc", ""},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nab", ""},
  };
  auto client = client_with({});
  for (const auto& [bytes, cause] : cuts) {
    // The init-capture gives the lambda its own copy of the structured binding, which C++17 does
    // not let a lambda capture by reference.
    RawServer server([&, bytes = bytes](int fd, const std::atomic<bool>&) { RawServer::send_all(fd, bytes); });
    Status s = post(*client, server.url()).get();
    SCOPED_TRACE(bytes);
    expect_transport_failure(s, cause);
  }
}

// The server never finishes the body, so settling at all shows that the client stops reading by
// itself. A 200 still counts as success; a 400 becomes an error that carries exactly kMaxErrorBody
// bytes of the body.
TEST_F(HttpHostileTest, AnEndlessBodyEndsAtWhatIsKept) {
  for (int status : {200, 400}) {
    RawServer server([status](int fd, const std::atomic<bool>& stopping) {
      std::string head = "HTTP/1.1 " + std::to_string(status) + " X\r\nTransfer-Encoding: chunked\r\n\r\n";
      if (!RawServer::send_all(fd, head)) return;
      // Chunk sizes are hexadecimal: 1000 is 4096, the number of z's that follow.
      std::string chunk = "1000\r\n" + std::string(4096, 'z') + "\r\n";
      while (!stopping && RawServer::send_all(fd, chunk)) {
      }
    });
    auto client = client_with({});
    Status s = post(*client, server.url()).get();
    if (status == 200) {
      EXPECT_TRUE(s.ok());
      continue;
    }
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().reason, "Unknown");
    ASSERT_TRUE(s.error().extras);
    for (const auto& x : *s.error().extras)
      if (x.name == "body") EXPECT_EQ(x.text.size(), kMaxErrorBody);
  }
}

TEST_F(HttpHostileTest, ATricklingResponseMustArriveWholeWithinTheIdleLimit) {
  // One byte every 20 ms keeps the connection busy, but the headers never end.
  RawServer server([](int fd, const std::atomic<bool>& stopping) {
    if (!RawServer::send_all(fd, "HTTP/1.1 200 OK\r\nX-Slow: ")) return;
    while (!stopping && RawServer::send_all(fd, "a")) std::this_thread::sleep_for(20ms);
  });
  // The second limit is the 400 ms named in the expected message. Bytes come 20 ms apart, so a
  // timer restarted by each byte would never fire; the limit has to cover the response as a whole.
  auto client = client_with(HttpLimits{30000, 400});
  expect_transport_failure(post(*client, server.url()).get(), "did not arrive whole within 400 ms");
}

TEST_F(HttpHostileTest, SlowRequestsHoldTheQueueOnlyForTheirOwnLimits) {
  // More trickling requests than a client runs at once, then one to a server that answers:
  // it waits behind them only until their limits end them.
  RawServer slow([](int fd, const std::atomic<bool>& stopping) {
    if (!RawServer::send_all(fd, "HTTP/1.1 200 OK\r\nX-Slow: ")) return;
    while (!stopping && RawServer::send_all(fd, "a")) std::this_thread::sleep_for(50ms);
  });
  RawServer good([](int fd, const std::atomic<bool>&) { RawServer::send_all(fd, "HTTP/1.1 204 No Content\r\n\r\n"); });
  auto client = client_with(HttpLimits{30000, 300});
  std::vector<std::future<Status>> slow_ones;
  // All 40 are posted before the request to the good server, so that one queues last.
  for (int i = 0; i < 40; ++i) slow_ones.push_back(post(*client, slow.url()));
  auto answered = post(*client, good.url());
  // The bounded wait makes a request that never settles a test failure instead of an endless wait
  // on the future.
  ASSERT_EQ(answered.wait_for(30s), std::future_status::ready);
  EXPECT_TRUE(answered.get().ok());
  for (auto& f : slow_ones) {
    ASSERT_EQ(f.wait_for(30s), std::future_status::ready);
    expect_transport_failure(f.get(), "timed out");
  }
}

TEST_F(HttpHostileTest, ArgumentsBeyondTheirSizeAreRefusedBeforeAnyRequest) {
  // The limit is inclusive: one byte more is refused, exactly kMaxArgumentBytes is accepted.
  auto token = HttpClient::create(std::string(kMaxArgumentBytes + 1, 't'));
  ASSERT_FALSE(token.ok());
  EXPECT_EQ(token.error().status, ErrorStatus::InvalidArg);
  EXPECT_TRUE(HttpClient::create(std::string(kMaxArgumentBytes, 't')).ok());

  // Declared before the server, so it outlives the connection threads that count in it.
  std::atomic<int> connections{0};
  RawServer server([&](int fd, const std::atomic<bool>&) {
    connections++;
    RawServer::send_all(fd, "HTTP/1.1 204 No Content\r\n\r\n");
  });
  auto client = client_with({});
  std::promise<Status> settled;
  // The value has the length that passed as a token above, yet as a header it is refused, and the
  // reason names the header.
  client->post(server.url(), "m f=1", {{"x-big", std::string(kMaxArgumentBytes, 'v')}},
               [&](Status s) { settled.set_value(std::move(s)); });
  Status s = settled.get_future().get();
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().status, ErrorStatus::InvalidArg);
  EXPECT_NE(s.error().reason.find("x-big"), std::string::npos);
  EXPECT_EQ(connections.load(), 0);
}

// The refusal arrives through the callback as a transport failure with a cause, not as InvalidArg.
TEST_F(HttpHostileTest, OnlyHttpAndHttpsAreFetched) {
  auto client = client_with({});
  for (const char* url : {"ftp://127.0.0.1:1/w", "gopher://127.0.0.1:1/w", "file:///etc/passwd"}) {
    SCOPED_TRACE(url);
    expect_transport_failure(post(*client, url).get(), "");
  }
}

}  // namespace
}  // namespace zx
