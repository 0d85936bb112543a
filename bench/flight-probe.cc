// How fast gRPC moves one DoGet response to this machine's client with no JavaScript at all: the
// ceiling the add-on's Raw stream is measured against (bench/query-raw-ceiling.js runs it).
// Not part of the add-on: a benchmark tool only.
//
//   flight_probe HOST:PORT QUERY RUNS MODE WINDOW...
//
// MODE:
//   grpc    a generic call read one message at a time on a completion queue (as flight/do_get.cc
//           does), the bytes left where gRPC put them
//   copy    the same, each message copied into a reused buffer (the add-on copies each body once,
//           into the memory its Buffer owns)
//   query   the add-on's own reading side (query/query_processor.h) with the Raw serializer, taken
//           by a consumer thread of its own in place of JavaScript
// WINDOW: "bdp" (gRPC's bandwidth-delay probing, as `adaptiveWindow: true`), or a fixed receive
// window per stream in bytes (probing off, as the add-on's default); then, optionally, integer
// channel arguments to try beside it, each as "+name=value".
//
// Each window is a channel of its own; RUNS rounds interleave the windows. Prints one line per
// window: MB/s (median and range), CPU ns per byte of this process (every thread), and the
// messages received per run.
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/grpcpp.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "client/channel.h"
#include "flight/flight_data.h"
#include "query/heap_release.h"
#include "query/query_processor.h"
#include "runtime.h"
#include "serializer/serializer.h"

namespace {

struct Window {
  std::string label;
  bool bdp = false;
  int stream_bytes = 0;
  std::vector<std::pair<std::string, int>> extra;
};

Window parse_window(const std::string& spec) {
  Window w;
  w.label = spec;
  size_t plus = spec.find('+');
  const std::string base = spec.substr(0, plus);
  if (base == "bdp") w.bdp = true;
  else w.stream_bytes = std::atoi(base.c_str());
  while (plus != std::string::npos) {
    const size_t next = spec.find('+', plus + 1);
    const std::string arg = spec.substr(plus + 1, next == std::string::npos ? std::string::npos : next - plus - 1);
    const size_t eq = arg.find('=');
    if (eq != std::string::npos) w.extra.emplace_back(arg.substr(0, eq), std::atoi(arg.c_str() + eq + 1));
    plus = next;
  }
  return w;
}

double cpu_seconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_utime.tv_sec + u.ru_utime.tv_usec / 1e6 + u.ru_stime.tv_sec + u.ru_stime.tv_usec / 1e6;
}

std::shared_ptr<grpc::Channel> channel_for(const std::string& target, const Window& w) {
  grpc::ChannelArguments args = zx::flight_channel_arguments(zx::KeepAlive{}, w.bdp);
  if (!w.bdp) args.SetInt(GRPC_ARG_HTTP2_STREAM_LOOKAHEAD_BYTES, w.stream_bytes);
  for (const auto& [name, value] : w.extra) args.SetInt(name, value);
  auto channel = grpc::CreateCustomChannel(target, grpc::InsecureChannelCredentials(), args);
  channel->WaitForConnected(std::chrono::system_clock::now() + std::chrono::seconds(10));
  return channel;
}

std::string ticket_json(const std::string& query) {
  return "{\"database\":\"db\",\"query_type\":\"sql\",\"sql_query\":\"" + query + "\"}";
}

struct Outcome {
  size_t bytes = 0;
  size_t messages = 0;
};

// One call, read message by message on a completion queue of this thread.
Outcome read_grpc(const std::shared_ptr<grpc::Channel>& channel, const std::string& query, bool copy) {
  grpc::GenericStub stub(channel);
  grpc::ClientContext context;
  grpc::CompletionQueue cq;
  auto stream = stub.PrepareCall(&context, zx::kDoGetMethod, &cq);
  void* tag = nullptr;
  bool ok = false;
  stream->StartCall(reinterpret_cast<void*>(1));
  cq.Next(&tag, &ok);
  const std::string ticket = zx::flight::encode_ticket(ticket_json(query));
  grpc::Slice slice(ticket);
  grpc::ByteBuffer request(&slice, 1);
  stream->Write(request, reinterpret_cast<void*>(2));
  cq.Next(&tag, &ok);
  stream->WritesDone(reinterpret_cast<void*>(3));
  cq.Next(&tag, &ok);
  Outcome out;
  std::vector<uint8_t> into;
  grpc::ByteBuffer message;
  for (;;) {
    stream->Read(&message, reinterpret_cast<void*>(4));
    cq.Next(&tag, &ok);
    if (!ok) break;
    out.bytes += message.Length();
    ++out.messages;
    if (copy) {
      std::vector<grpc::Slice> slices;
      (void)message.Dump(&slices);
      if (into.size() < message.Length()) into.resize(message.Length());
      size_t at = 0;
      for (const grpc::Slice& s : slices) {
        std::memcpy(into.data() + at, s.begin(), s.size());
        at += s.size();
      }
    }
    message.Clear();
  }
  grpc::Status status;
  stream->Finish(&status, reinterpret_cast<void*>(5));
  cq.Next(&tag, &ok);
  cq.Shutdown();
  while (cq.Next(&tag, &ok)) {
  }
  if (!status.ok()) std::fprintf(stderr, "call failed: %s\n", status.error_message().c_str());
  return out;
}

// The add-on's reading side, its chunks taken (and dropped) by this thread.
Outcome read_query(const std::shared_ptr<grpc::Channel>& channel, const std::string& query) {
  zx::flight::DoGetRequest request;
  request.channel = channel;
  request.ticket = ticket_json(query);
  zx::query::note_query_started();
  auto q = zx::query::Query::start(std::move(request), zx::serializer::make_serializer(zx::SerializerKind::Raw));
  std::mutex mutex;
  std::condition_variable woken;
  bool wake = false;
  q->set_waker([&] {
    std::lock_guard lock(mutex);
    wake = true;
    woken.notify_one();
  });
  Outcome out;
  for (;;) {
    std::vector<zx::query::ChunkRun> runs;
    std::optional<zx::ModuleError> error;
    const auto poll = q->take(runs, error);
    if (poll == zx::query::Query::Poll::Finished) break;
    if (poll == zx::query::Query::Poll::Failed) {
      std::fprintf(stderr, "query failed: %s\n", error->reason.c_str());
      break;
    }
    if (poll == zx::query::Query::Poll::Empty) {
      std::unique_lock lock(mutex);
      woken.wait(lock, [&] { return wake; });
      wake = false;
      continue;
    }
    for (auto& run : runs) {
      out.messages += run.end - run.begin;
      out.bytes += (run.end - run.begin) * run.chunks->bytes_per_chunk();
    }
  }
  q->set_waker(nullptr);
  q.reset();
  zx::query::release_after_query();
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 6) {
    std::fprintf(stderr, "usage: flight_probe HOST:PORT QUERY RUNS grpc|copy|query WINDOW...\n");
    return 2;
  }
  zx::prepare_grpc();
  if (!zx::runtime::ensure().ok()) return 2;
  const std::string target = argv[1];
  const std::string query = argv[2];
  const int runs = std::atoi(argv[3]);
  const std::string mode = argv[4];
  std::vector<Window> windows;
  std::vector<std::shared_ptr<grpc::Channel>> channels;
  for (int i = 5; i < argc; ++i) {
    Window w = parse_window(argv[i]);
    windows.push_back(w);
    channels.push_back(channel_for(target, w));
  }
  auto run_one = [&](size_t i) {
    if (mode == "query") return read_query(channels[i], query);
    return read_grpc(channels[i], query, mode == "copy");
  };
  std::vector<std::vector<double>> rates(windows.size()), cpus(windows.size());
  std::vector<size_t> messages(windows.size());
  for (size_t i = 0; i < windows.size(); ++i) run_one(i);  // warm-up
  for (int r = 0; r < runs; ++r) {
    for (size_t i = 0; i < windows.size(); ++i) {
      const double c0 = cpu_seconds();
      const auto t0 = std::chrono::steady_clock::now();
      Outcome o = run_one(i);
      const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
      const double c = cpu_seconds() - c0;
      rates[i].push_back(o.bytes / s / 1e6);
      cpus[i].push_back(c * 1e9 / o.bytes);
      messages[i] = o.messages;
    }
  }
  for (size_t i = 0; i < windows.size(); ++i) {
    auto sorted = rates[i];
    std::sort(sorted.begin(), sorted.end());
    auto cs = cpus[i];
    std::sort(cs.begin(), cs.end());
    std::printf("%-5s window %-16s %7.0f MB/s (%.0f-%.0f)  CPU %.3f ns/byte  %zu messages\n", mode.c_str(),
                windows[i].label.c_str(), sorted[sorted.size() / 2], sorted.front(), sorted.back(), cs[cs.size() / 2],
                messages[i]);
  }
  channels.clear();
  zx::runtime::shutdown();
  return 0;
}
