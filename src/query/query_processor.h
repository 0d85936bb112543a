// One query's reading side and its bounded result queue.
//
// The DoGet call reads one response message at a time, and asks for the next as soon as one has
// arrived while the read-ahead (below: kBatchesAhead, kQueueCapacity, kAheadBytes) allows it;
// once it does not, no further message is asked for, so HTTP/2 flow control holds the server
// back, and take() resumes reading when there is room again. Messages are decoded and their
// batches serialized in order by one task at a time on the background runtime. A batch's
// chunks enter the queue together. A message stays in gRPC's slices until its header and body
// are found; a body that spans slices is copied once into a block of its own (arrow/block.h),
// Raw's straight to its place in the stream that JavaScript receives (Serializer::body_room).
// The heap's free memory is handed back when a query ends, and while messages pass through
// when it has grown (query/heap_release.h), so the resident size too stays bounded whatever the
// result's size.
//
// Failures after the response began (a non-OK status, a transport failure, a message that is not
// valid Arrow IPC, a batch the serializer rejects) end the call; take() delivers the chunks
// received before, then the failure.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "arrow/decoder.h"
#include "flight/do_get.h"
#include "result.h"
#include "serializer/serializer.h"

namespace zx::query {

inline constexpr size_t kQueueCapacity = 100;
// Read-ahead, counted in what the query holds (a message not decoded yet: its received size; a
// decoded batch: its buffers, decompressed ones included, and the columns prepared for
// JavaScript, Chunks::held_bytes): one batch is always read; up to kBatchesAhead while they hold
// less than kBudgetBytes, which keeps the next batch ready while JavaScript takes the current
// one; beyond that, more only while the chunks queued plus the messages pending stay below
// kQueueCapacity and what they hold below kAheadBytes. So batches of rows (thousands of chunks
// each) are read kBatchesAhead ahead, small batches up to kQueueCapacity ahead, and large
// batches one at a time.
inline constexpr size_t kBatchesAhead = 3;
inline constexpr size_t kBudgetBytes = size_t{32} << 20;
inline constexpr size_t kAheadBytes = size_t{8} << 20;
// Across every query of the process: once their read-ahead holds kProcessBudgetBytes together,
// no query reads on until some of it has been taken or let go (paused queries then read on),
// except that a stream being read (take() has been called) always reads one batch ahead. So a
// stream that is never read holds nothing beyond the budget but what gRPC may hold for it
// (client/channel.h: kStreamWindowBytes, and a read's grant of up to 1 MiB), and one being read
// one batch more.
inline constexpr size_t kProcessBudgetBytes = size_t{64} << 20;
// What the queries of the process hold now (for tests and the memory reported to V8).
size_t process_held_bytes();
// take() hands over up to kTakeChunks chunks per call, and large chunks up to kTakeBytes (at
// least one chunk).
inline constexpr size_t kTakeChunks = 128;
inline constexpr size_t kTakeBytes = size_t{1} << 20;
// Messages up to this size are decoded on the thread that received them, when no decoding task
// is running for the query.
inline constexpr size_t kDecodeInPlaceBytes = size_t{64} << 10;

// A run of chunks [begin, end) of one serialized batch.
struct ChunkRun {
  std::shared_ptr<serializer::Chunks> chunks;
  size_t begin = 0;
  size_t end = 0;
  // What the batch holds (see kBudgetBytes): in the queue, and in the run of a take that
  // hands over the batch's last chunks (0 in the takes before).
  size_t held_bytes = 0;
};

class Query final : public flight::DoGetEvents, public std::enable_shared_from_this<Query> {
 public:
  // Sends the DoGet call and returns at once; the response begins later (started_outcome()).
  static std::shared_ptr<Query> start(flight::DoGetRequest request, std::unique_ptr<serializer::Serializer> serializer);

  // How the start went, once it is over: success when the response has begun (or the call
  // ended OK without a response: an empty result), else the failure naming the gRPC status
  // ("Service was not ready: ..." when the channel could not connect). Empty while pending.
  std::optional<Status> started_outcome();
  // Waits up to `slice` for the start to be over; returns started_outcome().
  std::optional<Status> wait_started(std::chrono::milliseconds slice);
  // Calls `done` once with the start's outcome: now (on this thread) if it is over, else from
  // the thread that ends it. Replaces a callback given before.
  void on_started(std::function<void(Status)> done);

  Query(std::unique_ptr<serializer::Serializer> serializer);
  ~Query() override;

  enum class Poll { Chunks, Empty, Finished, Failed };
  // Moves up to kQueueCapacity ready chunks into `out`. Empty: nothing ready yet; `waker` is
  // then called once (from any thread) when that changes. Failed: every chunk has been taken
  // and the stream failed with *error. Finished: every chunk has been taken, the response ended.
  Poll take(std::vector<ChunkRun>& out, std::optional<ModuleError>& error) { return take(out, error, nullptr); }
  // The same, except that a read the take resumes is not started here when `read_later` is
  // given: *read_later is set then, and the caller must call read_on() once, from any thread
  // (a worker it wakes anyway, which spares this thread gRPC's work on the call).
  Poll take(std::vector<ChunkRun>& out, std::optional<ModuleError>& error, bool* read_later);
  void read_on() { act(Next::Read); }
  // The function take() arms when it finds nothing ready; cleared with an empty function.
  void set_waker(std::function<void()> waker);

  // The consumer is gone: drops the queued chunks and ends the call (the server sees it
  // cancelled). Idempotent.
  void abandon();
  // What this query holds now: messages not decoded yet and queued batches (see kBudgetBytes).
  size_t held_bytes();
  // Reads on if the process's read-ahead budget left room (called when it has freed some).
  void budget_freed();

  // Waits until the call has finished (for clean-up at exit); false on timeout.
  bool wait_finished(std::chrono::milliseconds timeout);

  // DoGetEvents
  void started(bool began) override;
  void received(std::optional<grpc::ByteBuffer> message) override;
  void finished(const flight::CallStatus& status) override;

 private:
  // Where the reading side is. Every state but Ended holds the call open (no finished() yet).
  enum class Reading { Reading, Paused, Ended };

  // Decodes the waiting messages in order until none is left. `in_place`: on the call's thread,
  // which hands the rest to a worker at the first message above kDecodeInPlaceBytes.
  void process(bool in_place);
  // Decodes one message; a batch becomes chunks (null: nothing to deliver).
  Result<std::shared_ptr<serializer::Chunks>> decode(grpc::ByteBuffer message);
  // What to do with the call once the lock is released.
  enum class Next { None, Read, Stop, Cancel, CancelAndStop };
  // While paused: read on if there is room again.
  Next resume_locked();
  bool has_room_locked() const {
    const size_t pending = incoming_.size() + decoding_;
    const size_t batches = pending + queue_.size();
    const size_t held = incoming_bytes_ + decoding_bytes_ + queued_bytes_;
    // Nothing read ahead: read while the process's budget has room, past it only for a stream
    // that is being read (its consumer has taken from it).
    if (batches == 0) return taken_ || process_held_bytes() < kProcessBudgetBytes;
    if (batches >= kQueueCapacity) return false;
    if (process_held_bytes() >= kProcessBudgetBytes) return false;
    if (batches < kBatchesAhead && held < kBudgetBytes) return true;
    return pending + queued_ < kQueueCapacity && held < kAheadBytes;
  }
  bool drained_locked() const { return queue_.empty() && incoming_.empty() && !processing_; }
  void act(Next next);
  void wake_locked();
  // Wakes wait_started() and wait_finished() (not under the lock).
  void notify_changed();
  // Brings the process's total up to date with this query's holdings; true when it fell.
  bool account_locked();
  // Paused: asks to be told when the process's budget frees.
  void wait_for_budget_locked();

  std::unique_ptr<serializer::Serializer> serializer_;
  arrow::StreamDecoder decoder_;
  bool ended_ = false;  // the end-of-stream marker came: nothing may follow it

  std::mutex mutex_;
  std::condition_variable changed_;
  std::shared_ptr<flight::DoGetCall> call_;
  Reading reading_ = Reading::Reading;
  bool began_ = false;
  bool done_ = false;
  bool abandoned_ = false;
  flight::CallStatus final_status_;
  std::optional<ModuleError> error_;         // the first failure found in the response
  std::optional<ModuleError> status_error_;  // a non-OK end of the call
  std::deque<grpc::ByteBuffer> incoming_;    // received, not decoded yet
  size_t incoming_bytes_ = 0;                // their sizes
  bool processing_ = false;                  // a process() task is running
  size_t decoding_ = 0;                      // 1 while process() decodes a message
  size_t decoding_bytes_ = 0;                // that message's size
  std::deque<ChunkRun> queue_;
  size_t queued_ = 0;        // chunks in queue_
  size_t queued_bytes_ = 0;  // what the batches in queue_ hold
  std::function<void()> waker_;
  bool waiting_ = false;
  bool taken_ = false;                                        // take() has been called: the stream is being read
  grpc_connectivity_state state_before_ = GRPC_CHANNEL_IDLE;  // the channel's, when the call was made
  std::function<void(Status)> on_started_;
  Status start_outcome_locked() const;
  void finished_locked(const flight::CallStatus& status);
  // The callback of on_started(), taken once the start is over.
  std::function<void(Status)> take_started_callback_locked();
  size_t accounted_ = 0;  // this query's part of the process's total
};

}  // namespace zx::query
