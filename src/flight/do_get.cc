#include "flight/do_get.h"

#include <cstdint>
#include <cstring>
#include <iterator>
#include <string_view>

#include <mutex>
#include <utility>
#include <vector>

#include <grpc/grpc.h>
#include <grpc/support/alloc.h>
#include <grpcpp/client_context.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/impl/codegen/completion_queue_tag.h>
#include <grpcpp/support/client_callback.h>

#include "client/channel.h"
#include "flight/call_queue.h"
#include "flight/flight_data.h"
#include "runtime.h"

namespace zx::flight {

namespace {

// Whether the answer of a call was trailers only. gRPC's C++ layer asks its core through its
// reactor base class, the one place it is exposed.
bool trailers_only(grpc_call* call) {
  struct Probe final : grpc::internal::ClientReactor {
    void OnDone(const grpc::Status&) override {}
  };
  static const Probe probe;
  return call != nullptr && probe.InternalTrailersOnly(call);
}

}  // namespace

// The call's operations, each tagged with one of three tags: the request (headers, ticket and
// half-close) together with the status, the response headers, and one read at a time.
// Completions come on the queue's thread in any order; the events are reported in theirs: a read
// that completes before the headers waits for them, and finished() waits for the status, the end
// of reading (a read that found the end, or stop_reading()) and the headers.
//
// The request goes out in one batch with the wait for the status, made through gRPC's core API
// on the call its C++ API made: in a batch of its own it would complete as soon as it was
// written, on the calling thread, and so wake the queue's thread for nothing (a second wake-up
// per small query beside the one its response brings).
class DoGetCall final : public std::enable_shared_from_this<DoGetCall> {
 public:
  DoGetCall(DoGetRequest request, std::shared_ptr<DoGetEvents> events)
      : channel_(std::move(request.channel)),
        stub_(channel_),
        events_(std::move(events)),
        metadata_(std::move(request.metadata)) {
    if (request.deadline) context_.set_deadline(*request.deadline);
    // The C++ API sends nothing itself: its start only marks the stream started.
    context_.set_initial_metadata_corked(true);
    send_metadata_.reserve(metadata_.size());
    for (const auto& [name, value] : metadata_) {
      grpc_metadata m{};
      m.key = grpc_slice_from_static_buffer(name.data(), name.size());
      m.value = grpc_slice_from_static_buffer(value.data(), value.size());
      send_metadata_.push_back(m);
    }
    const std::string ticket = encode_ticket(request.ticket);
    grpc_slice slice = grpc_slice_from_copied_buffer(ticket.data(), ticket.size());
    ticket_ = grpc_raw_byte_buffer_create(&slice, 1);
    grpc_slice_unref(slice);
    grpc_metadata_array_init(&trailing_metadata_);
  }

  ~DoGetCall() {
    if (queue_) queue_->leave(&context_);
    grpc_byte_buffer_destroy(ticket_);
    grpc_metadata_array_destroy(&trailing_metadata_);
    grpc_slice_unref(status_details_);
    gpr_free(const_cast<char*>(error_string_));
  }

  void start(std::shared_ptr<DoGetCall> self) {
    queue_ = CallQueue::current();
    if (queue_ && queue_->enrol(&context_)) {
      {
        std::lock_guard lock(mutex_);
        self_ = self;
        outstanding_ = 3;
      }
      // While the queue's thread handles a burst, the call is made there, at the burst's end:
      // making it and writing its request (on loopback, the receiving side's work too) would
      // otherwise cost the calling thread, the JavaScript thread, tens of microseconds.
      if (queue_->defer([self = std::move(self)] { self->issue(); })) return;
      issue();
      return;
    }
    unavailable();
  }

  void read() {
    {
      std::lock_guard lock(mutex_);
      ++outstanding_;
    }
    if (queue_->run([&] { stream_->Read(&incoming_, &read_tag_); })) return;
    // The queue is stopping (the call has been cancelled): the read finds the end.
    {
      std::lock_guard lock(mutex_);
      --outstanding_;
    }
    read_done(false);
    maybe_finish();
    release_if_done();
  }

  void cancel() { context_.TryCancel(); }

  void stop() {
    {
      std::lock_guard lock(mutex_);
      reading_closed_ = true;
    }
    maybe_finish();
    release_if_done();
  }

 private:
  // Makes the call and sends the request (start()), on the thread that started it or on the
  // queue's thread.
  void issue() {
    bool sent = false;
    const bool issued = queue_->run([&] {
      stream_ = stub_.PrepareCall(&context_, kDoGetMethod, queue_->queue());
      stream_->StartCall(nullptr);  // corked: nothing is sent, and no tag completes
      grpc_op ops[4] = {};
      ops[0].op = GRPC_OP_SEND_INITIAL_METADATA;
      ops[0].data.send_initial_metadata.count = send_metadata_.size();
      ops[0].data.send_initial_metadata.metadata = send_metadata_.data();
      ops[1].op = GRPC_OP_SEND_MESSAGE;
      ops[1].data.send_message.send_message = ticket_;
      ops[2].op = GRPC_OP_SEND_CLOSE_FROM_CLIENT;
      ops[3].op = GRPC_OP_RECV_STATUS_ON_CLIENT;
      ops[3].data.recv_status_on_client.trailing_metadata = &trailing_metadata_;
      ops[3].data.recv_status_on_client.status = &status_code_;
      ops[3].data.recv_status_on_client.status_details = &status_details_;
      ops[3].data.recv_status_on_client.error_string = &error_string_;
      void* core_tag = static_cast<grpc::internal::CompletionQueueTag*>(&request_core_tag_);
      sent = grpc_call_start_batch(context_.c_call(), ops, 4, core_tag, nullptr) == GRPC_CALL_OK;
      if (!sent) return;
      stream_->ReadInitialMetadata(&metadata_tag_);
      stream_->Read(&incoming_, &read_tag_);
    });
    if (issued && sent) return;
    // Not started: the call is cancelled (a call made and not started would never end).
    if (issued) context_.TryCancel();
    std::shared_ptr<DoGetCall> keep;  // this call lives until the end of this function
    {
      std::lock_guard lock(mutex_);
      keep = std::move(self_);
      outstanding_ = 0;
    }
    unavailable();
  }

  // No call can be made: the runtime is shutting down.
  void unavailable() {
    std::shared_ptr<DoGetEvents> events = std::move(events_);
    events->started(false);
    events->finished(CallStatus{static_cast<int>(grpc::StatusCode::UNAVAILABLE), runtime::unavailable_error().reason});
  }

  enum class Op { Request, Metadata, Read };

  struct Tag final : CallTag {
    Tag(DoGetCall* c, Op o) : call(c), op(o) {}
    void completed(bool ok) override { call->completed(op, ok); }
    DoGetCall* call;
    Op op;
  };
  // The completion queue of gRPC's C++ API hands every event of its core to such an object
  // first: a batch made through the core API passes one that surfaces its own tag.
  struct CoreTag final : grpc::internal::CompletionQueueTag {
    explicit CoreTag(CallTag* t) : tag(t) {}
    bool FinalizeResult(void** out, bool*) override {
      *out = tag;
      return true;
    }
    CallTag* tag;
  };

  void completed(Op op, bool ok) {
    switch (op) {
      case Op::Request: {
        // The status has come (whatever `ok` says of the request's sending).
        std::lock_guard lock(mutex_);
        finish_done_ = true;
        break;
      }
      case Op::Metadata: metadata_done(ok); break;
      case Op::Read: {
        bool early = false;
        {
          std::lock_guard lock(mutex_);
          if (!metadata_done_) early = true, early_read_ = ok;
        }
        if (!early) read_done(ok);
        break;
      }
    }
    {
      std::lock_guard lock(mutex_);
      --outstanding_;
    }
    maybe_finish();
    release_if_done();
  }

  void metadata_done(bool ok) {
    std::optional<bool> early;
    {
      std::lock_guard lock(mutex_);
      metadata_done_ = true;
      early = std::exchange(early_read_, std::nullopt);
    }
    // A trailers-only answer (the server failed the call at once) completes this operation
    // too, so it is told apart as gRPC's callback API tells it apart for its reactors.
    events_->started(ok && !trailers_only(context_.c_call()));
    if (early) read_done(*early);
  }

  void read_done(bool ok) {
    if (ok) {
      // Taken out first: once received() returns, or even before, the owner may ask for the
      // next message, which is read into incoming_ again.
      std::optional<grpc::ByteBuffer> message(std::move(incoming_));
      incoming_.Clear();
      events_->received(std::move(message));
      return;
    }
    {
      std::lock_guard lock(mutex_);
      reading_closed_ = true;  // the response has ended: no more reads
    }
    events_->received(std::nullopt);
  }

  void maybe_finish() {
    std::shared_ptr<DoGetEvents> events;
    {
      std::lock_guard lock(mutex_);
      // Not while a completion is being delivered (outstanding_ counts it until its event has
      // returned): finished() would overlap that event, and the owner may drop the events
      // object once told, under the event still running on the queue's thread.
      if (reported_ || outstanding_ != 0 || !finish_done_ || !reading_closed_ || !metadata_done_ || early_read_) return;
      reported_ = true;
      events = std::move(events_);
    }
    const int code = static_cast<int>(status_code_);
    std::string details(reinterpret_cast<const char*>(GRPC_SLICE_START_PTR(status_details_)),
                        GRPC_SLICE_LENGTH(status_details_));
    events->finished(
        call_status(code, std::move(details), code == 0 || error_string_ == nullptr ? std::string() : error_string_));
  }

  // The call's own reference goes once finished() has been reported and gRPC holds no tag of
  // it; the owner may still hold the handle (cancel() stays safe on a finished call).
  void release_if_done() {
    std::shared_ptr<DoGetCall> self;
    {
      std::lock_guard lock(mutex_);
      if (!reported_ || outstanding_ != 0) return;
      self = std::move(self_);
    }
    // `self` may be the last reference: nothing of this object is touched after this.
  }

  std::shared_ptr<CallQueue> queue_;  // outlives the context (and so the call) it drives
  std::shared_ptr<grpc::Channel> channel_;
  grpc::GenericStub stub_;
  grpc::ClientContext context_;
  std::unique_ptr<grpc::GenericClientAsyncReaderWriter> stream_;
  std::shared_ptr<DoGetEvents> events_;
  std::vector<std::pair<std::string, std::string>> metadata_;  // send_metadata_ points into it
  std::vector<grpc_metadata> send_metadata_;
  grpc_byte_buffer* ticket_ = nullptr;
  grpc::ByteBuffer incoming_;
  // The status, filled by the request's batch.
  grpc_metadata_array trailing_metadata_;
  grpc_status_code status_code_ = GRPC_STATUS_OK;
  grpc_slice status_details_ = grpc_empty_slice();
  const char* error_string_ = nullptr;
  Tag request_tag_{this, Op::Request};
  CoreTag request_core_tag_{&request_tag_};
  Tag metadata_tag_{this, Op::Metadata};
  Tag read_tag_{this, Op::Read};

  std::mutex mutex_;
  std::shared_ptr<DoGetCall> self_;  // from start() until released (release_if_done())
  int outstanding_ = 0;              // operations gRPC holds
  bool metadata_done_ = false;
  std::optional<bool> early_read_;  // a read that completed before the headers
  bool reading_closed_ = false;     // a read found the end, or stop_reading()
  bool finish_done_ = false;
  bool reported_ = false;  // finished() has been reported
};

std::shared_ptr<DoGetCall> make_do_get(DoGetRequest request, std::shared_ptr<DoGetEvents> events) {
  return std::make_shared<DoGetCall>(std::move(request), std::move(events));
}

void start(DoGetCall& call) { call.start(call.shared_from_this()); }
void read_next(DoGetCall& call) { call.read(); }
void cancel(DoGetCall& call) { call.cancel(); }
void stop_reading(DoGetCall& call) { call.stop(); }

std::string status_code_name(int code) {
  static constexpr const char* kNames[] = {
      "Ok",       "Cancelled",      "Unknown",          "InvalidArgument",   "DeadlineExceeded",
      "NotFound", "AlreadyExists",  "PermissionDenied", "ResourceExhausted", "FailedPrecondition",
      "Aborted",  "OutOfRange",     "Unimplemented",    "Internal",          "Unavailable",
      "DataLoss", "Unauthenticated"};
  if (code >= 0 && code < static_cast<int>(std::size(kNames))) return kNames[code];
  return "Unknown (code " + std::to_string(code) + ")";
}

std::string status_text(const CallStatus& status) {
  std::string out = status_code_name(status.code);
  if (!status.message.empty()) out += ": " + status.message;
  return out;
}

CallStatus call_status(int code, std::string message, const std::string& debug_error) {
  if (code == 0) return {};
  CallStatus out;
  out.message = std::move(message);
  // gRPC's error text names the code a peer sent as grpc_status:N (with or without quotes).
  bool from_peer = false;
  for (const char* key : {"grpc_status\":", "grpc_status:"}) {
    const size_t at = debug_error.find(key);
    if (at == std::string::npos) continue;
    size_t p = at + std::strlen(key);
    while (p < debug_error.size() && debug_error[p] == ' ') ++p;
    const bool negative = p < debug_error.size() && debug_error[p] == '-';
    if (negative) ++p;
    int64_t value = 0;
    size_t digits = 0;
    for (; p < debug_error.size() && debug_error[p] >= '0' && debug_error[p] <= '9' && digits < 12; ++p, ++digits)
      value = value * 10 + (debug_error[p] - '0');
    if (digits == 0) continue;
    if (negative) value = -value;
    out.code = value > INT32_MAX || value < INT32_MIN ? INT32_MIN : static_cast<int>(value);
    from_peer = true;
    break;
  }
  if (!from_peer) out.code = code;  // set by gRPC itself
  // The channel offers no compression (client/channel.cc): gRPC refuses a compressed response
  // when its headers arrive, before reading a message.
  static constexpr std::string_view kDisabled = "Compression algorithm '";
  if (out.code == static_cast<int>(grpc::StatusCode::UNIMPLEMENTED) &&
      std::string_view(out.message).substr(0, kDisabled.size()) == kDisabled) {
    out.code = static_cast<int>(grpc::StatusCode::RESOURCE_EXHAUSTED);
    out.message = "the response is compressed, which this client does not accept (" + out.message + ")";
  }
  return out;
}

}  // namespace zx::flight
