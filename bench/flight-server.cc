// An Arrow Flight DoGet server for the query benchmarks: it sends FlightData messages that were
// encoded beforehand (by test/fixtures/native-flight-server.js, with apache-arrow and the
// fixtures' own FlightData framing), straight from memory, so that a client is never held back by
// its server. Not part of the add-on: a benchmark tool only.
//
//   flight_bench_server MANIFEST
//
// MANIFEST is a text file of lines:
//   data PATH                      the file that holds every message, back to back
//   message OFFSET LENGTH          the next message (numbered from 0) is these bytes of it
//   stream HEXKEY INDEX...         the messages a DoGet whose ticket's "sql_query" is the key
//                                  (hex of its UTF-8 bytes) answers with, in order
// Once it listens it prints "port N" on stdout. It exits as soon as its standard input ends (its
// parent closes the pipe or dies), so it never outlives the benchmark that started it.
//
// Each call is a callback reactor of gRPC's generic API: the ticket comes in as bytes, every
// answer is a ByteBuffer over a static slice of the loaded file (a write refs it, copies none).
// The bearer token is not checked, as the scenario server does not check it either.
#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/grpcpp.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

namespace {

constexpr std::string_view kDoGet = "/arrow.flight.protocol.FlightService/DoGet";

struct Stream {
  std::vector<const grpc::ByteBuffer*> messages;
};

struct Catalog {
  std::string data;                       // every message, back to back; lives until exit
  std::vector<grpc::ByteBuffer> buffers;  // one per message, over static slices of `data`
  std::vector<size_t> sizes;
  std::unordered_map<std::string, Stream> streams;
};

[[noreturn]] void fail(const std::string& what) {
  std::cerr << "flight_bench_server: " << what << "\n";
  std::_Exit(2);
}

std::string from_hex(const std::string& hex) {
  if (hex.size() % 2) fail("odd hex key " + hex);
  std::string out;
  for (size_t i = 0; i < hex.size(); i += 2) out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return out;
}

void load(const char* manifest_path, Catalog& catalog) {
  std::ifstream manifest(manifest_path);
  if (!manifest) fail(std::string("cannot read ") + manifest_path);
  std::vector<std::pair<size_t, size_t>> spans;
  std::vector<std::pair<std::string, std::vector<size_t>>> streams;
  std::string line;
  while (std::getline(manifest, line)) {
    std::istringstream in(line);
    std::string kind;
    in >> kind;
    if (kind == "data") {
      std::string path;
      in >> path;
      std::ifstream file(path, std::ios::binary);
      if (!file) fail("cannot read " + path);
      std::ostringstream bytes;
      bytes << file.rdbuf();
      catalog.data = bytes.str();
    } else if (kind == "message") {
      size_t offset = 0, length = 0;
      if (!(in >> offset >> length) || offset + length > catalog.data.size()) fail("bad line: " + line);
      spans.emplace_back(offset, length);
    } else if (kind == "stream") {
      std::string key;
      in >> key;
      std::vector<size_t> indices;
      for (size_t i; in >> i;) {
        if (i >= spans.size()) fail("no message " + std::to_string(i));
        indices.push_back(i);
      }
      streams.emplace_back(from_hex(key), std::move(indices));
    } else if (!kind.empty()) {
      fail("bad line: " + line);
    }
  }
  // The buffers are made once the data no longer moves.
  catalog.buffers.reserve(spans.size());
  for (auto [offset, length] : spans) {
    grpc::Slice slice(catalog.data.data() + offset, length, grpc::Slice::STATIC_SLICE);
    catalog.buffers.emplace_back(&slice, 1);
    catalog.sizes.push_back(length);
  }
  for (auto& [key, indices] : streams) {
    Stream& s = catalog.streams[key];
    for (size_t i : indices) s.messages.push_back(&catalog.buffers[i]);
  }
}

// Four hex digits at json[at..at+4), or false.
bool hex4(std::string_view json, size_t at, unsigned& out) {
  if (at + 4 > json.size()) return false;
  out = 0;
  for (size_t k = at; k < at + 4; ++k) {
    char c = json[k];
    unsigned d = c >= '0' && c <= '9'   ? c - '0'
                 : c >= 'a' && c <= 'f' ? c - 'a' + 10
                 : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                        : 16;
    if (d == 16) return false;
    out = out * 16 + d;
  }
  return true;
}

// The value of "sql_query" in the ticket's JSON document, unescaped; false when there is none.
bool sql_query_of(std::string_view json, std::string& out) {
  size_t at = json.find("\"sql_query\"");
  if (at == std::string_view::npos) return false;
  size_t i = at + 11;
  while (i < json.size() && (json[i] == ' ' || json[i] == ':' || json[i] == '\t' || json[i] == '\n' || json[i] == '\r'))
    ++i;
  if (i >= json.size() || json[i] != '"') return false;
  out.clear();
  for (++i; i < json.size(); ++i) {
    char c = json[i];
    if (c == '"') return true;
    if (c != '\\') {
      out.push_back(c);
      continue;
    }
    if (++i >= json.size()) return false;
    switch (json[i]) {
      case 'b': out.push_back('\b'); break;
      case 'f': out.push_back('\f'); break;
      case 'n': out.push_back('\n'); break;
      case 'r': out.push_back('\r'); break;
      case 't': out.push_back('\t'); break;
      case 'u': {
        unsigned cp = 0, low = 0;
        if (!hex4(json, i + 1, cp)) return false;
        i += 4;
        if (cp >= 0xd800 && cp < 0xdc00 && i + 2 < json.size() && json[i + 1] == '\\' && json[i + 2] == 'u' &&
            hex4(json, i + 3, low) && low >= 0xdc00 && low < 0xe000) {
          cp = 0x10000 + ((cp - 0xd800) << 10) + (low - 0xdc00);
          i += 6;
        }
        if (cp < 0x80) {
          out.push_back(static_cast<char>(cp));
        } else if (cp < 0x800) {
          out.push_back(static_cast<char>(0xc0 | (cp >> 6)));
          out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
        } else if (cp < 0x10000) {
          out.push_back(static_cast<char>(0xe0 | (cp >> 12)));
          out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3f)));
          out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
        } else {
          out.push_back(static_cast<char>(0xf0 | (cp >> 18)));
          out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3f)));
          out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3f)));
          out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
        }
        break;
      }
      default: out.push_back(json[i]);  // \" \\ \/
    }
  }
  return false;
}

// Ticket { bytes ticket = 1; }: the bytes of field 1, or false.
bool ticket_bytes(std::string_view pb, std::string_view& out) {
  size_t i = 0;
  auto varint = [&](uint64_t& v) {
    v = 0;
    for (int shift = 0; shift < 64 && i < pb.size(); shift += 7) {
      uint8_t b = static_cast<uint8_t>(pb[i++]);
      v |= uint64_t(b & 0x7f) << shift;
      if (!(b & 0x80)) return true;
    }
    return false;
  };
  while (i < pb.size()) {
    uint64_t key, len;
    if (!varint(key)) return false;
    if ((key & 7) == 0) {
      if (!varint(len)) return false;
      continue;
    }
    if ((key & 7) != 2 || !varint(len) || len > pb.size() - i) return false;
    if ((key >> 3) == 1) {
      out = pb.substr(i, len);
      return true;
    }
    i += len;
  }
  return false;
}

class DoGetReactor final : public grpc::ServerGenericBidiReactor {
 public:
  DoGetReactor(grpc::GenericCallbackServerContext* ctx, const Catalog& catalog) : catalog_(catalog) {
    if (ctx->method() != kDoGet) {
      Finish(grpc::Status(grpc::StatusCode::UNIMPLEMENTED, "only DoGet is served: " + ctx->method()));
      return;
    }
    StartRead(&request_);
  }

  void OnReadDone(bool ok) override {
    if (!ok) {
      Finish(grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "no ticket"));
      return;
    }
    grpc::Slice slice;
    if (!request_.DumpToSingleSlice(&slice).ok()) {
      Finish(grpc::Status(grpc::StatusCode::INTERNAL, "unreadable request"));
      return;
    }
    std::string_view pb(reinterpret_cast<const char*>(slice.begin()), slice.size());
    std::string_view ticket;
    std::string query;
    if (!ticket_bytes(pb, ticket) || !sql_query_of(ticket, query)) {
      Finish(grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "the ticket has no sql_query"));
      return;
    }
    auto it = catalog_.streams.find(query);
    if (it == catalog_.streams.end()) {
      Finish(grpc::Status(grpc::StatusCode::NOT_FOUND, "unknown ticket: " + query.substr(0, 200)));
      return;
    }
    stream_ = &it->second;
    WriteNext();
  }

  void OnWriteDone(bool ok) override {
    if (!ok) {
      Finish(grpc::Status(grpc::StatusCode::CANCELLED, "the client went away"));
      return;
    }
    WriteNext();
  }

  void OnDone() override { delete this; }

 private:
  void WriteNext() {
    const auto& messages = stream_->messages;
    if (next_ == messages.size()) {
      Finish(grpc::Status::OK);
      return;
    }
    // One write at a time (the callback API's rule); the last one carries the status with it.
    // A write's buffer hint would not help a small result leave in fewer packets: gRPC 1.51
    // completes a hinted write only once something flushes it.
    const grpc::ByteBuffer* m = messages[next_++];
    if (next_ == messages.size()) {
      StartWriteAndFinish(m, grpc::WriteOptions(), grpc::Status::OK);
    } else {
      StartWrite(m);
    }
  }

  const Catalog& catalog_;
  grpc::ByteBuffer request_;
  const Stream* stream_ = nullptr;
  size_t next_ = 0;
};

class FlightService final : public grpc::CallbackGenericService {
 public:
  explicit FlightService(const Catalog& catalog) : catalog_(catalog) {}
  grpc::ServerGenericBidiReactor* CreateReactor(grpc::GenericCallbackServerContext* ctx) override {
    return new DoGetReactor(ctx, catalog_);
  }

 private:
  const Catalog& catalog_;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) fail("usage: flight_bench_server MANIFEST");
  // Also gone when the parent dies without closing our stdin (killed with its children's pipes
  // still held by some other process).
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  std::signal(SIGPIPE, SIG_IGN);
  Catalog catalog;
  load(argv[1], catalog);

  FlightService service(catalog);
  grpc::ServerBuilder builder;
  int port = 0;
  builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
  builder.RegisterCallbackGenericService(&service);
  builder.SetMaxSendMessageSize(-1);
  builder.SetMaxReceiveMessageSize(16 * 1024 * 1024);
  std::unique_ptr<grpc::Server> server = builder.BuildAndStart();
  if (!server || port == 0) fail("cannot listen on 127.0.0.1");
  std::printf("port %d\n", port);
  std::fflush(stdout);

  // The parent's pipe is our lifeline: its end (EOF or an error) ends the process at once.
  char buf[256];
  while (true) {
    ssize_t n = read(STDIN_FILENO, buf, sizeof buf);
    if (n == 0 || (n < 0 && errno != EINTR)) break;
  }
  std::_Exit(0);
}
