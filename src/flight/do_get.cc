#include "flight/do_get.h"

#include <cstdint>
#include <cstring>
#include <iterator>
#include <string_view>

#include <grpcpp/client_context.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/support/client_callback.h>

#include "client/channel.h"
#include "flight/flight_data.h"

namespace zx::flight {

class DoGetCall final : public grpc::ClientBidiReactor<grpc::ByteBuffer, grpc::ByteBuffer>,
                        public std::enable_shared_from_this<DoGetCall> {
 public:
  DoGetCall(DoGetRequest request, std::shared_ptr<DoGetEvents> events)
      : channel_(std::move(request.channel)), stub_(channel_), events_(std::move(events)) {
    for (auto& [name, value] : request.metadata) context_.AddMetadata(name, value);
    if (request.deadline) context_.set_deadline(*request.deadline);
    std::string ticket = encode_ticket(request.ticket);
    grpc::Slice slice(ticket);
    ticket_ = grpc::ByteBuffer(&slice, 1);
  }

  void start(std::shared_ptr<DoGetCall> self) {
    self_ = std::move(self);
    stub_.PrepareBidiStreamingCall(&context_, kDoGetMethod, grpc::StubOptions(), this);
    // The hold keeps the call from finishing while no read is outstanding: reads are asked
    // for from outside the reactions, whenever the owner has room.
    AddHold();
    StartWriteLast(&ticket_, grpc::WriteOptions());
    StartRead(&incoming_);
    StartCall();
  }

  void read() { StartRead(&incoming_); }
  void cancel() { context_.TryCancel(); }
  void stop() { RemoveHold(); }

  void OnReadInitialMetadataDone(bool ok) override { events_->started(ok); }
  void OnReadDone(bool ok) override {
    if (ok) {
      // Taken out first: once received() returns, or even before, the owner may ask for the
      // next message, which is read into incoming_ again.
      std::optional<grpc::ByteBuffer> message(std::move(incoming_));
      incoming_.Clear();
      events_->received(std::move(message));
    } else {
      events_->received(std::nullopt);
      RemoveHold();  // the response has ended: no more reads
    }
  }
  void OnWriteDone(bool) override {}
  void OnDone(const grpc::Status& status) override {
    // The owner may still hold the handle (cancel() stays safe on a finished call): only the
    // call's own reference goes here, as the last thing this function does.
    std::shared_ptr<DoGetCall> self = std::move(self_);
    std::shared_ptr<DoGetEvents> events = std::move(events_);
    events->finished(call_status(status, status.ok() ? std::string() : context_.debug_error_string()));
  }

 private:
  std::shared_ptr<grpc::Channel> channel_;
  grpc::GenericStub stub_;
  grpc::ClientContext context_;
  std::shared_ptr<DoGetEvents> events_;
  std::shared_ptr<DoGetCall> self_;  // from start() to OnDone()
  grpc::ByteBuffer ticket_;
  grpc::ByteBuffer incoming_;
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

CallStatus call_status(const grpc::Status& status, const std::string& debug_error) {
  if (status.ok()) return {};
  CallStatus out;
  out.message = status.error_message();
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
  if (!from_peer) out.code = static_cast<int>(status.error_code());  // set by gRPC itself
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
