// Decode and encode throughput of the Arrow layer.
//
//   build/arrow_bench [integration-dir]
//
// 1. The golden corpus: every generated_*.stream, split into messages once, then decoded (with
//    full validation) repeatedly; throughput counts header + body bytes.
// 2. A large synthetic batch (2M rows: int64, nullable float64, nullable utf8, list<int32>,
//    dictionary<int32, utf8>), encoded once and decoded repeatedly; throughput counts body bytes.
//    Re-encoding the decoded batch is timed as well.
// 3. With a second argument, a directory of test/arrow/write-compressed-streams.mjs: its streams
//    decoded whole, uncompressed beside LZ4 frame and Zstandard bodies (the same values).
//
//   build/arrow_bench <integration-dir> <compressed-streams-dir>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "arrow/decoder.h"
#include "arrow/encoder.h"

using namespace zx::arrow;
using Clock = std::chrono::steady_clock;

namespace {

// Calls f at least once and goes on until min_seconds have passed, then returns the mean time of a
// run. The last run may overshoot the limit, but it is counted in both the time and the divisor:
// runs of 0.3 s stop after the fourth at 1.2 s and give 0.3. The clock is read after every run, so
// that small cost is part of the result.
template <class F>
double seconds_per_run(F&& f, double min_seconds = 1.0) {
  int runs = 0;
  const auto start = Clock::now();
  double elapsed = 0;
  do {
    f();
    ++runs;
    elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  } while (elapsed < min_seconds);
  return elapsed / runs;
}

template <class T>
Buffer buffer_of(const std::vector<T>& v) {
  return Buffer::copy_of(v.data(), static_cast<int64_t>(v.size() * sizeof(T)));
}

// Builds the five columns in memory, outside any timing. Values depend on the row number alone, so
// each run of the benchmark measures the same data. Offsets are int32, which limits rows: a host
// is at most 15 bytes, so 2M rows need under 30 MB of text, far below the int32 limit.
RecordBatchPtr synthetic(int64_t rows) {
  std::vector<int64_t> ids(rows);
  std::vector<double> values(rows);
  // One bit per row, rounded up to whole bytes (10 rows take 2). All bits start as valid and the
  // loop clears those of null rows.
  std::vector<uint8_t> valid((rows + 7) / 8, 0xFF);
  std::vector<int32_t> offsets{0};
  std::string text;
  std::vector<int32_t> list_offsets{0}, items;
  std::vector<int32_t> codes(rows);
  int64_t nulls = 0;
  for (int64_t i = 0; i < rows; ++i) {
    ids[i] = i * 7919;
    values[i] = static_cast<double>(i) * 0.25;
    if (i % 10 == 3) {
      // Arrow numbers validity bits from the lowest bit of each byte: row 13 is bit 5 of byte 1,
      // which turns 0xFF into 0xDF.
      valid[i / 8] &= static_cast<uint8_t>(~(1u << (i % 8)));
      ++nulls;
    } else {
      text += "host-" + std::to_string(i % 1000) + "-region";
    }
    // Pushed for null rows too, where the text has not grown, so a null has length zero and the
    // offsets always number rows + 1.
    offsets.push_back(static_cast<int32_t>(text.size()));
    // List lengths cycle through 0, 1, 2 and 3, so empty lists are covered; row 6 holds 6 and 7.
    for (int k = 0; k < i % 4; ++k) items.push_back(static_cast<int32_t>(i + k));
    list_offsets.push_back(static_cast<int32_t>(items.size()));
    codes[i] = static_cast<int32_t>(i % 16);
  }
  std::vector<int32_t> dict_offsets{0};
  std::string dict_text;
  // Sixteen entries, because the codes above are i % 16 and each must be a valid index into this
  // dictionary.
  for (int k = 0; k < 16; ++k) {
    dict_text += "tag-value-" + std::to_string(k);
    dict_offsets.push_back(static_cast<int32_t>(dict_text.size()));
  }
  // The value and host columns are null in the same rows, so one bitmap and one null count serve
  // both.
  Buffer validity = buffer_of(valid);
  auto item = field("item", int32());
  auto dict_type = dictionary(int32(), utf8(), 0);
  auto schema = std::make_shared<Schema>();
  schema->fields = {field("id", int64(), false), field("value", float64()), field("host", utf8()),
                    field("list", list(item)), field("tag", dict_type)};
  auto batch = std::make_shared<RecordBatch>();
  batch->schema = schema;
  batch->num_rows = rows;
  auto dict = make_array(
      utf8(), 16, 0,
      {Buffer{}, buffer_of(dict_offsets), Buffer::copy_of(dict_text.data(), static_cast<int64_t>(dict_text.size()))});
  // The order must follow schema->fields. Columns without nulls pass an empty first buffer in the
  // bitmap's place, together with a null count of 0.
  batch->columns = {
      make_array(int64(), rows, 0, {Buffer{}, buffer_of(ids)}),
      make_array(float64(), rows, nulls, {validity, buffer_of(values)}),
      make_array(utf8(), rows, nulls,
                 {validity, buffer_of(offsets), Buffer::copy_of(text.data(), static_cast<int64_t>(text.size()))}),
      make_array(list(item), rows, 0, {Buffer{}, buffer_of(list_offsets)},
                 {make_array(int32(), static_cast<int64_t>(items.size()), 0, {Buffer{}, buffer_of(items)})}),
      make_array(dict_type, rows, 0, {Buffer{}, buffer_of(codes)}, {}, dict),
  };
  return batch;
}

}  // namespace

int main(int argc, char** argv) {
  std::string dir = argc > 1 ? argv[1] : "";
  // An empty first argument counts as none, so "" can stand in for the default corpus when a
  // second argument is wanted.
  if (dir.empty()) {
    const char* data = std::getenv("ARROW_TESTING_DATA");
    dir = std::string(data ? data : "../shared/arrow-testing") + "/integration";
  }

  // 1. Golden corpus.
  std::vector<std::vector<MessageBytes>> streams;
  // Holds the file contents for the rest of the run, since the timed loops read the messages split
  // from them again and again.
  std::vector<Buffer> keep;
  int64_t corpus_bytes = 0;
  // A missing corpus is no error: streams stays empty, the golden figures are left out and the
  // synthetic batch still runs.
  if (std::filesystem::exists(dir)) {
    for (const auto& e : std::filesystem::directory_iterator(dir)) {
      const std::string name = e.path().filename().string();
      if (name.rfind("generated_", 0) != 0 || e.path().extension() != ".stream") continue;
      std::ifstream in(e.path(), std::ios::binary);
      std::vector<uint8_t> bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
      keep.push_back(Buffer::from_vector(std::move(bytes)));
      auto messages = split_stream(keep.back());
      if (!messages.ok()) return std::fprintf(stderr, "%s: %s\n", name.c_str(), messages.error().reason.c_str()), 1;
      for (const auto& m : *messages) corpus_bytes += m.header.size + m.body.size;
      streams.push_back(std::move(*messages));
    }
  }
  if (!streams.empty()) {
    // Each pass gives every stream a fresh decoder, so schema decoding and decoder setup are part
    // of this figure. A failure aborts, so that a decode cut short cannot pass for a fast one.
    const double t = seconds_per_run([&] {
      for (const auto& messages : streams) {
        StreamDecoder d;
        for (const auto& m : messages)
          if (!d.decode({m.header.data, static_cast<size_t>(m.header.size)}, m.body).ok()) std::abort();
      }
    });
    std::printf("golden corpus, whole streams: %zu streams, %lld bytes, %.1f us per pass, %.2f GB/s\n", streams.size(),
                static_cast<long long>(corpus_bytes), t * 1e6, corpus_bytes / t / 1e9);

    // Dictionary and record batch messages only, against schemas decoded beforehand.
    std::vector<StreamDecoder> decoders(streams.size());
    int64_t batch_bytes = 0;
    // An untimed pass that leaves each decoder holding its stream's schema. The decoders live
    // outside the timed loop below, which can then start at message 1 and skip the schema at index
    // 0.
    for (size_t k = 0; k < streams.size(); ++k)
      for (const auto& m : streams[k]) {
        auto r = decoders[k].decode({m.header.data, static_cast<size_t>(m.header.size)}, m.body);
        if (!r.ok()) std::abort();
        if (r->kind != StreamDecoder::Kind::Schema) batch_bytes += m.header.size + m.body.size;
      }
    const double tb = seconds_per_run([&] {
      for (size_t k = 0; k < streams.size(); ++k)
        for (size_t i = 1; i < streams[k].size(); ++i) {
          const auto& m = streams[k][i];
          if (!decoders[k].decode({m.header.data, static_cast<size_t>(m.header.size)}, m.body).ok()) std::abort();
        }
    });
    std::printf("golden corpus, batches only:  %lld bytes, %.1f us per pass, %.2f GB/s\n",
                static_cast<long long>(batch_bytes), tb * 1e6, batch_bytes / tb / 1e9);
  }

  // 2. Large synthetic batch.
  const int64_t rows = 2'000'000;
  RecordBatchPtr batch = synthetic(rows);
  auto encoded = encode_stream(*batch);
  if (!encoded.ok()) return std::fprintf(stderr, "%s\n", encoded.error().reason.c_str()), 1;
  Buffer stream = Buffer::from_vector(std::move(*encoded));
  auto messages = split_stream(stream);
  if (!messages.ok()) return 1;
  // The record batch comes last in the stream, after its schema and dictionary. Its body size is
  // the one printed, while both GB/s figures divide the size of the whole stream.
  const MessageBytes& last = messages->back();
  // Declared outside the timed lambda so that the batch of the final run survives as input for the
  // re-encoding.
  RecordBatchPtr decoded;
  const double t = seconds_per_run([&] {
    StreamDecoder d;
    for (const auto& m : *messages) {
      auto r = d.decode({m.header.data, static_cast<size_t>(m.header.size)}, m.body);
      if (!r.ok()) std::abort();
      // Schema and dictionary messages yield no batch, so only the record batch message replaces
      // the result of the previous run.
      if (r->batch) decoded = r->batch;
    }
  });
  std::printf("synthetic batch: %lld rows, %lld body bytes, %.2f ms per decode, %.2f GB/s\n",
              static_cast<long long>(rows), static_cast<long long>(last.body.size), t * 1e3,
              static_cast<double>(stream.size) / t / 1e9);
  const double te = seconds_per_run([&] {
    auto again = encode_stream(*decoded);
    if (!again.ok()) std::abort();
  });
  std::printf("re-encode:       %.2f ms per batch, %.2f GB/s\n", te * 1e3, static_cast<double>(stream.size) / te / 1e9);

  // 3. Compressed bodies beside their uncompressed twins.
  if (argc > 2) {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(argv[2])) {
      const std::string name = e.path().filename().string();
      // 13 is the length of ".plain.arrows", so "a.plain.arrows" gives "a". The plain files alone
      // decide which names are run for all three codecs.
      if (name.ends_with(".plain.arrows")) names.push_back(name.substr(0, name.size() - 13));
    }
    // Directory order is unspecified; sorting fixes the order in which streams are decoded.
    std::sort(names.begin(), names.end());
    for (const char* codec : {"plain", "lz4", "zstd"}) {
      std::vector<Buffer> files;
      int64_t bytes = 0;
      for (const auto& name : names) {
        std::ifstream in(std::string(argv[2]) + "/" + name + "." + codec + ".arrows", std::ios::binary);
        files.push_back(Buffer::from_vector({std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()}));
        bytes += files.back().size;
      }
      // The files are already in memory, so this times splitting and decoding without disk reads.
      // The byte count printed is the size of the files, which differs by codec; the time per pass
      // is the figure to compare.
      const double tc = seconds_per_run([&] {
        for (const Buffer& f : files)
          if (!read_stream(f).ok()) std::abort();
      });
      std::printf("compressed streams, %-5s: %zu streams, %lld bytes, %.2f ms per pass\n", codec, files.size(),
                  static_cast<long long>(bytes), tc * 1e3);
    }
  }
  return 0;
}
