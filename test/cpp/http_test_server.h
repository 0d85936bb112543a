// A small HTTP/1.1 server for the transport tests: keep-alive, Content-Length bodies, one
// thread per connection. Records every request with the connection it came on and answers
// with the status (and body) that `respond` picks for it, or hangs up (after the whole request,
// or as soon as its head is in: hang_up_at_head); between answers a test may write bytes of
// its own on a connection (send_unasked).
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace zx::testing_support {

struct RecordedRequest {
  std::string method, target, body;
  std::map<std::string, std::string> headers;  // lower-case names
  int connection = 0;
  bool cut = false;  // hung up on at its head: the body was not read
};

struct Answer {
  int status = 204;
  std::string body;
  // Close the connection instead of answering (the request has been read whole).
  bool hang_up = false;
};

class HttpTestServer {
 public:
  explicit HttpTestServer(std::function<Answer(const RecordedRequest&)> respond =
                              [](const RecordedRequest&) { return Answer{}; })
      : respond_(std::move(respond)) {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(listener_, 1024);
    socklen_t len = sizeof addr;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    acceptor_ = std::thread([this] { accept_loop(); });
  }

  ~HttpTestServer() {
    stopping_ = true;
    ::shutdown(listener_, SHUT_RDWR);
    ::close(listener_);
    acceptor_.join();
    {
      std::lock_guard lock(mutex_);
      for (int fd : sockets_) ::shutdown(fd, SHUT_RDWR);
    }
    for (auto& t : connections_) t.join();
    for (int fd : sockets_) ::close(fd);
  }

  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

  std::vector<RecordedRequest> requests() {
    std::lock_guard lock(mutex_);
    return requests_;
  }
  int connections_seen() { return next_connection_.load(); }

  // Requests that `pick` chooses by their head are recorded without a body and their connection
  // closed at once, the body unread (the peer gets a reset): a server that closed the connection
  // just as the request came. Set before the requests it is for.
  void hang_up_at_head(std::function<bool(const RecordedRequest&)> pick) {
    std::lock_guard lock(mutex_);
    hang_up_at_head_ = std::move(pick);
  }

  // Writes `bytes` on connection `connection` (numbered from 1 in order of acceptance) now,
  // whatever it is doing, and closes it afterwards when `then_close` is set. Once this returns,
  // the bytes wait in the client's socket: on loopback a send is delivered as it is made.
  void send_unasked(int connection, std::string_view bytes, bool then_close = false) {
    std::lock_guard lock(mutex_);
    auto it = fds_by_connection_.find(connection);
    if (it == fds_by_connection_.end()) return;
    size_t sent = 0;
    while (sent < bytes.size()) {
      ssize_t n = ::send(it->second, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) break;
      sent += static_cast<size_t>(n);
    }
    if (then_close) ::shutdown(it->second, SHUT_RDWR);
  }

 private:
  void accept_loop() {
    while (!stopping_) {
      int fd = ::accept(listener_, nullptr, nullptr);
      if (fd < 0) return;
      int id = ++next_connection_;
      std::lock_guard lock(mutex_);
      sockets_.push_back(fd);
      fds_by_connection_[id] = fd;
      connections_.emplace_back([this, fd, id] { serve(fd, id); });
    }
  }

  void serve(int fd, int id) {
    std::string buffer;
    char chunk[65536];
    for (;;) {
      size_t head_end;
      while ((head_end = buffer.find("\r\n\r\n")) == std::string::npos) {
        ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0) return finish(fd);
        buffer.append(chunk, n);
      }
      RecordedRequest request;
      request.connection = id;
      std::string head = buffer.substr(0, head_end);
      buffer.erase(0, head_end + 4);
      size_t line_end = head.find("\r\n");
      std::string first = head.substr(0, line_end);
      size_t sp1 = first.find(' '), sp2 = first.rfind(' ');
      request.method = first.substr(0, sp1);
      request.target = first.substr(sp1 + 1, sp2 - sp1 - 1);
      size_t pos = line_end == std::string::npos ? head.size() : line_end + 2;
      while (pos < head.size()) {
        size_t end = head.find("\r\n", pos);
        if (end == std::string::npos) end = head.size();
        std::string line = head.substr(pos, end - pos);
        size_t colon = line.find(':');
        std::string name = line.substr(0, colon);
        for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        std::string value = colon == std::string::npos ? "" : line.substr(colon + 1);
        while (!value.empty() && value.front() == ' ') value.erase(0, 1);
        request.headers[name] = value;
        pos = end + 2;
      }
      size_t length = request.headers.count("content-length") ? std::stoul(request.headers["content-length"]) : 0;
      {
        std::unique_lock lock(mutex_);
        if (hang_up_at_head_ && hang_up_at_head_(request)) {
          request.cut = true;
          requests_.push_back(request);
          // Closed here with unread bytes (so the kernel resets), and no longer the destructor's.
          sockets_.erase(std::find(sockets_.begin(), sockets_.end(), fd));
          fds_by_connection_.erase(id);
          ::close(fd);
          return;
        }
      }
      while (buffer.size() < length) {
        ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0) return finish(fd);
        buffer.append(chunk, n);
      }
      request.body = buffer.substr(0, length);
      buffer.erase(0, length);
      Answer answer = respond_(request);
      {
        std::lock_guard lock(mutex_);
        requests_.push_back(request);
      }
      if (answer.hang_up) return finish(fd);
      std::string response = "HTTP/1.1 " + std::to_string(answer.status) + " X\r\n";
      if (answer.status != 204) response += "Content-Length: " + std::to_string(answer.body.size()) + "\r\n";
      response += "\r\n";
      if (answer.status != 204) response += answer.body;
      size_t sent = 0;
      while (sent < response.size()) {
        ssize_t n = ::send(fd, response.data() + sent, response.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) return finish(fd);
        sent += n;
      }
    }
  }

  void finish(int fd) { ::shutdown(fd, SHUT_RDWR); }  // closed by the destructor

  std::function<Answer(const RecordedRequest&)> respond_;
  std::function<bool(const RecordedRequest&)> hang_up_at_head_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> next_connection_{0};
  std::thread acceptor_;
  std::mutex mutex_;
  std::vector<int> sockets_;
  std::map<int, int> fds_by_connection_;
  std::vector<std::thread> connections_;
  std::vector<RecordedRequest> requests_;
};

}  // namespace zx::testing_support
