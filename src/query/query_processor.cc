#include "query/query_processor.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <new>
#include <string>

#include <grpcpp/support/slice.h>

#include "arrow/block.h"
#include "flight/flight_data.h"
#include "query/heap_release.h"
#include "runtime.h"
#include "serializer/raw_serializer.h"
#include "wake_batch.h"

namespace zx::query {

namespace {

ModuleError stream_failure(const ModuleError& cause) { return generic_failure("Query stream failed: " + cause.reason); }

// The FlatBuffers `Message` without the stream framing's 0xFFFFFFFF + length prefix (the
// decoder has already checked that the prefix's length fits).
arrow::Buffer header_buffer(const std::shared_ptr<const void>& owner, std::span<const uint8_t> header) {
  uint32_t marker = 0;
  if (header.size() >= 8) std::memcpy(&marker, header.data(), 4);
  if (marker == 0xFFFFFFFFu) {
    int32_t length;
    std::memcpy(&length, header.data() + 4, 4);
    return {owner, header.data() + 8, static_cast<int64_t>(length)};
  }
  return {owner, header.data(), static_cast<int64_t>(header.size())};
}

// Bytes [offset, offset + size) of a received message: gRPC's own slice when one holds them
// all, else a copy in a block of ours (arrow/block.h: messages are large and short-lived).
Result<arrow::Buffer> message_part(const std::vector<grpc::Slice>& slices, flight::Segments pieces, size_t offset,
                                   size_t size) {
  if (size == 0) return arrow::Buffer{};
  if (std::optional<flight::PieceView> in_one = flight::view_in_one_piece(pieces, offset, size)) {
    auto holder = std::make_shared<grpc::Slice>(slices[in_one->piece]);
    return arrow::Buffer{std::move(holder), in_one->bytes.data(), static_cast<int64_t>(size)};
  }
  std::optional<arrow::WritableBlock> block = arrow::allocate_block(size);
  if (!block) {
    return generic_failure("Query stream failed: out of memory for a response message of " + std::to_string(size) +
                           " bytes");
  }
  flight::copy_range(pieces, offset, size, block->data);
  return std::move(block->buffer);
}

// The process's read-ahead: the total every query holds, and the paused queries to tell when it
// falls.
std::atomic<size_t> g_held{0};
std::mutex g_waiting_mutex;
std::vector<std::weak_ptr<Query>> g_waiting;

// After a query let some of its holdings go: paused queries look again for room.
void budget_released() {
  if (g_held.load(std::memory_order_relaxed) >= kProcessBudgetBytes) return;
  std::vector<std::weak_ptr<Query>> waiting;
  {
    std::lock_guard lock(g_waiting_mutex);
    waiting.swap(g_waiting);
  }
  for (auto& w : waiting)
    if (auto q = w.lock()) q->budget_freed();
}

}  // namespace

size_t process_held_bytes() { return g_held.load(std::memory_order_relaxed); }

Query::Query(std::unique_ptr<serializer::Serializer> serializer) : serializer_(std::move(serializer)) {}
Query::~Query() {
  g_held.fetch_sub(accounted_, std::memory_order_relaxed);
  if (accounted_ > 0) budget_released();
}

bool Query::account_locked() {
  const size_t now = incoming_bytes_ + decoding_bytes_ + queued_bytes_;
  const bool fell = now < accounted_;
  if (now > accounted_) g_held.fetch_add(now - accounted_, std::memory_order_relaxed);
  else g_held.fetch_sub(accounted_ - now, std::memory_order_relaxed);
  accounted_ = now;
  return fell;
}

void Query::wait_for_budget_locked() {
  if (process_held_bytes() < kProcessBudgetBytes) return;
  std::lock_guard lock(g_waiting_mutex);
  g_waiting.push_back(weak_from_this());
}

size_t Query::held_bytes() {
  std::lock_guard lock(mutex_);
  return accounted_;
}

void Query::budget_freed() {
  Next next;
  {
    std::lock_guard lock(mutex_);
    next = resume_locked();
    if (next == Next::None && reading_ == Reading::Paused) wait_for_budget_locked();
  }
  act(next);
}

std::shared_ptr<Query> Query::start(flight::DoGetRequest request, std::unique_ptr<serializer::Serializer> serializer) {
  auto query = std::make_shared<Query>(std::move(serializer));
  // A call made while the channel is not connected waits for the connection; if that fails,
  // the failure is the channel's, not the server's answer.
  query->state_before_ = request.channel->GetState(true);
  std::shared_ptr<flight::DoGetCall> call = flight::make_do_get(std::move(request), query);
  {
    std::lock_guard lock(query->mutex_);
    query->call_ = call;
  }
  flight::start(*call);
  return query;
}

Status Query::start_outcome_locked() const {
  if (began_ || final_status_.ok()) return {};  // an OK answer without data: empty
  const flight::CallStatus& status = final_status_;
  if (status.code == static_cast<int>(grpc::StatusCode::UNAVAILABLE) && state_before_ != GRPC_CHANNEL_READY) {
    return generic_failure("Query failed: gRPC status Unknown: Service was not ready: " + status.message);
  }
  return generic_failure("Query failed: gRPC status " + flight::status_text(status));
}

std::function<void(Status)> Query::take_started_callback_locked() {
  if (!began_ && !done_) return nullptr;
  return std::move(on_started_);
}

std::optional<Status> Query::started_outcome() {
  std::lock_guard lock(mutex_);
  if (!began_ && !done_) return std::nullopt;
  return start_outcome_locked();
}

std::optional<Status> Query::wait_started(std::chrono::milliseconds slice) {
  std::unique_lock lock(mutex_);
  if (!changed_.wait_for(lock, slice, [&] { return began_ || done_; })) return std::nullopt;
  return start_outcome_locked();
}

void Query::on_started(std::function<void(Status)> done) {
  Status outcome;
  {
    std::lock_guard lock(mutex_);
    if (!began_ && !done_) {
      on_started_ = std::move(done);
      return;
    }
    outcome = start_outcome_locked();
  }
  done(std::move(outcome));
}

void Query::started(bool began) {
  if (!began) return;  // finished() follows with the reason
  std::function<void(Status)> callback;
  {
    std::lock_guard lock(mutex_);
    began_ = true;
    callback = take_started_callback_locked();
  }
  notify_changed();
  if (callback) callback(Status{});
}

void Query::notify_changed() {
  // A waiter checks under the lock what the notifier set under it: notifying after the lock,
  // and at the end of the burst that brought the change (wake_batch.h), loses no wake-up.
  wake_later([self = shared_from_this()] { self->changed_.notify_all(); });
}

void Query::received(std::optional<grpc::ByteBuffer> message) {
  Next next = Next::None;
  bool start_processing = false;
  bool small = false;
  {
    std::lock_guard lock(mutex_);
    if (!message) {  // the response has ended; finished() follows
      reading_ = Reading::Ended;
      return;
    }
    if (abandoned_ || error_) {
      reading_ = Reading::Ended;
      next = Next::Stop;
    } else {
      small = message->Length() <= kDecodeInPlaceBytes;
      incoming_bytes_ += message->Length();
      incoming_.push_back(std::move(*message));
      start_processing = !processing_;
      processing_ = true;
      account_locked();
      if (has_room_locked()) {
        next = Next::Read;
      } else {
        reading_ = Reading::Paused;
        wait_for_budget_locked();
      }
    }
  }
  if (start_processing && small) {
    // A small message (a small result's schema, dictionaries and batch) is decoded here, on
    // the call's own thread: handing it to a worker would cost more than decoding it.
    act(next);
    process(true);
    return;
  }
  if (start_processing && !runtime::spawn([self = shared_from_this()]() { self->process(false); })) {
    std::lock_guard lock(mutex_);
    processing_ = false;
    incoming_.clear();
    incoming_bytes_ = 0;
    account_locked();
    if (!error_) error_ = stream_failure(runtime::unavailable_error());
    if (next == Next::Read) next = Next::CancelAndStop;  // nothing more is read
    else if (reading_ == Reading::Paused) next = Next::CancelAndStop;
    reading_ = Reading::Ended;
    wake_locked();
  }
  act(next);
}

void Query::process(bool in_place) {
  for (;;) {
    grpc::ByteBuffer message;
    size_t message_bytes = 0;
    {
      std::lock_guard lock(mutex_);
      if (incoming_.empty() || abandoned_ || error_) {
        incoming_.clear();
        incoming_bytes_ = 0;
        account_locked();
        processing_ = false;
        wake_locked();
        return;
      }
      if (in_place && incoming_.front().Length() > kDecodeInPlaceBytes) break;  // to a worker, below
      message = std::move(incoming_.front());
      incoming_.pop_front();
      message_bytes = message.Length();
      decoding_bytes_ = message_bytes;
      incoming_bytes_ -= message_bytes;
      decoding_ = 1;
    }
    // An allocation that fails inside the decoder or a serializer ends the stream like any
    // other failure; escaping this task, it would leave the stream waiting for ever.
    Result<std::shared_ptr<serializer::Chunks>> chunks = [&]() -> Result<std::shared_ptr<serializer::Chunks>> {
      try {
        return decode(std::move(message));
      } catch (const std::bad_alloc&) {
        return generic_failure("Query stream failed: out of memory decoding a response message of " +
                               std::to_string(message_bytes) + " bytes");
      }
    }();
    note_processed(message_bytes, serializer_->results_on_heap());
    Next next = Next::None;
    bool fell = false;
    {
      std::lock_guard lock(mutex_);
      decoding_ = 0;
      decoding_bytes_ = 0;
      if (!chunks.ok()) {
        if (!abandoned_ && !error_) {
          error_ = std::move(chunks).error();
          // Nothing after a failure is delivered: end the call.
          if (reading_ == Reading::Paused) {
            reading_ = Reading::Ended;
            next = Next::CancelAndStop;
          } else if (reading_ == Reading::Reading) {
            next = Next::Cancel;
          }
        }
      } else if (chunks.value() && !abandoned_ && chunks.value()->size() > 0) {
        const size_t n = chunks.value()->size();
        const size_t held = std::max(message_bytes, chunks.value()->held_bytes());
        queue_.push_back(ChunkRun{std::move(chunks).value(), 0, n, held});
        queued_ += n;
        queued_bytes_ += held;
        wake_locked();
        next = resume_locked();
      } else {
        next = resume_locked();
      }
      fell = account_locked();
      if (next == Next::None && reading_ == Reading::Paused) wait_for_budget_locked();
    }
    act(next);
    if (fell) budget_released();
  }
  // A large message came while decoding in place: the rest goes to a worker (processing_
  // stays set meanwhile).
  if (runtime::spawn([self = shared_from_this()]() { self->process(false); })) return;
  Next next = Next::None;
  {
    std::lock_guard lock(mutex_);
    processing_ = false;
    incoming_.clear();
    incoming_bytes_ = 0;
    if (!error_) error_ = stream_failure(runtime::unavailable_error());
    if (reading_ == Reading::Paused) {
      reading_ = Reading::Ended;
      next = Next::CancelAndStop;
    } else if (reading_ == Reading::Reading) {
      next = Next::Cancel;
    }
    wake_locked();
  }
  act(next);
}

Result<std::shared_ptr<serializer::Chunks>> Query::decode(grpc::ByteBuffer message) {
  // The message stays in gRPC's slices until its parts are found; each part is then used in
  // place or copied once, the body straight to where the serializer wants it.
  std::vector<grpc::Slice> slices;
  if (!message.Dump(&slices).ok()) return generic_failure("Query stream failed: a response message could not be read");
  message.Clear();
  std::vector<std::span<const uint8_t>> pieces;
  pieces.reserve(slices.size());
  for (const grpc::Slice& s : slices) pieces.emplace_back(s.begin(), s.size());
  auto layout = flight::locate_flight_data(pieces);
  if (!layout.ok()) return stream_failure(layout.error());
  // After the end-of-stream marker a stream has nothing more to say: what follows is not part of
  // the result.
  if (ended_ && layout->header_size > 0)
    return generic_failure("Query stream failed: invalid Arrow IPC message: a message after the end-of-stream marker");
  ZX_ASSIGN(arrow::Buffer header_part, message_part(slices, pieces, layout->header_offset, layout->header_size));
  const std::span<const uint8_t> header_bytes(header_part.data, static_cast<size_t>(header_part.size));
  const std::shared_ptr<const void>& header_owner = header_part.owner;

  const bool keep = serializer_->wants_messages();
  serializer::BatchInput input;
  std::optional<serializer::BodyRoom> room;
  if (keep && layout->body_size > 0)
    room = serializer_->body_room(header_buffer(header_owner, header_bytes), layout->body_size);
  arrow::Buffer body;
  if (room) {
    std::optional<arrow::WritableBlock> block = arrow::allocate_block(room->block_size);
    if (!block) {
      return generic_failure("Query stream failed: out of memory for a response message of " +
                             std::to_string(room->block_size) + " bytes");
    }
    flight::copy_range(pieces, layout->body_offset, layout->body_size, block->data + room->offset);
    body = arrow::Buffer{block->buffer.owner, block->data + room->offset, static_cast<int64_t>(layout->body_size)};
    input.room = block->data;
    input.room_block = std::move(block->buffer);
  } else {
    ZX_ASSIGN(body, message_part(slices, pieces, layout->body_offset, layout->body_size));
  }
  auto decoded = decoder_.decode(header_bytes, body);
  if (!decoded.ok()) return stream_failure(decoded.error());

  using Kind = arrow::StreamDecoder::Kind;
  switch (decoded->kind) {
    case Kind::Schema:
      if (keep)
        serializer_->note_message(serializer::MessageKind::Schema, 0, false,
                                  serializer::IpcMessage{header_buffer(header_owner, header_bytes), body});
      return std::shared_ptr<serializer::Chunks>();
    case Kind::Dictionary:
      if (keep) {
        serializer::IpcMessage m{header_buffer(header_owner, header_bytes), body};
        const bool delta = serializer::is_delta_dictionary(m.header);
        serializer_->note_message(serializer::MessageKind::Dictionary, decoded->dictionary_id, delta, m);
      }
      return std::shared_ptr<serializer::Chunks>();
    case Kind::RecordBatch: {
      input.batch = std::move(decoded->batch);
      if (keep) input.message = serializer::IpcMessage{header_buffer(header_owner, header_bytes), body};
      auto chunks = serializer_->serialize_batch(std::move(input));
      if (!chunks.ok()) return stream_failure(chunks.error());
      return chunks;
    }
    case Kind::EndOfStream: ended_ = true; break;
    case Kind::Skipped: break;
  }
  return std::shared_ptr<serializer::Chunks>();
}

Query::Next Query::resume_locked() {
  if (reading_ != Reading::Paused || abandoned_ || error_ || !has_room_locked()) return Next::None;
  reading_ = Reading::Reading;
  return Next::Read;
}

void Query::act(Next next) {
  if (next == Next::None) return;
  std::shared_ptr<flight::DoGetCall> call;
  {
    std::lock_guard lock(mutex_);
    call = call_;
  }
  if (!call) return;
  // Only the party that moved the reading side out of a state acts on the call, and the call
  // cannot finish before stop_reading() or a read that found the end: these calls are safe.
  switch (next) {
    case Next::Read: flight::read_next(*call); break;
    case Next::Stop: flight::stop_reading(*call); break;
    case Next::Cancel: flight::cancel(*call); break;
    case Next::CancelAndStop:
      flight::cancel(*call);
      flight::stop_reading(*call);
      break;
    case Next::None: break;
  }
}

void Query::wake_locked() {
  if (waiting_ && waker_) {
    waiting_ = false;
    waker_();
  }
}

Query::Poll Query::take(std::vector<ChunkRun>& out, std::optional<ModuleError>& error, bool* read_later) {
  Next next = Next::None;
  bool fell = false;
  Poll poll = Poll::Chunks;
  {
    std::lock_guard lock(mutex_);
    taken_ = true;
    if (queue_.empty()) {
      if (error_ && !processing_) {
        error = *error_;
        return Poll::Failed;
      }
      if (done_ && drained_locked()) {
        if (status_error_) {
          error = *status_error_;
          return Poll::Failed;
        }
        return Poll::Finished;
      }
      waiting_ = true;
      poll = Poll::Empty;
      // Paused at the process's budget with nothing ready: reads on now that it is read.
      next = resume_locked();
      if (next == Next::None && reading_ == Reading::Paused) wait_for_budget_locked();
    } else {
      // At most kTakeChunks per call: every chunk handed over is a live JavaScript value until it
      // is read (and Node's ReadableStream shifts its queue, quadratic in a whole batch of rows).
      // Rows stop at the end of a text piece, so that the piece goes with the take's rows. Large
      // chunks stop at kTakeBytes: each becomes a JavaScript copy as it is handed over.
      size_t budget = kTakeChunks;
      size_t bytes = 0;
      while (budget > 0 && bytes < kTakeBytes && !queue_.empty()) {
        ChunkRun& run = queue_.front();
        const size_t weight = run.chunks->bytes_per_chunk();
        size_t n = std::min(budget, run.end - run.begin);
        if (weight > 0) n = std::min(n, std::max<size_t>(1, (kTakeBytes - bytes) / weight));
        if (const size_t block = run.chunks->take_block(); block > 0) n = std::min(n, block - run.begin % block);
        out.push_back(ChunkRun{run.chunks, run.begin, run.begin + n});
        run.begin += n;
        queued_ -= n;
        budget -= n;
        bytes += n * weight;
        if (run.begin == run.end) {
          queued_bytes_ -= run.held_bytes;
          out.back().held_bytes = run.held_bytes;  // the batch's last run: its weight goes with it
          queue_.pop_front();
        }
      }
      next = resume_locked();
      fell = account_locked();
      if (next == Next::None && reading_ == Reading::Paused) wait_for_budget_locked();
    }
  }
  if (read_later != nullptr && next == Next::Read) *read_later = true;
  else act(next);
  if (fell) budget_released();
  return poll;
}

void Query::set_waker(std::function<void()> waker) {
  std::lock_guard lock(mutex_);
  waker_ = std::move(waker);
  if (!waker_) waiting_ = false;
}

void Query::abandon() {
  std::shared_ptr<flight::DoGetCall> call;
  bool stop = false;
  {
    std::lock_guard lock(mutex_);
    if (abandoned_) return;
    abandoned_ = true;
    queue_.clear();
    queued_ = 0;
    queued_bytes_ = 0;
    incoming_.clear();
    incoming_bytes_ = 0;
    account_locked();
    waker_ = nullptr;
    waiting_ = false;
    if (reading_ == Reading::Paused) {
      reading_ = Reading::Ended;
      stop = true;
    }
    if (!done_) call = call_;
  }
  budget_released();
  if (!call) return;
  flight::cancel(*call);
  if (stop) flight::stop_reading(*call);
}

bool Query::wait_finished(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return done_; });
}

void Query::finished(const flight::CallStatus& status) {
  std::function<void(Status)> callback;
  Status outcome;
  // The call is over: let go here, on the call queue's thread, so that the call object (whose
  // own reference goes once this returns) is freed there too, not on the JavaScript thread
  // with the query.
  std::shared_ptr<flight::DoGetCall> call;
  {
    std::lock_guard lock(mutex_);
    call = std::move(call_);
    finished_locked(status);
    callback = take_started_callback_locked();
    if (callback) outcome = start_outcome_locked();
  }
  notify_changed();
  if (callback) callback(std::move(outcome));
}

void Query::finished_locked(const flight::CallStatus& status) {
  done_ = true;
  reading_ = Reading::Ended;
  final_status_ = status;
  // Delivered once the messages that came before it have been.
  if (began_ && !status.ok() && !abandoned_) {
    status_error_ = generic_failure("Query stream failed: gRPC status " + flight::status_text(status));
  }
  wake_locked();
}

}  // namespace zx::query
