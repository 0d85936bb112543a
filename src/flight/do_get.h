// The DoGet call over the generic stub, on gRPC's asynchronous API: its completions run on the
// process's call queue thread (flight/call_queue.h), and no thread waits per call. The ticket
// is sent with the request headers and the request half-closed, in one operation; response
// messages are read one at a time and only when the owner asks for the next, so an owner that
// stops asking holds the server back through HTTP/2 flow control.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <grpcpp/channel.h>
#include <grpcpp/support/byte_buffer.h>

#include "result.h"

namespace zx::flight {

// How a call ended: the status code as the integer the server sent (codes beyond gRPC's known
// ones included: they are never read as a StatusCode) and its message.
struct CallStatus {
  int code = 0;
  std::string message;
  bool ok() const { return code == 0; }
};

// What the call reports, on the call queue's thread (finished() also on the thread of the
// stop_reading() that lets the call end). Events come one at a time, in this order: started()
// once; then received() once per read() asked for, until a read finds the response ended;
// finished() last, once (after it, the call is gone).
class DoGetEvents {
 public:
  virtual ~DoGetEvents() = default;
  // The response began (its headers arrived), or it never will (a trailers-only answer or a
  // failed call; finished() tells why).
  virtual void started(bool began) = 0;
  // One response message, or nothing when the response has ended (no more reads then).
  virtual void received(std::optional<grpc::ByteBuffer> message) = 0;
  virtual void finished(const CallStatus& status) = 0;
};

struct DoGetRequest {
  std::shared_ptr<grpc::Channel> channel;
  std::vector<std::pair<std::string, std::string>> metadata;
  std::string ticket;  // the ticket document; wrapped into a Ticket message here
  std::optional<std::chrono::system_clock::time_point> deadline;
};

class DoGetCall;

// Makes the call object without sending anything, so that the owner can keep the handle before
// any event arrives; start() then sends the request and asks for the first message, on the
// calling thread, or on the call queue's thread when that is handling completions
// (CallQueue::defer). The call stays alive while the owner holds the handle, and until
// finished() has returned. When no call can be made (the runtime is shutting down), started(false)
// and finished() (Unavailable) are reported at once, on the thread that found it out.
std::shared_ptr<DoGetCall> make_do_get(DoGetRequest request, std::shared_ptr<DoGetEvents> events);
void start(DoGetCall& call);

// Asks for the next response message (at most one outstanding). Any thread, but only while the
// reading side is open (before stop_reading(), and before a read found the end).
void read_next(DoGetCall& call);
// Ends the call now (the server sees it cancelled); outstanding and later reads find the end.
// Any thread, at any time, any number of times.
void cancel(DoGetCall& call);
// Closes the reading side when no read is outstanding and none will be asked for: finished()
// follows once the call is over.
void stop_reading(DoGetCall& call);

// gRPC's name for a status code, in the form "DeadlineExceeded"; "Unknown (code N)" for a
// code outside the known ones.
std::string status_code_name(int code);
// "<CodeName>: <message>" ("<CodeName>" alone when the message is empty).
std::string status_text(const CallStatus& status);
// The status of a finished call as received (`code` as gRPC's core gives it, an integer, never
// read through StatusCode, which a code beyond the known ones would break): the code the server
// sent, read from gRPC's error text when there is one; a response that used a compression the
// channel does not offer ends as ResourceExhausted.
CallStatus call_status(int code, std::string message, const std::string& debug_error);

}  // namespace zx::flight
