// The HTTP transport of writes, built on libcurl.
//
// One HttpClient per ZephyxDbClient. It owns the default headers and its own kept-alive
// connections (a curl share handle holding the connection cache on each I/O thread), so
// different clients never share a connection. Requests of every client are driven by a few
// process-wide I/O threads, each running a curl multi handle: there is no thread per request,
// and no thread per client. Outcomes are reported from the I/O threads.
//
// Requests hold a shared_ptr to their HttpClient, so the client outlives every request in
// flight; its connections close when the last handle goes. A kept connection that holds bytes
// nobody asked for is closed instead of reused, and the request goes out on a fresh one
// (kept_connections.h).
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <string_view>

#include "client/tls.h"
#include "options.h"
#include "result.h"

namespace zx {

// Largest part of a rejected response's body that is kept (and attached to the failure).
inline constexpr size_t kMaxErrorBody = 64 * 1024;
// Connections open at once to one host; further requests wait for one to come free.
inline constexpr long kMaxConnectionsPerHost = 32;
// Largest token, header (name and value), database name and org a request takes: longer
// ones fail with InvalidArg before any request is made.
inline constexpr size_t kMaxArgumentBytes = 64 * 1024;

// Header names are RFC 9110 tokens; values may hold any byte but CR, LF, NUL, DEL and the
// other control characters (horizontal tab is allowed). Both fail with InvalidArg.
Status validate_header_name(std::string_view name);
Status validate_header_value(std::string_view name, std::string_view value);

// The header lines sent with a request, as curl takes them: the defaults that `extra` does not
// name (compared case-insensitively), then every extra header in order, then an empty
// "Expect:" unless the caller named one. An empty value is written "name;" (curl's form for a
// header without a value). Fails with InvalidArg on a name or value that cannot be sent, and
// on content-length and transfer-encoding (in any case): the client frames the body itself,
// and a second framing would let the server read the body as another request.
Result<std::vector<std::string>> build_header_lines(const StringMap& defaults, const StringMap& extra);

// Maps a finished request to the outcome of a write: 200 and 204 succeed; 401 fails with
// GenericFailure "Unauthorized", any other status with GenericFailure "Unknown", both with the
// properties `status` (number) and `body` (text, at most kMaxErrorBody bytes).
Status map_http_status(long status, std::string body);

// A request body: bytes allocated once, never zero-filled, and never grown.
class HttpBody {
 public:
  HttpBody() = default;
  // `size` bytes of uninitialised room (plus one byte for the NUL that some writers add);
  // fill them through data(). Throws std::bad_alloc when there is no memory for them.
  explicit HttpBody(size_t size) : data_(static_cast<char*>(std::malloc(size + 1))), size_(size) {
    if (!data_) throw std::bad_alloc();
  }
  // A copy, for callers that have text.
  HttpBody(std::string_view text) : HttpBody(text.size()) {
    if (!text.empty()) std::memcpy(data_.get(), text.data(), text.size());
  }
  HttpBody(const std::string& text) : HttpBody(std::string_view(text)) {}
  HttpBody(const char* text) : HttpBody(std::string_view(text)) {}
  char* data() { return data_.get(); }
  const char* data() const { return data_.get(); }
  size_t size() const { return size_; }
  std::string_view view() const { return {data_.get(), size_}; }
  // Keeps the first `size` bytes and gives the rest of the room back (shrinking in place).
  void truncate(size_t size) {
    if (size >= size_) return;
    size_ = size;
    if (char* smaller = static_cast<char*>(std::realloc(data_.get(), size + 1))) {
      data_.release();
      data_.reset(smaller);
    }
  }

 private:
  struct Free {
    void operator()(char* p) const { std::free(p); }
  };
  std::unique_ptr<char, Free> data_;
  size_t size_ = 0;
};

// Time limits of a request. Only C++ tests shorten them.
struct HttpLimits {
  // Establishing the connection (TCP, TLS, proxy): fails after this long.
  long connect_timeout_ms = 30 * 1000;
  // No byte sent or received for this long fails the request (Node's own fetch idles out
  // after the same 300 s). A response must also arrive whole (headers, and its body up to
  // kMaxErrorBody) within this long of its first byte, however slowly it trickles in.
  long idle_timeout_ms = 300 * 1000;
};

class RequestGroup;

// What a request asks beyond its URL, body and headers.
struct PostOptions {
  // Bodies of at least this many bytes (as sent, after `rewrite`) go out gzip-compressed with
  // "content-encoding: gzip"; smaller ones plain. SIZE_MAX: never. A caller that names
  // content-encoding among the extra headers gets the body as it stands.
  size_t gzip_threshold = SIZE_MAX;
  // Turns the body into the one that is sent; runs on the I/O thread, before compression.
  // May throw std::bad_alloc (the request then fails).
  std::function<HttpBody(HttpBody)> rewrite;
  // The whole request (waiting for a connection included) must be done within this many
  // milliseconds (0: it fails at once); none: no limit of its own.
  std::optional<double> timeout_ms;
  // Cancelling this group ends the request (Cancelled, with a cause saying it was aborted);
  // a request ended so never returns its connection to the pool.
  std::shared_ptr<RequestGroup> abort;
};

// Requests cancelled together: those of one JavaScript environment when it goes away (so
// that a terminated worker leaves no request running and no connection open behind it), or
// one write whose signal was aborted.
class RequestGroup : public std::enable_shared_from_this<RequestGroup> {
 public:
  // `reason` is the cause the cancelled requests report.
  explicit RequestGroup(std::string reason = kEnvironmentGone) : reason_(std::move(reason)) {}
  // Fails every request of the group that is in flight or waiting with Cancelled (their
  // connections are closed), and every later one at once. Returns without waiting.
  void cancel();
  bool cancelled() const { return cancelled_.load(); }
  const std::string& reason() const { return reason_; }

  static constexpr const char* kEnvironmentGone =
      "The request was cancelled: its JavaScript environment is shutting down";

 private:
  std::atomic<bool> cancelled_{false};
  std::string reason_;
};

class HttpClient : public std::enable_shared_from_this<HttpClient> {
 public:
  // Builds a client whose default headers are "authorization: Token <token>" and
  // "content-type: text/plain; charset=utf-8". Fails with InvalidArg when the token cannot be
  // part of a header value, and with GenericFailure when curl cannot be set up. Its requests
  // belong to `group` when one is given.
  // TLS trusts `tls`'s roots (no other store is read) and presents its client certificate;
  // without `tls`, the embedded roots only.
  static Result<std::shared_ptr<HttpClient>> create(const std::string& token, HttpLimits limits = {},
                                                    std::shared_ptr<RequestGroup> group = nullptr,
                                                    const TlsSettings* tls = nullptr);

  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Sends a POST of `body` to `url` with the default headers, where `extra_headers` replace
  // defaults of the same name. Returns at once; `done` is called exactly once, on the HTTP
  // I/O thread (so it must be quick and must not block), or on the calling thread when the
  // request fails before it is handed over, with:
  //   - success for 200 and 204, or the failures of map_http_status();
  //   - InvalidArg when an extra header cannot be sent, is longer than kMaxArgumentBytes or
  //     names a header that frames the request (content-length, transfer-encoding); no
  //     request is made;
  //   - Cancelled with an empty reason and a cause (GenericFailure, saying what happened)
  //     when no response was received: no connection, TLS failure, broken connection, a
  //     connection not established within the connect limit, no progress within the idle
  //     limit or a response not whole within it (the cause says it timed out), a response
  //     that ended inside its headers or its body, the request's own timeout, or the
  //     request's group (or its abort group) was cancelled.
  // A response body is kept up to kMaxErrorBody bytes; a longer one ends the request there
  // (its status decides the outcome) and its connection is closed.
  // At most kMaxConnectionsPerHost requests of one client run at once; the others wait in
  // order of arrival. If the process-wide runtime is shut down while the request is in
  // flight, the request is dropped and `done` is destroyed without being called. A `done` that
  // was called is destroyed later, by the next post() on this client or with the client (its
  // memory goes back on the thread that made it), so it must not own the client itself.
  // Proxies are taken from the environment as curl does (http_proxy, HTTPS_PROXY/https_proxy,
  // ALL_PROXY/all_proxy, NO_PROXY/no_proxy; not upper-case HTTP_PROXY); gzip-compressed
  // responses are accepted; no user agent is sent; only http and https URLs are fetched, and
  // redirects are not followed.
  void post(std::string url, HttpBody body, const StringMap& extra_headers, std::function<void(Status)> done,
            PostOptions options = {});

  const StringMap& default_headers() const { return defaults_; }

  struct Impl;

 private:
  HttpClient() = default;
  StringMap defaults_;
  std::unique_ptr<Impl> impl_;
};

// Stops the I/O thread; requests in flight are dropped without calling their callbacks. The
// next HttpClient::create() starts it again. Registered with runtime::on_shutdown().
void stop_http_driver();

}  // namespace zx
