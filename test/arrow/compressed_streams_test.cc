// Streams with LZ4 frame and Zstandard compressed bodies, written by an independent writer
// (test/arrow/write-compressed-streams.mjs, run by CTest before these tests into the directory
// named by ZX_COMPRESSED_STREAMS), read back to the values of their uncompressed twins; and
// damaged compressed messages of those streams end in errors or valid batches.
#include "test_util.h"

namespace zx::arrow::testing {
namespace {

struct Read {
  std::string values;  // every dictionary and batch, in the integration JSON form
  int compressed = 0;  // messages that said their body was compressed
  int batches = 0;
};

Read read_all(const std::string& path) {
  Read out;
  Buffer stream = to_buffer(read_file(path));
  auto messages = split_stream(stream);
  EXPECT_TRUE(messages.ok()) << path << ": " << messages.error().reason;
  if (!messages.ok()) return out;
  StreamDecoder d;
  for (const MessageBytes& m : *messages) {
    auto r = d.decode(span_of(m.header), m.body);
    EXPECT_TRUE(r.ok()) << path << ": " << r.error().reason;
    if (!r.ok()) return out;
    out.compressed += r->compressed;
    if (r->kind == StreamDecoder::Kind::RecordBatch) {
      out.values += json_of(*r->batch) + "\n";
      ++out.batches;
    } else if (r->kind == StreamDecoder::Kind::Dictionary) {
      tools::write_column_json(out.values, "DICT" + std::to_string(r->dictionary_id), *d.dictionary(r->dictionary_id));
      out.values += "\n";
    }
  }
  return out;
}

std::vector<std::string> plain_streams(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    const std::string name = entry.path().filename();
    if (name.size() > 13 && name.ends_with(".plain.arrows")) out.push_back(name.substr(0, name.size() - 13));
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::string streams_dir() {
  const char* d = std::getenv("ZX_COMPRESSED_STREAMS");
  return d ? d : "";
}

TEST(CompressedStreams, ReadAsTheirUncompressedTwins) {
  const std::string dir = streams_dir();
  if (dir.empty()) GTEST_SKIP() << "ZX_COMPRESSED_STREAMS not set (CTest sets it)";
  ASSERT_TRUE(std::filesystem::exists(dir)) << dir;
  const auto names = plain_streams(dir);
  ASSERT_GE(names.size(), 5u);
  for (const std::string& name : names) {
    const Read plain = read_all(dir + "/" + name + ".plain.arrows");
    ASSERT_GT(plain.batches, 1) << name;
    EXPECT_EQ(plain.compressed, 0) << name;
    for (const char* codec : {"lz4", "zstd"}) {
      const Read r = read_all(dir + "/" + name + "." + codec + ".arrows");
      EXPECT_GE(r.compressed, r.batches) << name << "." << codec;  // batches and dictionaries say so
      EXPECT_EQ(r.batches, plain.batches) << name << "." << codec;
      EXPECT_TRUE(r.values == plain.values) << name << "." << codec << " differs from its uncompressed twin";
    }
  }
}

// Truncated and bit-flipped compressed messages: errors or batches that pass validation,
// never a crash or an out-of-bounds read (run under the sanitizers too).
TEST(CompressedStreams, DamagedMessagesFailCleanly) {
  const std::string dir = streams_dir();
  if (dir.empty()) GTEST_SKIP() << "ZX_COMPRESSED_STREAMS not set (CTest sets it)";
  XorShift next(0x2545F4914F6CDD1Dull);
  int outcomes[2] = {0, 0};
  for (const std::string& name : plain_streams(dir)) {
    for (const char* codec : {"lz4", "zstd"}) {
      Buffer stream = to_buffer(read_file(dir + "/" + name + "." + codec + ".arrows"));
      auto messages = split_stream(stream);
      ASSERT_TRUE(messages.ok());
      // The first messages (schema, dictionaries, first batch) with damaged bodies.
      for (size_t i = 1; i < std::min<size_t>(messages->size(), 4); ++i) {
        const MessageBytes& m = (*messages)[i];
        for (int trial = 0; trial < 16; ++trial) {
          StreamDecoder d;
          for (size_t j = 0; j < i; ++j)
            ASSERT_TRUE(d.decode(span_of((*messages)[j].header), (*messages)[j].body).ok());
          std::vector<uint8_t> body(m.body.data, m.body.data + m.body.size);
          if (body.empty()) continue;
          if (trial % 2) {
            body.resize(next() % body.size());
          } else {
            for (int k = 0; k < 3; ++k) body[next() % body.size()] ^= static_cast<uint8_t>(1u << (next() % 8));
          }
          auto r = d.decode(span_of(m.header), Buffer::from_vector(std::move(body)));
          ++outcomes[r.ok()];
          if (r.ok() && r->batch)
            for (const auto& c : r->batch->columns) ASSERT_TRUE(validate_array(*c).ok()) << name;
        }
      }
    }
  }
  EXPECT_GT(outcomes[0], 0);
}

}  // namespace
}  // namespace zx::arrow::testing
