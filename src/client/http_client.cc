#include "client/http_client.h"

#include <curl/curl.h>
#include <libdeflate.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_set>
#include <vector>

#include "client/kept_connections.h"
#include "client/root_certificates.h"
#include "runtime.h"
#include "wake_batch.h"

namespace zx {
namespace {

bool is_token_char(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
  return std::strchr("!#$%&'*+-.^_`|~", c) != nullptr && c != 0;
}

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    unsigned char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x |= 0x20;
    if (y >= 'A' && y <= 'Z') y |= 0x20;
    if (x != y) return false;
  }
  return true;
}

// For messages: the text with every byte outside printable ASCII written as \xNN.
std::string printable(std::string_view text) {
  std::string out;
  for (unsigned char c : text) {
    if (c >= 0x20 && c < 0x7f) {
      out.push_back(static_cast<char>(c));
    } else {
      char buf[5];
      std::snprintf(buf, sizeof buf, "\\x%02X", c);
      out += buf;
    }
  }
  return out;
}

// ---------------------------------------------------------------------------------------
// The I/O threads: a few threads, each driving one curl multi handle.
//
// Everything a thread's multi handle touches (its easy handles, sockets and share handles) is
// used on that thread only: curl does not support sharing connections across threads. So each
// client has one connection pool (a share handle) per I/O thread, and its requests are spread
// over the threads by load. The bound of kMaxConnectionsPerHost running requests per client
// and the first-in first-out queue of the requests that wait for one are kept per client,
// under the client's lock: waiting requests never enter a multi handle.

using Clock = std::chrono::steady_clock;

class IoThread;

// One client's connection pool on one I/O thread: a curl share handle holding the connection
// cache (and DNS cache) with the locks curl asks for, the sockets of its kept connections, and
// the easy handles of finished requests for reuse. Destroyed on its thread (or once the thread
// has stopped).
struct Shard {
  CURLSH* share = nullptr;
  std::mutex locks[CURL_LOCK_DATA_LAST];
  // Easy handles of finished requests, with the settings that every request of the client on
  // this thread shares (for https URLs or not).
  struct Spare {
    CURL* easy;
    bool https;
  };
  std::vector<Spare> spare;
  KeptConnections kept;
  // The URL that the client's requests on this thread last went to, parsed once: curl takes the
  // parsed form (CURLOPT_CURLU) and copies it at each transfer instead of parsing the text and
  // writing it out again. Shared with the requests that were handed it, which keep it until they
  // end (curl reads it when the transfer starts, and again if it goes out a second time).
  std::string parsed_text;
  std::shared_ptr<CURLU> parsed;

  // The parsed form of `url`, or null when curl does not parse it (the transfer then parses the
  // text itself and fails as it always has).
  std::shared_ptr<CURLU> parsed_url(const std::string& url) {
    if (parsed && parsed_text == url) return parsed;
    parsed.reset();
    CURLU* handle = curl_url();
    if (!handle) return nullptr;
    // The flags curl gives a URL that it parses for a transfer itself.
    if (curl_url_set(handle, CURLUPART_URL, url.c_str(), CURLU_GUESS_SCHEME | CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
      curl_url_cleanup(handle);
      return nullptr;
    }
    try {
      parsed = std::shared_ptr<CURLU>(handle, curl_url_cleanup);
      parsed_text = url;
    } catch (const std::bad_alloc&) {
      parsed.reset();
      return nullptr;
    }
    return parsed;
  }

  ~Shard() {
    // The easy handles first: they refer to the share handle.
    for (const Spare& s : spare) curl_easy_cleanup(s.easy);
    if (share) curl_share_cleanup(share);
  }
  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<Shard*>(user)->locks[data].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* user) { static_cast<Shard*>(user)->locks[data].unlock(); }
};

// What the requests of one client share: settings, pools and the admission state.
struct ClientState {
  HttpLimits limits;
  TlsSettings tls;  // read by curl in place (CURL_BLOB_NOCOPY) while requests run
  std::shared_ptr<RequestGroup> group;
  // The header lines of a request without extra headers, shared by all of them (curl only
  // reads them).
  curl_slist* default_headers = nullptr;
  std::vector<Shard*> shards;  // one per I/O thread, handed to its thread when the client goes
  std::mutex mutex;            // guards what follows
  long running = 0;            // requests admitted to an I/O thread
  std::vector<long> running_on;
  std::deque<struct Request*> waiting;
  // Finished requests whose memory goes back on the thread that made them (a thread that posts),
  // not on the I/O thread: see bury().
  std::atomic<struct Request*> finished{nullptr};
  std::atomic<size_t> finished_count{0};

  // I/O thread: the request is done with (its transfer and callback are over). The request,
  // its URL, its body and its callback were allocated by the thread that posted it; freed on
  // the I/O thread they would take the lock of that thread's malloc arena against it at every
  // write (and seed the I/O thread's own caches with its chunks). So they wait here for the
  // next post() to free them, up to a bound past which the I/O thread frees them itself.
  void bury(struct Request* r);
  // Any thread (post()): frees the requests buried since the last call.
  void free_finished();

  ~ClientState();
};

struct Request {
  std::shared_ptr<HttpClient> client;  // keeps the client's state and pools alive
  ClientState* state = nullptr;
  size_t thread = 0;  // the I/O thread it was admitted to
  CURL* easy = nullptr;
  curl_slist* headers = nullptr;  // own header lines, when the request has extra headers
  std::string url;
  std::shared_ptr<CURLU> parsed_url;  // from its pool (Shard::parsed_url), on the I/O thread
  HttpBody body;
  std::string response;
  std::function<void(Status)> done;
  char error[CURL_ERROR_SIZE] = {0};
  // What the caller asked for beyond the request itself.
  size_t gzip_threshold = SIZE_MAX;  // SIZE_MAX also when the caller named content-encoding
  std::function<HttpBody(HttpBody)> rewrite;
  std::optional<Clock::time_point> deadline;
  long timeout_ms = 0;
  std::shared_ptr<RequestGroup> abort;
  // Progress, for the idle limit.
  curl_off_t sent = 0, received = 0;
  Clock::time_point last_progress;
  // The response: when its first byte came, whether its headers are complete, whether its body
  // passed what is kept of it.
  bool response_started = false;
  Clock::time_point response_start;
  bool headers_done = false;
  bool body_capped = false;
  double retry_after = -1;  // seconds, from a Retry-After header; -1 without one
  bool in_multi = false;
  // The kept connection it was about to reuse held bytes it never asked for: it goes out again,
  // on a fresh connection.
  bool unclean_connection = false;
  // Why the module ended the request on a time limit (null: it did not).
  const char* expired = nullptr;

  Request* next_finished = nullptr;  // in its client's list of finished requests

  ~Request() {
    // The easy handle goes first: it refers to a share handle that `client` owns.
    if (easy) curl_easy_cleanup(easy);
    if (headers) curl_slist_free_all(headers);
  }
};

// Finished requests waiting to be freed by a posting thread, at most; and the body size from
// which the I/O thread frees a body itself (large blocks cost their lock once per many bytes,
// and are not kept waiting for the next post).
constexpr size_t kMaxFinishedKept = 4096;
constexpr size_t kBodyFreedOnIoThread = 4096;

void ClientState::bury(Request* r) {
  if (r->easy) {  // the easy handle belongs to the I/O thread
    curl_easy_cleanup(r->easy);
    r->easy = nullptr;
  }
  std::string().swap(r->response);  // made on the I/O thread
  r->parsed_url.reset();
  if (r->body.size() >= kBodyFreedOnIoThread) r->body = HttpBody();
  if (finished_count.load(std::memory_order_relaxed) >= kMaxFinishedKept) {
    delete r;
    return;
  }
  finished_count.fetch_add(1, std::memory_order_relaxed);
  Request* head = finished.load(std::memory_order_relaxed);
  do {
    r->next_finished = head;
  } while (!finished.compare_exchange_weak(head, r, std::memory_order_release, std::memory_order_relaxed));
}

void ClientState::free_finished() {
  if (finished.load(std::memory_order_relaxed) == nullptr) return;
  Request* r = finished.exchange(nullptr, std::memory_order_acquire);
  size_t n = 0;
  while (r != nullptr) {
    Request* next = r->next_finished;
    delete r;
    r = next;
    ++n;
  }
  finished_count.fetch_sub(n, std::memory_order_relaxed);
}

ClientState::~ClientState() {
  free_finished();
  if (default_headers) curl_slist_free_all(default_headers);
}

Status transport_failure(std::string text) {
  ModuleError error(ErrorStatus::Cancelled, "");
  error.with_cause(generic_failure(std::move(text)));
  return error;
}

// The cause of a request's cancellation (its write aborted, its environment gone), or null.
// The response callbacks cut a cancelled transfer short, so that a response arriving before the
// I/O thread has seen the cancellation never completes it and returns its connection to the pool.
const char* cancellation_of(const Request* r) {
  if (r->abort && r->abort->cancelled()) return r->abort->reason().c_str();
  if (r->state->group && r->state->group->cancelled()) return r->state->group->reason().c_str();
  return nullptr;
}

// Keeps the body up to kMaxErrorBody bytes; past that the transfer ends (curl reports a write
// error, which finish() takes for a complete response) and its connection is closed, so that an
// endless body costs neither memory nor time.
size_t collect_body(char* data, size_t size, size_t count, void* user) {
  auto* r = static_cast<Request*>(user);
  if (cancellation_of(r)) return 0;
  size_t n = size * count;
  size_t room = kMaxErrorBody - r->response.size();
  r->response.append(data, std::min(n, room));
  if (n > room) {
    r->body_capped = true;
    return 0;
  }
  return n;
}

// A Retry-After value as seconds from now: delay-seconds, or an HTTP date (a date already past
// gives 0); -1 when it is neither.
double retry_after_seconds(const std::string& value) {
  if (value.empty()) return -1;
  if (value.find_first_not_of("0123456789") == std::string::npos) {
    return value.size() > 9 ? 1e9 : std::stod(value);
  }
  time_t when = curl_getdate(value.c_str(), nullptr);
  if (when < 0) return -1;
  double seconds = std::difftime(when, std::time(nullptr));
  return seconds > 0 ? seconds : 0;
}

// Notes when the response began and when its header section is complete (the blank line that
// ends the headers of a final response, not of an interim 1xx one).
size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* r = static_cast<Request*>(user);
  if (cancellation_of(r)) return 0;
  size_t n = size * count;
  if (!r->response_started) {
    r->response_started = true;
    r->response_start = Clock::now();
  }
  if ((n == 2 && data[0] == '\r' && data[1] == '\n') || (n == 1 && data[0] == '\n')) {
    long status = 0;
    curl_easy_getinfo(r->easy, CURLINFO_RESPONSE_CODE, &status);
    r->headers_done = status >= 200;
  } else {
    r->headers_done = false;
    constexpr std::string_view kRetryAfter = "retry-after:";
    if (n > kRetryAfter.size() && n < 256 && iequals(std::string_view(data, kRetryAfter.size()), kRetryAfter)) {
      std::string value(data + kRetryAfter.size(), n - kRetryAfter.size());
      while (!value.empty() && (value.back() == '\r' || value.back() == '\n' || value.back() == ' ')) value.pop_back();
      size_t first = value.find_first_not_of(" \t");
      value.erase(0, first == std::string::npos ? value.size() : first);
      r->retry_after = retry_after_seconds(value);
    }
  }
  return n;
}

// gzip (level 1: line protocol compresses well even so, and the I/O thread stays quick) in one
// pass over the body, with libdeflate (whole-buffer, about twice zlib's speed at this level and
// a better ratio) and a compressor kept per I/O thread. Null when it fails.
std::optional<HttpBody> gzip_body(std::string_view in) {
  struct Compressor {
    libdeflate_compressor* c = libdeflate_alloc_compressor(1);
    ~Compressor() {
      if (c) libdeflate_free_compressor(c);
    }
  };
  thread_local Compressor compressor;
  if (!compressor.c) return std::nullopt;
  size_t bound = libdeflate_gzip_compress_bound(compressor.c, in.size());
  HttpBody out(bound);
  size_t size = libdeflate_gzip_compress(compressor.c, in.data(), in.size(), out.data(), bound);
  if (size == 0) return std::nullopt;
  out.truncate(size);
  return out;
}

// A copy of a header list with one more line; null when curl runs out of memory.
curl_slist* with_line(const curl_slist* list, const char* line) {
  curl_slist* out = nullptr;
  for (const curl_slist* l = list; l; l = l->next) {
    curl_slist* next = curl_slist_append(out, l->data);
    if (!next) {
      curl_slist_free_all(out);
      return nullptr;
    }
    out = next;
  }
  curl_slist* next = curl_slist_append(out, line);
  if (!next) curl_slist_free_all(out);
  return next;
}

std::string duration_text(long ms) {
  if (ms % 1000 == 0) return std::to_string(ms / 1000) + " s";
  return std::to_string(ms) + " ms";
}

// Ends a request that never reached curl, on the calling thread.
void fail_now(Request* r, Status outcome) {
  auto done = std::move(r->done);
  delete r;
  if (done) done(std::move(outcome));
}

// The process-wide set of I/O threads.
class Transport {
 public:
  static size_t thread_count() {
    // Loopback and LAN round trips cost a thread mostly kernel time per request; a few threads
    // let one client's connections make progress in parallel.
    static const size_t n = std::clamp<size_t>(std::thread::hardware_concurrency() / 4, 1, 4);
    return n;
  }
  Status start();
  void stop();
  IoThread& thread(size_t i) { return *threads_[i]; }

  // Any thread: admits the request to an I/O thread when its client has a free slot, or
  // queues it behind the client's waiting requests.
  void admit(Request* r);
  // I/O thread `from`: the request's slot is free again; admits the client's next waiting
  // requests (those for this thread run here and now through `run_here`).
  template <class RunHere>
  void release(ClientState& c, size_t from, RunHere&& run_here);
  // Any thread: cancels the requests of a group on every thread, and those of its requests
  // that wait for a connection.
  void cancel(const std::shared_ptr<RequestGroup>& group);
  // Fails the waiting requests whose own timeout has passed.
  void expire_waiting(Clock::time_point now);
  // Any thread: destroys the client's pools on their threads.
  void retire(ClientState& c);
  // Clients whose waiting requests stop() drops.
  void enrol(ClientState* c) {
    std::lock_guard lock(clients_mutex_);
    clients_.insert(c);
  }

 private:
  static size_t least_loaded(const ClientState& c) {
    size_t best = 0;
    for (size_t i = 1; i < c.running_on.size(); ++i)
      if (c.running_on[i] < c.running_on[best]) best = i;
    return best;
  }
  std::mutex lifecycle_;
  std::vector<std::unique_ptr<IoThread>> threads_;
  std::mutex clients_mutex_;
  std::unordered_set<ClientState*> clients_;
};

Transport& transport() {
  static Transport* t = new Transport;  // never destroyed: no joins in static destructors
  return *t;
}

// What an I/O thread's event loop has seen of a kept connection's socket since the connection
// was kept: it stayed registered for reading (IoThread::on_socket), so bytes or the end of the
// stream arriving on it show up as an event, and no look at the socket is needed before reuse.
enum class KeptSocketWatch {
  kUnwatched,  // not watched since it was kept: look at the socket itself
  kQuiet,      // watched, and nothing arrived
  kReadable,   // bytes or the end of the stream arrived while it was kept
};
KeptSocketWatch kept_socket_watch(size_t thread, int socket);

// curl's socket callbacks for the connections of the I/O thread `user`, which follows the
// sockets it opened until they close (IoThread::on_socket).
curl_socket_t open_connection_socket(void* user, curlsocktype purpose, curl_sockaddr* address);
int close_connection_socket(void* user, curl_socket_t socket);

// Called by curl once the request has its connection, before anything is sent. A kept connection
// that holds bytes (or its end) is not used: see kept_connections.h. Nothing has been sent on
// it, so the request can go out on a fresh connection as it is (IoThread::finish).
int before_sending(void* user, char* remote_ip, char*, int remote_port, int local_port) {
  auto* r = static_cast<Request*>(user);
  long opened = 0;
  curl_easy_getinfo(r->easy, CURLINFO_NUM_CONNECTS, &opened);
  if (opened > 0) return CURL_PREREQFUNC_OK;  // a fresh connection
  ConnectionAddress address{remote_ip, remote_port, local_port};
  Shard* shard = r->state->shards[r->thread];
  int socket = shard->kept.socket_of(address);
  if (socket < 0) return CURL_PREREQFUNC_OK;
  switch (kept_socket_watch(r->thread, socket)) {
    case KeptSocketWatch::kQuiet: return CURL_PREREQFUNC_OK;
    case KeptSocketWatch::kReadable:
      if (!KeptConnections::is_connection(socket, address)) return CURL_PREREQFUNC_OK;
      break;
    case KeptSocketWatch::kUnwatched:
      if (!shard->kept.holds_unasked_bytes(address)) return CURL_PREREQFUNC_OK;
      break;
  }
  shard->kept.closed(address);  // aborting the transfer closes the connection
  r->unclean_connection = true;
  return CURL_PREREQFUNC_ABORT;
}

// Sets up the easy handle of a request (on its I/O thread, so that the JavaScript thread only
// hands the request over), reusing one that an earlier request of the client left there: such a
// handle keeps the settings that the client's requests share, and only the request's own are
// set. False when curl cannot make one.
bool prepare(Request* r) {
  Shard* shard = r->state->shards[r->thread];
  const bool https = iequals(std::string_view(r->url).substr(0, 6), "https:");
  CURL* easy = nullptr;
  bool configured = false;
  if (!shard->spare.empty()) {
    Shard::Spare spare = shard->spare.back();
    shard->spare.pop_back();
    easy = spare.easy;
    configured = spare.https == https;
    if (!configured) curl_easy_reset(easy);
  } else {
    easy = curl_easy_init();
    if (!easy) return false;
  }
  r->easy = easy;
  curl_easy_setopt(easy, CURLOPT_PRIVATE, r);
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, r->error);
  r->parsed_url = shard->parsed_url(r->url);
  curl_easy_setopt(easy, CURLOPT_CURLU, r->parsed_url.get());
  curl_easy_setopt(easy, CURLOPT_URL, r->url.c_str());
  curl_easy_setopt(easy, CURLOPT_POST, 1L);
  curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(r->body.size()));
  curl_easy_setopt(easy, CURLOPT_POSTFIELDS, r->body.size() ? r->body.data() : "");
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, r->headers ? r->headers : r->state->default_headers);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, r);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, r);
  curl_easy_setopt(easy, CURLOPT_PREREQDATA, r);
  if (configured) {
    curl_easy_setopt(easy, CURLOPT_FRESH_CONNECT, 0L);  // set when the last request went out again
    return true;
  }
  curl_easy_setopt(easy, CURLOPT_SHARE, shard->share);
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(easy, CURLOPT_ACCEPT_ENCODING, "gzip");
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &collect_body);
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &on_header);
  curl_easy_setopt(easy, CURLOPT_PREREQFUNCTION, &before_sending);
  IoThread* thread = &transport().thread(r->thread);
  curl_easy_setopt(easy, CURLOPT_OPENSOCKETFUNCTION, &open_connection_socket);
  curl_easy_setopt(easy, CURLOPT_OPENSOCKETDATA, thread);
  curl_easy_setopt(easy, CURLOPT_CLOSESOCKETFUNCTION, &close_connection_socket);
  curl_easy_setopt(easy, CURLOPT_CLOSESOCKETDATA, thread);
  curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, r->state->limits.connect_timeout_ms);
  // Only for https: curl copies the TLS settings of a transfer into a new connection record at
  // every transfer, even one that then reuses a kept-alive connection, and for the roots that
  // was a copy of some 200 KB (and an mmap of it) per write.
  if (!https) return true;
  const TlsSettings& tls = r->state->tls;
  curl_blob roots{const_cast<char*>(tls.roots.data()), tls.roots.size(), CURL_BLOB_NOCOPY};
  curl_easy_setopt(easy, CURLOPT_CAINFO_BLOB, &roots);
  curl_easy_setopt(easy, CURLOPT_CAPATH, static_cast<char*>(nullptr));
  if (!tls.cert.empty()) {
    curl_blob cert{const_cast<char*>(tls.cert.data()), tls.cert.size(), CURL_BLOB_NOCOPY};
    curl_blob key{const_cast<char*>(tls.key.data()), tls.key.size(), CURL_BLOB_NOCOPY};
    curl_easy_setopt(easy, CURLOPT_SSLCERT_BLOB, &cert);
    curl_easy_setopt(easy, CURLOPT_SSLCERTTYPE, "PEM");
    curl_easy_setopt(easy, CURLOPT_SSLKEY_BLOB, &key);
    curl_easy_setopt(easy, CURLOPT_SSLKEYTYPE, "PEM");
  }
  return true;
}

// Hands a finished request's easy handle back to its pool for the next request, or frees it.
// The handle keeps its settings: what points into the request is set again by the next one
// (prepare), and the error buffer and private pointer are cleared now.
void recycle(Request* r) {
  constexpr size_t kMaxSpare = 64;
  Shard* shard = r->state->shards[r->thread];
  if (r->easy && shard->spare.size() < kMaxSpare) {
    curl_easy_setopt(r->easy, CURLOPT_ERRORBUFFER, static_cast<char*>(nullptr));
    curl_easy_setopt(r->easy, CURLOPT_PRIVATE, static_cast<void*>(nullptr));
    shard->spare.push_back({r->easy, iequals(std::string_view(r->url).substr(0, 6), "https:")});
    r->easy = nullptr;
  }
}

// One I/O thread. Its loop is event-driven: curl tells it which sockets to watch (epoll) and
// when to call back (one timer); it tells curl only about the sockets that are ready, so the
// work per turn follows the transfers that moved, not the transfers that exist.
class IoThread {
 public:
  explicit IoThread(size_t index) : index_(index) {}

  Status start_if_stopped() {
    {
      std::lock_guard lock(mutex_);
      if (running_) return {};
    }
    int epoll_fd = epoll_create1(EPOLL_CLOEXEC);
    int wake_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    CURLM* multi = curl_multi_init();
    epoll_event wake_event{};
    wake_event.events = EPOLLIN;
    wake_event.data.fd = wake_fd;
    if (!multi || epoll_fd < 0 || wake_fd < 0 || epoll_ctl(epoll_fd, EPOLL_CTL_ADD, wake_fd, &wake_event) != 0) {
      if (multi) curl_multi_cleanup(multi);
      if (epoll_fd >= 0) close(epoll_fd);
      if (wake_fd >= 0) close(wake_fd);
      return generic_failure("The HTTP transport could not be initialised (curl_multi_init or epoll failed)");
    }
    // The bound is kept by admission (Transport::admit); curl's own limit is a second guard.
    curl_multi_setopt(multi, CURLMOPT_MAX_HOST_CONNECTIONS, kMaxConnectionsPerHost);
    curl_multi_setopt(multi, CURLMOPT_SOCKETFUNCTION, &IoThread::on_socket);
    curl_multi_setopt(multi, CURLMOPT_SOCKETDATA, this);
    curl_multi_setopt(multi, CURLMOPT_TIMERFUNCTION, &IoThread::on_timer);
    curl_multi_setopt(multi, CURLMOPT_TIMERDATA, this);
    {
      std::lock_guard lock(mutex_);
      multi_ = multi;
      epoll_fd_ = epoll_fd;
      wake_fd_ = wake_fd;
      stopping_ = false;
      woken_ = false;
      running_ = true;
      sockets_.clear();  // the sockets of kept connections are in no epoll set of this run
    }
    try {
      thread_ = std::thread([this] { loop(); });
      runtime::name_thread(thread_, "zephyxdb-http");
    } catch (const std::exception& e) {
      std::lock_guard lock(mutex_);
      running_ = false;
      curl_multi_cleanup(multi_);
      close(epoll_fd_);
      close(wake_fd_);
      multi_ = nullptr;
      return generic_failure(std::string("The HTTP transport could not start its thread: ") + e.what());
    }
    return {};
  }

  void stop() {
    {
      std::lock_guard lock(mutex_);
      if (!running_) return;
      stopping_ = true;
      wake();
    }
    if (std::this_thread::get_id() == thread_.get_id()) {
      thread_.detach();  // cannot happen through the public API; never join oneself
    } else if (thread_.joinable()) {
      thread_.join();
    }
  }

  bool is_current() const { return std::this_thread::get_id() == thread_id_; }

  // Any thread. Hands an admitted request over; false (the request untouched) when the
  // thread is not running.
  bool submit(Request* request) {
    std::lock_guard lock(mutex_);
    if (!running_ || stopping_) return false;
    inbox_.push_back(request);
    wake();
    return true;
  }

  void cancel(std::shared_ptr<RequestGroup> group) {
    std::lock_guard lock(mutex_);
    if (!running_ || stopping_) return;
    cancelled_.push_back(std::move(group));
    wake();
  }

  // Destroys a client's pool on this thread, between transfers, or at once when the thread
  // is not running (then nothing else can be using it).
  void retire(Shard* shard) {
    {
      std::lock_guard lock(mutex_);
      if (running_ && !stopping_ && std::this_thread::get_id() != thread_id_) {
        retired_.push_back(shard);
        wake();
        return;
      }
    }
    delete shard;
  }

  // This thread: starts an admitted request now.
  void run(Request* r) {
    live_.insert(r);
    if (r->state->group && r->state->group->cancelled()) {
      finish(r, CURLE_OK, r->state->group->reason().c_str());
      return;
    }
    if (r->abort && r->abort->cancelled()) {
      finish(r, CURLE_OK, r->abort->reason().c_str());
      return;
    }
    if (const char* failure = shape_body(r)) {
      finish(r, CURLE_OK, failure);
      return;
    }
    if (r->deadline && (!earliest_deadline_ || *r->deadline < *earliest_deadline_)) earliest_deadline_ = r->deadline;
    if (!prepare(r)) {
      finish(r, CURLE_FAILED_INIT, "The HTTP transport could not create a request (curl_easy_init failed)");
      return;
    }
    r->last_progress = Clock::now();
    CURLMcode rc = curl_multi_add_handle(multi_, r->easy);
    if (rc != CURLM_OK) {
      finish(r, CURLE_FAILED_INIT, curl_multi_strerror(rc));
      return;
    }
    r->in_multi = true;
    running_transfers_++;
  }

 private:
  // The body as it is sent: rewritten, then compressed from the threshold on. Returns why it
  // cannot be sent, or null.
  static const char* shape_body(Request* r) {
    try {
      if (r->rewrite) {
        r->body = r->rewrite(std::move(r->body));
        r->rewrite = nullptr;
      }
      if (r->body.size() >= r->gzip_threshold) {
        std::optional<HttpBody> packed = gzip_body(r->body.view());
        if (!packed) return "The request body could not be compressed";
        curl_slist* headers = with_line(r->headers ? r->headers : r->state->default_headers, "Content-Encoding: gzip");
        if (!headers) return "Out of memory while building the request headers";
        if (r->headers) curl_slist_free_all(r->headers);
        r->headers = headers;
        r->body = std::move(*packed);
      }
    } catch (const std::bad_alloc&) {
      return "Out of memory while preparing the request body";
    }
    return nullptr;
  }

  // Under mutex_. Only the first hand-over since the thread last looked writes to the event
  // descriptor: the later ones find a wake-up already on its way.
  void wake() {
    if (woken_) return;
    woken_ = true;
    uint64_t one = 1;
    [[maybe_unused]] ssize_t n = write(wake_fd_, &one, sizeof one);
  }

  // curl's interest in a socket, kept in epoll. A connection's socket that curl stops watching
  // when its transfer ends (it goes back to the pool) stays registered for reading: while the
  // connection is kept nothing should arrive, so it costs no wake-up, spares an epoll_ctl to
  // remove it and another to add it back at its next transfer, and whatever does arrive (bytes
  // nobody asked for, the end of the stream) shows up as an event that marks the connection
  // unfit for reuse (kept_connections.h), so its next transfer need not look at the socket.
  static int on_socket(CURL*, curl_socket_t socket, int what, void* user, void* registered) {
    auto* self = static_cast<IoThread*>(user);
    // Only the sockets opened through this thread are followed here: their closing is seen too
    // (close_connection_socket), so the view of them never outlives them.
    SocketState* state = self->socket_state(socket);
    if (state && !state->opened_here) state = nullptr;
    if (what == CURL_POLL_REMOVE) {
      if (state && state->registered && state->events == EPOLLIN && !state->readable) {
        state->kept = true;
      } else {
        epoll_ctl(self->epoll_fd_, EPOLL_CTL_DEL, socket, nullptr);
        if (state) state->registered = false;
      }
      curl_multi_assign(self->multi_, socket, nullptr);
      return 0;
    }
    epoll_event event{};
    event.data.fd = socket;
    if (what & CURL_POLL_IN) event.events |= EPOLLIN;
    if (what & CURL_POLL_OUT) event.events |= EPOLLOUT;
    bool known = state ? state->registered : registered != nullptr;
    bool done = known && state && state->events == event.events;
    if (!done && known) done = epoll_ctl(self->epoll_fd_, EPOLL_CTL_MOD, socket, &event) == 0 || errno != ENOENT;
    if (!done) {
      done = epoll_ctl(self->epoll_fd_, EPOLL_CTL_ADD, socket, &event) == 0 ||
             (errno == EEXIST && epoll_ctl(self->epoll_fd_, EPOLL_CTL_MOD, socket, &event) == 0);
    }
    if (state) {
      state->registered = done;
      state->events = event.events;
      state->kept = false;
    }
    if (done && !registered) curl_multi_assign(self->multi_, socket, self);  // any non-null marker
    return 0;
  }

  // This thread's view of a socket number (null for a number it cannot follow).
  struct SocketState {
    bool opened_here = false;  // a connection's socket that curl opened through this thread
    bool registered = false;   // in epoll, for `events`
    uint32_t events = 0;
    bool kept = false;      // its transfer has ended, and it stays registered while kept
    bool readable = false;  // something arrived while it was kept (then it left epoll)
  };
  SocketState* socket_state(curl_socket_t socket) {
    constexpr curl_socket_t kMaxFollowed = 1 << 20;
    if (socket < 0 || socket >= kMaxFollowed) return nullptr;
    if (static_cast<size_t>(socket) >= sockets_.size()) sockets_.resize(static_cast<size_t>(socket) + 1);
    return &sockets_[static_cast<size_t>(socket)];
  }

 public:
  // This thread: a connection's socket opened or closed through curl's callbacks.
  void opened(curl_socket_t socket) {
    if (!is_current()) return;  // no transfer runs elsewhere; a restart forgets every socket
    if (SocketState* state = socket_state(socket)) {
      *state = SocketState{};
      state->opened_here = true;
    }
  }
  void closed(curl_socket_t socket) {
    if (!is_current()) return;
    if (socket >= 0 && static_cast<size_t>(socket) < sockets_.size()) sockets_[static_cast<size_t>(socket)] = {};
  }
  KeptSocketWatch watch_of(int socket) const {
    if (socket < 0 || static_cast<size_t>(socket) >= sockets_.size()) return KeptSocketWatch::kUnwatched;
    const SocketState& state = sockets_[static_cast<size_t>(socket)];
    if (state.readable) return KeptSocketWatch::kReadable;
    return state.kept && state.registered ? KeptSocketWatch::kQuiet : KeptSocketWatch::kUnwatched;
  }

 private:
  // An event on a kept socket: the connection is unfit for reuse, and leaves epoll (its event
  // would come back at every wait). True when `socket` is kept.
  bool note_kept_event(int socket) {
    if (socket < 0 || static_cast<size_t>(socket) >= sockets_.size()) return false;
    SocketState& state = sockets_[static_cast<size_t>(socket)];
    if (!state.kept || !state.registered) return false;
    epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, socket, nullptr);
    state.registered = false;
    state.readable = true;
    return true;
  }

  static int on_timer(CURLM*, long timeout_ms, void* user) {
    auto* self = static_cast<IoThread*>(user);
    if (timeout_ms < 0) {
      self->timer_set_ = false;
    } else {
      self->timer_set_ = true;
      self->timer_ = Clock::now() + std::chrono::milliseconds(timeout_ms);
    }
    return 0;
  }

  static long ms_until(Clock::time_point t, Clock::time_point now) {
    return static_cast<long>(std::chrono::ceil<std::chrono::milliseconds>(t - now).count());
  }

  void loop() {
    {
      std::lock_guard lock(mutex_);
      thread_id_ = std::this_thread::get_id();
    }
    std::vector<Request*> incoming;
    std::vector<Shard*> retired;
    std::vector<std::shared_ptr<RequestGroup>> cancelled;
    epoll_event events[64];
    Clock::time_point next_idle_check = Clock::now() + kIdleCheck;
    for (;;) {
      bool stopping;
      {
        std::lock_guard lock(mutex_);
        incoming.swap(inbox_);
        retired.swap(retired_);
        cancelled.swap(cancelled_);
        woken_ = false;
        stopping = stopping_;
      }
      for (Shard* shard : retired) delete shard;
      retired.clear();
      if (stopping) {
        for (Request* r : incoming) delete r;
        break;
      }
      {
        WakeBatch batch;  // requests that fail at once wake their waiters together
        for (Request* r : incoming) run(r);
        incoming.clear();
        for (auto& group : cancelled) cancel_group(group.get());
        cancelled.clear();
      }

      // Sleep until a socket is ready, curl's timer is due or work is handed over; while
      // transfers run, wake at least once per idle check.
      Clock::time_point now = Clock::now();
      long wait_ms = -1;
      if (timer_set_) wait_ms = std::max<long>(0, ms_until(timer_, now));
      if (running_transfers_ > 0) {
        long check = std::max<long>(0, ms_until(next_idle_check, now));
        wait_ms = wait_ms < 0 ? check : std::min(wait_ms, check);
      }
      if (earliest_deadline_) {
        long due = std::max<long>(0, ms_until(*earliest_deadline_, now));
        wait_ms = wait_ms < 0 ? due : std::min(wait_ms, due);
      }
      int ready = epoll_wait(epoll_fd_, events, 64, static_cast<int>(wait_ms));
      // The requests that end in this turn wake their waiters (JavaScript) once, at its end.
      WakeBatch batch;
      int still_running = 0;
      // Kept connections first: what arrived on them must be noted before curl, acting on the
      // other events, may pick one of them for a transfer.
      for (int i = 0; i < ready; ++i) {
        if (events[i].data.fd != wake_fd_ && note_kept_event(events[i].data.fd)) events[i].data.fd = -1;
      }
      for (int i = 0; i < ready; ++i) {
        int fd = events[i].data.fd;
        if (fd < 0) continue;
        if (fd == wake_fd_) {
          uint64_t count;
          [[maybe_unused]] ssize_t n = read(wake_fd_, &count, sizeof count);
          continue;
        }
        int flags = 0;
        if (events[i].events & EPOLLIN) flags |= CURL_CSELECT_IN;
        if (events[i].events & EPOLLOUT) flags |= CURL_CSELECT_OUT;
        if (events[i].events & (EPOLLERR | EPOLLHUP)) flags |= CURL_CSELECT_ERR;
        curl_multi_socket_action(multi_, fd, flags, &still_running);
      }
      // curl's timer, then the transfers that ended. Those end by admitting the client's next
      // waiting requests, whose transfers are due at once (curl sets its timer to 0 as they are
      // added): they start in this turn too, on the connections just left (all the events that
      // arrived on kept connections by this turn's wait are noted). Bounded, so that requests
      // that fail as they start cannot keep the thread from its sockets.
      for (int round = 0; round < kStartRounds; ++round) {
        if (timer_set_ && Clock::now() >= timer_) {
          timer_set_ = false;
          curl_multi_socket_action(multi_, CURL_SOCKET_TIMEOUT, 0, &still_running);
        } else if (round > 0) {
          break;
        }
        finish_ended();
      }
      now = Clock::now();
      if (now >= next_idle_check || (earliest_deadline_ && now >= *earliest_deadline_)) {
        check_idle(now);
        if (index_ == 0) transport().expire_waiting(now);
        next_idle_check = now + kIdleCheck;
      }
    }
    // Stopping: requests in flight are dropped, their callbacks destroyed uncalled.
    for (Request* r : live_) {
      if (r->in_multi) curl_multi_remove_handle(multi_, r->easy);
      delete r;
    }
    live_.clear();
    running_transfers_ = 0;
    std::vector<Shard*> left;
    {
      std::lock_guard lock(mutex_);
      running_ = false;
      left.swap(retired_);
      for (Request* r : inbox_) delete r;
      inbox_.clear();
      curl_multi_cleanup(multi_);
      multi_ = nullptr;
      close(epoll_fd_);
      close(wake_fd_);
      epoll_fd_ = wake_fd_ = -1;
      thread_id_ = {};
    }
    for (Shard* shard : left) delete shard;
  }

  // Ends the requests whose transfers curl has finished.
  void finish_ended() {
    int queued = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi_, &queued)) {
      if (msg->msg != CURLMSG_DONE) continue;
      Request* r = nullptr;
      curl_easy_getinfo(msg->easy_handle, CURLINFO_PRIVATE, &r);
      CURLcode result = msg->data.result;  // read before the handle is removed
      const char* cancelled = result == CURLE_WRITE_ERROR ? cancellation_of(r) : nullptr;
      if (cancelled) finish(r, CURLE_OK, cancelled);  // cut short by a response callback
      else finish(r, result, nullptr);
    }
  }

  // Fails the transfers that have neither sent nor received a byte for their idle limit,
  // whose response has not arrived whole within it, or whose own timeout has passed.
  void check_idle(Clock::time_point now) {
    std::vector<Request*> idle;
    earliest_deadline_.reset();
    const auto limit = [](const Request* r) { return std::chrono::milliseconds(r->state->limits.idle_timeout_ms); };
    for (Request* r : live_) {
      if (!r->in_multi) continue;
      if (r->deadline) {
        if (now >= *r->deadline) {
          r->expired = "deadline";
          idle.push_back(r);
          continue;
        }
        if (!earliest_deadline_ || *r->deadline < *earliest_deadline_) earliest_deadline_ = r->deadline;
      }
      if (r->response_started && now - r->response_start >= limit(r)) {
        r->expired = "response";
        idle.push_back(r);
        continue;
      }
      curl_off_t sent = 0, received = 0;
      curl_easy_getinfo(r->easy, CURLINFO_SIZE_UPLOAD_T, &sent);
      curl_easy_getinfo(r->easy, CURLINFO_SIZE_DOWNLOAD_T, &received);
      // Response headers count as progress too: they are not part of the download size.
      long header_bytes = 0;
      curl_easy_getinfo(r->easy, CURLINFO_HEADER_SIZE, &header_bytes);
      received += header_bytes;
      if (sent != r->sent || received != r->received) {
        r->sent = sent;
        r->received = received;
        r->last_progress = now;
      } else if (now - r->last_progress >= limit(r)) {
        r->expired = "idle";
        idle.push_back(r);
      }
    }
    for (Request* r : idle) finish(r, CURLE_OPERATION_TIMEDOUT, nullptr);
  }

  void cancel_group(RequestGroup* group) {
    std::vector<Request*> doomed;
    for (Request* r : live_)
      if (r->state->group.get() == group || r->abort.get() == group) doomed.push_back(r);
    // Their clients' waiting requests follow as the slots come free (release() fails them).
    for (Request* r : doomed) finish(r, CURLE_OK, group->reason().c_str());
  }

  // Ends a request: takes it out of the multi handle (a transfer cut short closes its
  // connection), lets the client's next waiting request in, and reports the outcome.
  // `text` with CURLE_OK marks a request that the module ended (the text is the cause).
  void finish(Request* r, CURLcode result, const char* text) {
    if (r->in_multi && text == nullptr && !r->expired && left_unsent(r, result)) {
      if (const char* cancelled = cancellation_of(r)) {
        // Cancelled meanwhile: it ends with its cancellation rather than going out again.
        result = CURLE_OK;
        text = cancelled;
      } else if (!send_on_fresh_connection(r)) {
        result = CURLE_FAILED_INIT;
        text = "The HTTP transport could not send the request again on a fresh connection";
      } else {
        return;
      }
    }
    live_.erase(r);
    bool completed = r->in_multi && text == nullptr && !r->expired && result == CURLE_OK && r->headers_done;
    if (r->in_multi) {
      note_connection(r, text == nullptr && !r->expired);
      curl_multi_remove_handle(multi_, r->easy);
      r->in_multi = false;
      running_transfers_--;
    }
    Status outcome = outcome_of(r, result, text);
    if (completed) recycle(r);
    auto done = std::move(r->done);
    ClientState& state = *r->state;
    std::shared_ptr<HttpClient> keep = std::move(r->client);  // the state lives until admission is done
    transport().release(state, index_, [this](Request* next) { run(next); });
    if (done) done(std::move(outcome));
    r->done = std::move(done);  // what it holds was made where the request was posted
    state.bury(r);
    keep.reset();  // may release the last handle on the client, which retires its pools
  }

  // Whether curl ended the transfer with its request not delivered whole on a kept connection
  // that was no longer fit for it, so that the server cannot have acted on it: the connection
  // held bytes nobody asked for (before_sending, nothing sent), or the server closed it as the
  // request came and the reset met the body on its way out (the server never had the whole
  // request; curl itself retries such a connection only while the request head goes out, or
  // when the request went out whole and no answer came).
  static bool left_unsent(Request* r, CURLcode result) {
    if (result == CURLE_ABORTED_BY_CALLBACK) return r->unclean_connection;
    if (result != CURLE_SEND_ERROR || r->response_started) return false;
    long opened = 0;
    curl_easy_getinfo(r->easy, CURLINFO_NUM_CONNECTS, &opened);
    return opened == 0;  // on a kept connection; a fresh one that fails so is a failure
  }

  // The request goes out again, on a new connection (left_unsent). False when curl refuses it.
  bool send_on_fresh_connection(Request* r) {
    note_connection(r, false);  // curl closes the old one
    curl_multi_remove_handle(multi_, r->easy);
    r->unclean_connection = false;
    r->error[0] = 0;
    curl_easy_setopt(r->easy, CURLOPT_FRESH_CONNECT, 1L);
    if (curl_multi_add_handle(multi_, r->easy) == CURLM_OK) return true;
    r->in_multi = false;
    running_transfers_--;
    return false;
  }

  // Keeps the pool's note of the connection a transfer leaves: on its socket when curl kept it
  // (`curl_done`: curl ended the transfer itself), gone otherwise (the module ends a running
  // transfer by removing it, which closes its connection). Before the handle leaves the multi
  // handle, while curl still knows the connection.
  void note_connection(Request* r, bool curl_done) {
    char* ip = nullptr;
    long remote_port = 0, local_port = 0;
    curl_easy_getinfo(r->easy, CURLINFO_PRIMARY_IP, &ip);
    curl_easy_getinfo(r->easy, CURLINFO_PRIMARY_PORT, &remote_port);
    curl_easy_getinfo(r->easy, CURLINFO_LOCAL_PORT, &local_port);
    if (!ip || !*ip || local_port <= 0) return;  // it never had a connection
    ConnectionAddress address{ip, remote_port, local_port};
    KeptConnections& kept = r->state->shards[r->thread]->kept;
    curl_socket_t socket = CURL_SOCKET_BAD;
    if (curl_done) curl_easy_getinfo(r->easy, CURLINFO_ACTIVESOCKET, &socket);
    if (socket == CURL_SOCKET_BAD) {
      kept.closed(address);
    } else {
      kept.kept(address, socket);
    }
  }

  static Status outcome_of(Request* r, CURLcode result, const char* text) {
    if (text != nullptr && result == CURLE_OK) return transport_failure(text);
    // A body past what is kept ends the transfer with a write error: the response itself was
    // whole up to there.
    if (result == CURLE_OK || (result == CURLE_WRITE_ERROR && r->body_capped && !r->expired)) {
      if (!r->headers_done) return transport_failure("The connection closed before the response headers were complete");
      long status = 0;
      curl_easy_getinfo(r->easy, CURLINFO_RESPONSE_CODE, &status);
      Status outcome = map_http_status(status, std::move(r->response));
      if (!outcome.ok() && r->retry_after >= 0) {
        ModuleError error = std::move(outcome).error();
        error.with_number("retryAfter", r->retry_after);
        return error;
      }
      return outcome;
    }
    if (r->expired) {
      std::string_view why = r->expired;
      if (why == "deadline")
        return transport_failure("The request timed out: it was not done within its timeout of " +
                                 duration_text(r->timeout_ms));
      if (why == "response")
        return transport_failure("The request timed out: the response did not arrive whole within " +
                                 duration_text(r->state->limits.idle_timeout_ms) + " of its first byte");
      return transport_failure("The request timed out: nothing was sent or received for " +
                               duration_text(r->state->limits.idle_timeout_ms));
    }
    // curl's words for an answer without a status line name a protocol nobody uses any more;
    // what answers so is a port that speaks something else.
    if (result == CURLE_UNSUPPORTED_PROTOCOL && !text && std::strstr(r->error, "HTTP/0.9")) {
      return transport_failure(
          "The response is not HTTP/1.x: it does not begin with a status line (a port that speaks another "
          "protocol answers so, HTTP/2 only for one, as gRPC does)");
    }
    // The one time limit curl itself keeps is the connect limit.
    std::string message = result == CURLE_OPERATION_TIMEDOUT
                              ? "The connection timed out: it was not established within " +
                                    duration_text(r->state->limits.connect_timeout_ms)
                              : curl_easy_strerror(result);
    const char* detail = text ? text : r->error;
    if (detail && *detail) {
      message += ": ";
      message += detail;
      while (!message.empty() && (message.back() == '\n' || message.back() == '\r')) message.pop_back();
    }
    return transport_failure(std::move(message));
  }

  // How often running transfers are checked for the idle limit.
  static constexpr std::chrono::milliseconds kIdleCheck{250};
  // Runs of curl's timer in one turn, at most: the first for the timer as it stood after the
  // wait, the others for transfers that requests ending in the turn admitted.
  static constexpr int kStartRounds = 3;

  const size_t index_;
  std::mutex mutex_;
  bool running_ = false;
  bool stopping_ = false;
  bool woken_ = false;
  CURLM* multi_ = nullptr;
  int epoll_fd_ = -1;
  int wake_fd_ = -1;
  std::thread thread_;
  std::thread::id thread_id_;
  std::vector<Request*> inbox_;
  std::vector<Shard*> retired_;
  std::vector<std::shared_ptr<RequestGroup>> cancelled_;
  // This thread only:
  std::unordered_set<Request*> live_;  // every request handed over and not yet finished
  std::vector<SocketState> sockets_;   // by socket number
  long running_transfers_ = 0;
  bool timer_set_ = false;
  Clock::time_point timer_;
  std::optional<Clock::time_point> earliest_deadline_;  // of the live requests with a timeout
};

KeptSocketWatch kept_socket_watch(size_t thread, int socket) { return transport().thread(thread).watch_of(socket); }

curl_socket_t open_connection_socket(void* user, curlsocktype purpose, curl_sockaddr* address) {
  curl_socket_t socket = ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
  if (socket < 0) return CURL_SOCKET_BAD;
  if (purpose == CURLSOCKTYPE_IPCXN) static_cast<IoThread*>(user)->opened(socket);
  return socket;
}

int close_connection_socket(void* user, curl_socket_t socket) {
  static_cast<IoThread*>(user)->closed(socket);
  return ::close(socket);
}

Status Transport::start() {
  std::lock_guard life(lifecycle_);
  if (threads_.empty()) {
    for (size_t i = 0; i < thread_count(); ++i) threads_.push_back(std::make_unique<IoThread>(i));
  }
  for (auto& t : threads_) ZX_TRY(t->start_if_stopped());
  return {};
}

void Transport::stop() {
  std::lock_guard life(lifecycle_);
  for (auto& t : threads_) t->stop();
  // Requests still waiting for a connection are dropped too, their callbacks uncalled. They
  // are deleted outside the locks: the last of them may take its client (and its entry) along.
  std::vector<Request*> dropped;
  {
    std::lock_guard lock(clients_mutex_);
    for (ClientState* c : clients_) {
      std::lock_guard client_lock(c->mutex);
      dropped.insert(dropped.end(), c->waiting.begin(), c->waiting.end());
      c->waiting.clear();
      c->running = 0;
      std::fill(c->running_on.begin(), c->running_on.end(), 0);
    }
  }
  for (Request* r : dropped) delete r;
}

void Transport::admit(Request* r) {
  ClientState& c = *r->state;
  size_t target;
  {
    std::lock_guard lock(c.mutex);
    if (c.running >= kMaxConnectionsPerHost) {
      c.waiting.push_back(r);
      return;
    }
    target = least_loaded(c);
    c.running++;
    c.running_on[target]++;
    r->thread = target;
  }
  if (!threads_[target]->submit(r)) {
    {
      std::lock_guard lock(c.mutex);
      c.running--;
      c.running_on[target]--;
    }
    fail_now(r, runtime::unavailable_error());
  }
}

template <class RunHere>
void Transport::release(ClientState& c, size_t from, RunHere&& run_here) {
  std::vector<Request*> cancelled;
  std::vector<Request*> admitted;
  {
    std::lock_guard lock(c.mutex);
    c.running--;
    c.running_on[from]--;
    bool gone = c.group && c.group->cancelled();
    while (!c.waiting.empty() && (gone || c.running < kMaxConnectionsPerHost)) {
      Request* next = c.waiting.front();
      c.waiting.pop_front();
      if (gone) {
        cancelled.push_back(next);
        continue;
      }
      size_t target = least_loaded(c);
      c.running++;
      c.running_on[target]++;
      next->thread = target;
      admitted.push_back(next);
    }
  }
  for (Request* next : admitted) {
    if (next->thread == from) {
      run_here(next);
    } else if (!threads_[next->thread]->submit(next)) {
      {
        std::lock_guard lock(c.mutex);
        c.running--;
        c.running_on[next->thread]--;
      }
      fail_now(next, runtime::unavailable_error());
    }
  }
  for (Request* next : cancelled) fail_now(next, transport_failure(c.group->reason()));
}

namespace {

// Takes out of a client's queue the waiting requests that `doomed` picks (under its lock).
template <class Pick>
void take_waiting(ClientState& c, std::vector<std::pair<Request*, Status>>& out, Pick&& doomed) {
  std::lock_guard lock(c.mutex);
  for (auto it = c.waiting.begin(); it != c.waiting.end();) {
    if (std::optional<Status> outcome = doomed(*it)) {
      out.emplace_back(*it, std::move(*outcome));
      it = c.waiting.erase(it);
    } else {
      ++it;
    }
  }
}

}  // namespace

void Transport::cancel(const std::shared_ptr<RequestGroup>& group) {
  {
    std::lock_guard life(lifecycle_);
    for (auto& t : threads_) t->cancel(group);
  }
  std::vector<std::pair<Request*, Status>> failed;
  {
    std::lock_guard lock(clients_mutex_);
    for (ClientState* c : clients_) {
      take_waiting(*c, failed, [&](Request* r) -> std::optional<Status> {
        if (r->abort != group) return std::nullopt;
        return transport_failure(group->reason());
      });
    }
  }
  // Outside the locks: the last request of a client may take the client along.
  for (auto& [r, outcome] : failed) fail_now(r, std::move(outcome));
}

void Transport::expire_waiting(Clock::time_point now) {
  std::vector<std::pair<Request*, Status>> failed;
  {
    std::lock_guard lock(clients_mutex_);
    for (ClientState* c : clients_) {
      take_waiting(*c, failed, [&](Request* r) -> std::optional<Status> {
        if (!r->deadline || now < *r->deadline) return std::nullopt;
        return transport_failure("The request timed out: it was not done within its timeout of " +
                                 duration_text(r->timeout_ms) + " (it was waiting for a connection)");
      });
    }
  }
  for (auto& [r, outcome] : failed) fail_now(r, std::move(outcome));
}

void Transport::retire(ClientState& c) {
  {
    std::lock_guard lock(clients_mutex_);
    clients_.erase(&c);
  }
  for (size_t i = 0; i < c.shards.size(); ++i) {
    if (i < threads_.size()) {
      threads_[i]->retire(c.shards[i]);
    } else {
      delete c.shards[i];
    }
  }
  c.shards.clear();
}

Status global_init() {
  static CURLcode rc = [] {
    CURLcode code = curl_global_init(CURL_GLOBAL_DEFAULT);
    runtime::on_shutdown(stop_http_driver);
    return code;
  }();
  if (rc != CURLE_OK)
    return generic_failure(std::string("The HTTP transport could not be initialised: ") + curl_easy_strerror(rc));
  return {};
}

}  // namespace

// ---------------------------------------------------------------------------------------

struct HttpClient::Impl {
  std::unique_ptr<ClientState> state;
};

Status validate_header_name(std::string_view name) {
  if (name.empty()) return invalid_arg("Invalid HTTP header name: the name is empty");
  for (unsigned char c : name)
    if (!is_token_char(c)) return invalid_arg("Invalid HTTP header name \"" + printable(name) + "\"");
  return {};
}

Status validate_header_value(std::string_view name, std::string_view value) {
  for (unsigned char c : value) {
    if ((c < 0x20 && c != '\t') || c == 0x7f) {
      // The value itself is not repeated: it may be a secret.
      return invalid_arg("Invalid value for HTTP header \"" + printable(name) +
                         "\": it contains a control character (CR, LF, NUL or another)");
    }
  }
  return {};
}

Result<std::vector<std::string>> build_header_lines(const StringMap& defaults, const StringMap& extra) {
  for (const auto& [name, value] : extra) {
    if (name.size() + value.size() > kMaxArgumentBytes) {
      return invalid_arg("HTTP header \"" + printable(name.substr(0, 200)) +
                         "\" is too long: its name and value take " + std::to_string(name.size() + value.size()) +
                         " bytes, more than the " + std::to_string(kMaxArgumentBytes) + " a header may take");
    }
    ZX_TRY(validate_header_name(name));
    ZX_TRY(validate_header_value(name, value));
    if (iequals(name, "content-length") || iequals(name, "transfer-encoding")) {
      return invalid_arg("HTTP header \"" + name + "\" cannot be given: the client frames the request body itself");
    }
  }
  auto named = [&](std::string_view name) {
    for (const auto& e : extra)
      if (iequals(e.first, name)) return true;
    return false;
  };
  std::vector<std::string> lines;
  lines.reserve(defaults.size() + extra.size() + 1);
  auto add = [&](const std::string& name, const std::string& value) {
    std::string line;
    line.reserve(name.size() + value.size() + 2);
    line += name;
    if (value.empty()) {
      line += ';';
    } else {
      line += ": ";
      line += value;
    }
    lines.push_back(std::move(line));
  };
  for (const auto& [name, value] : defaults)
    if (!named(name)) add(name, value);
  for (const auto& [name, value] : extra) add(name, value);
  // libcurl would otherwise send "Expect: 100-continue" with large bodies and wait for it.
  if (!named("expect")) lines.push_back("Expect:");
  return lines;
}

Status map_http_status(long status, std::string body) {
  if (status == 200 || status == 204) return {};
  ModuleError error = generic_failure(status == 401 ? "Unauthorized" : "Unknown");
  if (body.size() >= kMaxErrorBody) {
    // Cut at the last whole UTF-8 character within the cap, so the text stays valid.
    size_t end = std::min(body.size(), kMaxErrorBody);
    size_t lead = end;
    while (lead > 0 && lead > end - 4 && (static_cast<unsigned char>(body[lead - 1]) & 0xC0) == 0x80) --lead;
    if (lead > 0 && lead > end - 4) {
      unsigned char c = static_cast<unsigned char>(body[lead - 1]);
      size_t width = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 1;
      if (lead - 1 + width > end) end = lead - 1;
    }
    body.resize(end);
  }
  error.with_number("status", static_cast<double>(status));
  error.with_text("body", std::move(body));
  return error;
}

namespace {

// The header lines as one curl list; null when curl runs out of memory.
curl_slist* header_list(const std::vector<std::string>& lines) {
  curl_slist* list = nullptr;
  for (const auto& line : lines) {
    curl_slist* next = curl_slist_append(list, line.c_str());
    if (!next) {
      curl_slist_free_all(list);
      return nullptr;
    }
    list = next;
  }
  return list;
}

}  // namespace

void RequestGroup::cancel() {
  if (cancelled_.exchange(true)) return;
  transport().cancel(shared_from_this());
}

Result<std::shared_ptr<HttpClient>> HttpClient::create(const std::string& token, HttpLimits limits,
                                                       std::shared_ptr<RequestGroup> group, const TlsSettings* tls) {
  if (token.size() > kMaxArgumentBytes) {
    return invalid_arg("The token is too long: " + std::to_string(token.size()) + " bytes, more than the " +
                       std::to_string(kMaxArgumentBytes) + " a token may take");
  }
  std::string authorization = "Token " + token;
  if (!validate_header_value("authorization", authorization).ok())
    return invalid_arg(
        "The token cannot be sent in an HTTP header: it contains a control character (CR, LF, NUL or another)");
  ZX_TRY(global_init());
  ZX_TRY(transport().start());

  std::shared_ptr<HttpClient> client(new HttpClient());
  client->defaults_ = {{"authorization", std::move(authorization)}, {"content-type", "text/plain; charset=utf-8"}};
  client->impl_ = std::make_unique<Impl>();
  auto state = std::make_unique<ClientState>();
  state->limits = limits;
  state->group = std::move(group);
  if (tls) {
    state->tls = *tls;
  } else {
    state->tls.roots = kRootCertificatesPem;
  }
  auto default_lines = build_header_lines(client->defaults_, {});
  if (!default_lines.ok()) return std::move(default_lines).error();
  state->default_headers = header_list(*default_lines);
  if (!state->default_headers) return generic_failure("Out of memory while building the request headers");
  state->running_on.assign(Transport::thread_count(), 0);
  client->impl_->state = std::move(state);
  transport().enrol(client->impl_->state.get());
  for (size_t i = 0; i < Transport::thread_count(); ++i) {
    auto* shard = new Shard;
    client->impl_->state->shards.push_back(shard);
    CURLSH* share = curl_share_init();
    if (!share) return generic_failure("The HTTP transport could not be initialised (curl_share_init failed)");
    shard->share = share;
    curl_share_setopt(share, CURLSHOPT_LOCKFUNC, &Shard::lock);
    curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, &Shard::unlock);
    curl_share_setopt(share, CURLSHOPT_USERDATA, shard);
    if (curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT) != CURLSHE_OK)
      return generic_failure("The HTTP transport could not set up its connection pool");
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  }
  return client;
}

HttpClient::~HttpClient() {
  if (impl_ && impl_->state) transport().retire(*impl_->state);
}

void HttpClient::post(std::string url, HttpBody body, const StringMap& extra_headers, std::function<void(Status)> done,
                      PostOptions options) {
  impl_->state->free_finished();
  auto request = std::make_unique<Request>();
  bool encoding_named = false;
  for (const auto& e : extra_headers) encoding_named = encoding_named || iequals(e.first, "content-encoding");
  if (!encoding_named) request->gzip_threshold = options.gzip_threshold;
  request->rewrite = std::move(options.rewrite);
  if (options.timeout_ms && *options.timeout_ms >= 0 && *options.timeout_ms < 1e12) {
    request->timeout_ms = static_cast<long>(std::ceil(*options.timeout_ms));
    request->deadline = Clock::now() + std::chrono::milliseconds(request->timeout_ms);
  }
  request->abort = std::move(options.abort);
  if (request->abort && request->abort->cancelled()) {
    done(transport_failure(request->abort->reason()));
    return;
  }
  if (!extra_headers.empty()) {
    auto lines = build_header_lines(defaults_, extra_headers);
    if (!lines.ok()) {
      done(std::move(lines).error());
      return;
    }
    request->headers = header_list(*lines);
    if (!request->headers) {
      done(transport_failure("Out of memory while building the request headers"));
      return;
    }
  }
  request->client = shared_from_this();
  request->state = impl_->state.get();
  request->url = std::move(url);
  request->body = std::move(body);
  request->done = std::move(done);
  transport().admit(request.release());  // owned by the transport now
}

void stop_http_driver() { transport().stop(); }

}  // namespace zx
