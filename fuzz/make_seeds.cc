// Writes seed streams for the decoder fuzzer that the golden corpus lacks: delta dictionaries
// of every layout that can be extended, so that the fuzzer reaches dictionary concatenation,
// each also with LZ4 frame and Zstandard compressed bodies (seed-lz4-*, seed-zstd-*), so that
// it reaches decompression.
//
//   arrow_fuzz_seeds <dir>
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include <lz4frame.h>
#include <zstd.h>

#include "arrow/decoder.h"
#include "arrow/encoder.h"
#include "message_generated.h"

using namespace zx::arrow;
namespace fbs = zx::arrow::fb;

namespace {

// A braced list cannot deduce T, which is why callers with literals write buf<int32_t>({0, 1, 3}).
template <class T>
Buffer buf(const std::vector<T>& v) {
  return Buffer::copy_of(v.data(), static_cast<int64_t>(v.size() * sizeof(T)));
}

// Builds a utf8 array without nulls: {"a", "bb"} becomes offsets 0, 1, 3 over the bytes "abb". An
// empty list still gets its single offset 0.
ArrayPtr strings(const std::vector<std::string>& v) {
  std::vector<int32_t> offsets{0};
  std::string data;
  for (const auto& s : v) {
    data += s;
    offsets.push_back(static_cast<int32_t>(data.size()));
  }
  return make_array(utf8(), static_cast<int64_t>(v.size()), 0,
                    {Buffer{}, buf(offsets), Buffer::copy_of(data.data(), static_cast<int64_t>(data.size()))});
}

// valid_bits is a bitmap with the lowest bit for the first value, and 0 means no bitmap at all,
// not all null. Being one byte, it covers at most eight values. {1, 2, 3} with 0b101 makes the
// second value null and counts one null.
ArrayPtr ints(const std::vector<int32_t>& v, uint8_t valid_bits = 0) {
  if (!valid_bits) return make_array(int32(), static_cast<int64_t>(v.size()), 0, {Buffer{}, buf(v)});
  int64_t nulls = 0;
  for (size_t i = 0; i < v.size(); ++i) nulls += !((valid_bits >> i) & 1);
  return make_array(int32(), static_cast<int64_t>(v.size()), nulls, {Buffer::copy_of(&valid_bits, 1), buf(v)});
}

// The header of a dictionary message, rewritten as a delta.
std::vector<uint8_t> as_delta(const Buffer& header) {
  // The header must be that of a dictionary batch, because the accessor gives null for other kinds
  // and the result is used at once. write_seed passes the message at index 3 for this reason.
  const auto* msg = fbs::GetMessage(header.data);
  const auto* d = msg->header_as_DictionaryBatch();
  const auto* rb = d->data();
  flatbuffers::FlatBufferBuilder b;
  std::vector<fbs::FieldNode> nodes;
  std::vector<fbs::Buffer> buffers;
  // A finished flatbuffer is not edited here but rebuilt, with its structs copied by value. The
  // body stays as it was, so buffer offsets and lengths remain right.
  for (const auto* n : *rb->nodes()) nodes.push_back(*n);
  for (const auto* x : *rb->buffers()) buffers.push_back(*x);
  // A zero offset leaves the field out of the table, so a batch without variadic counts stays
  // without them.
  flatbuffers::Offset<flatbuffers::Vector<int64_t>> variadic = 0;
  if (rb->variadic_buffer_counts()) {
    std::vector<int64_t> counts(rb->variadic_buffer_counts()->begin(), rb->variadic_buffer_counts()->end());
    variadic = b.CreateVector(counts);
  }
  // The 0 means no compression: this runs on the plain stream, before compressed() sees it.
  auto data = fbs::CreateRecordBatch(b, rb->length(), b.CreateVectorOfStructs(nodes), b.CreateVectorOfStructs(buffers),
                                     0, variadic);
  b.Finish(fbs::CreateMessage(b, fbs::MetadataVersion_V5, fbs::MessageHeader_DictionaryBatch,
                              fbs::CreateDictionaryBatch(b, d->id(), data, true).Union(), msg->body_length()));
  return {b.GetBufferPointer(), b.GetBufferPointer() + b.GetSize()};
}

// One message before framing: the bare flatbuffer, without marker, length or padding, and its
// body. frame() adds the rest.
struct Message {
  std::vector<uint8_t> header;
  Buffer body;
};

// The batch of a record batch or dictionary message: its nodes, buffers and counts copied into
// a new RecordBatch table with `compression`.
flatbuffers::Offset<fbs::RecordBatch> copy_batch(flatbuffers::FlatBufferBuilder& b, const fbs::RecordBatch* rb,
                                                 const std::vector<fbs::Buffer>& buffers,
                                                 flatbuffers::Offset<fbs::BodyCompression> compression) {
  // Compression changes where buffers lie and how long they are, but not row counts, null counts
  // or the number of variadic buffers. Nodes and counts are therefore copied, and only the buffer
  // list comes from the caller.
  std::vector<fbs::FieldNode> nodes;
  for (const auto* n : *rb->nodes()) nodes.push_back(*n);
  flatbuffers::Offset<flatbuffers::Vector<int64_t>> variadic = 0;
  if (rb->variadic_buffer_counts()) {
    std::vector<int64_t> counts(rb->variadic_buffer_counts()->begin(), rb->variadic_buffer_counts()->end());
    variadic = b.CreateVector(counts);
  }
  return fbs::CreateRecordBatch(b, rb->length(), b.CreateVectorOfStructs(nodes), b.CreateVectorOfStructs(buffers),
                                compression, variadic);
}

// A record batch or dictionary message with its body compressed buffer by buffer: each buffer
// its 8-byte uncompressed length and the compressed bytes, buffers shorter than 8 bytes stored
// as they are (length -1), as writers do where compression does not pay.
Message compressed(const Message& m, fbs::CompressionType codec) {
  const auto* msg = fbs::GetMessage(m.header.data());
  const fbs::RecordBatch* rb = msg->header_type() == fbs::MessageHeader_RecordBatch ? msg->header_as_RecordBatch()
                               : msg->header_type() == fbs::MessageHeader_DictionaryBatch
                                   ? msg->header_as_DictionaryBatch()->data()
                                   : nullptr;
  // A schema message has no body to compress and passes through as it is.
  if (!rb) return m;
  std::vector<uint8_t> body;
  std::vector<fbs::Buffer> buffers;
  for (const auto* x : *rb->buffers()) {
    // Always a multiple of 8, since the body is padded after every buffer.
    const auto offset = static_cast<int64_t>(body.size());
    const auto n = static_cast<size_t>(x->length());
    // An empty buffer gets no length prefix, but keeps its entry because readers match buffers to
    // columns by position.
    if (n == 0) {
      buffers.emplace_back(offset, 0);
      continue;
    }
    const uint8_t* src = m.body.data + x->offset();
    // Room for the worst case of either codec, so one allocation serves whichever branch runs.
    std::vector<uint8_t> packed(std::max(LZ4F_compressFrameBound(n, nullptr), ZSTD_compressBound(n)) + n);
    size_t size = n;
    int64_t claim = -1;
    if (n < 8) std::copy(src, src + n, packed.begin());
    else if (codec == fbs::CompressionType_LZ4_FRAME)
      size = LZ4F_compressFrame(packed.data(), packed.size(), src, n, nullptr), claim = static_cast<int64_t>(n);
    else size = ZSTD_compress(packed.data(), packed.size(), src, n, 1), claim = static_cast<int64_t>(n);
    // The prefix is made first and filled by offset, with body.data() taken after the resize
    // because growing may move the bytes.
    body.resize(body.size() + 8);
    std::memcpy(body.data() + offset, &claim, 8);
    body.insert(body.end(), packed.begin(), packed.begin() + static_cast<std::ptrdiff_t>(size));
    // The length covers the prefix but not the padding. A 4-byte buffer is stored raw as 8 + 4 =
    // 12 bytes, and the body then grows to 16.
    buffers.emplace_back(offset, static_cast<int64_t>(8 + size));
    body.resize((body.size() + 7) / 8 * 8);
  }
  flatbuffers::FlatBufferBuilder b;
  auto data = copy_batch(b, rb, buffers, fbs::CreateBodyCompression(b, codec));
  flatbuffers::Offset<void> header;
  if (msg->header_type() == fbs::MessageHeader_RecordBatch) {
    header = data.Union();
  } else {
    const auto* d = msg->header_as_DictionaryBatch();
    // Keeping is_delta matters: the second dictionary has already become a delta when it arrives
    // here.
    header = fbs::CreateDictionaryBatch(b, d->id(), data, d->is_delta()).Union();
  }
  b.Finish(
      fbs::CreateMessage(b, fbs::MetadataVersion_V5, msg->header_type(), header, static_cast<int64_t>(body.size())));
  return {{b.GetBufferPointer(), b.GetBufferPointer() + b.GetSize()}, Buffer::from_vector(std::move(body))};
}

// Appends one message in stream form: marker, header length, header, zero padding, body. The
// length written includes the padding but not the 8 bytes before the header, so a 100-byte header
// is written as 104 with 4 zeros after it. The body is appended without padding, so it must
// already end on an 8-byte boundary for the next message to stay aligned.
void frame(std::vector<uint8_t>& out, const uint8_t* header, size_t size, const Buffer& body) {
  const uint32_t marker = 0xFFFFFFFFu;
  const size_t padded = (size + 7) / 8 * 8;
  const int32_t len = static_cast<int32_t>(padded);
  out.insert(out.end(), reinterpret_cast<const uint8_t*>(&marker), reinterpret_cast<const uint8_t*>(&marker) + 4);
  out.insert(out.end(), reinterpret_cast<const uint8_t*>(&len), reinterpret_cast<const uint8_t*>(&len) + 4);
  out.insert(out.end(), header, header + size);
  out.insert(out.end(), padded - size, 0);
  out.insert(out.end(), body.data, body.data + body.size);
}

bool write_stream(const std::string& path, const std::vector<Message>& messages) {
  std::vector<uint8_t> out;
  for (const Message& m : messages) frame(out, m.header.data(), m.header.size(), m.body);
  // A marker with header length 0 ends the stream.
  const uint32_t eos[2] = {0xFFFFFFFFu, 0};
  out.insert(out.end(), reinterpret_cast<const uint8_t*>(eos), reinterpret_cast<const uint8_t*>(eos) + 8);
  // The stream must decode before the file is opened, so a seed that the decoder rejects is
  // reported and never written.
  if (!read_stream(Buffer::copy_of(out.data(), static_cast<int64_t>(out.size()))).ok()) return false;
  std::ofstream f(path, std::ios::binary);
  f.write(reinterpret_cast<const char*>(out.data()), static_cast<std::streamsize>(out.size()));
  return static_cast<bool>(f);
}

// Two batches over dictionaries `first` and `second`; the second dictionary becomes a delta.
// Written as <dir>/seed-delta-<name>.stream, seed-lz4-<name>.stream and seed-zstd-<name>.stream.
bool write_seed(const std::string& dir, const std::string& name, const ArrayPtr& first, const ArrayPtr& second,
                TypePtr index = int16()) {
  // The type is taken from first, so second must have the same one; its entries are appended to
  // first's when the delta is decoded.
  auto type = dictionary(index, first->type, 0);
  auto schema = std::make_shared<Schema>();
  schema->fields = {field("d", type)};
  auto batch = [&](ArrayPtr dict) {
    auto b = std::make_shared<RecordBatch>();
    b->schema = schema;
    b->num_rows = 2;
    // max keeps the index usable when the second dictionary is empty, where its own length would
    // give -1. The result is always below the combined length: lengths 2 and 1 give index 1 out of
    // 3 entries.
    const int16_t last = static_cast<int16_t>(std::max<int64_t>(dict->length, first->length) - 1);
    std::vector<uint8_t> indices(static_cast<size_t>(2 * byte_width(*index)), 0);
    // The first index stays 0 and the second gets only its lowest byte, which suits every index
    // width on a little-endian machine as long as last fits in 8 bits. With int64 indices this is
    // byte 8 of 16.
    indices[static_cast<size_t>(byte_width(*index))] = static_cast<uint8_t>(last);
    b->columns = {make_array(type, 2, 0, {Buffer{}, buf(indices)}, {}, dict)};
    return b;
  };
  auto w = StreamWriter::open(schema);
  if (!w.ok() || !w->write(*batch(first)).ok() || !w->write(*batch(second)).ok()) return false;
  Buffer stream = Buffer::from_vector(std::move(*w).finish());
  auto messages = split_stream(stream);
  // The five are schema, dictionary, batch, dictionary, batch. The check makes sure that index 3
  // below is the second dictionary.
  if (!messages.ok() || messages->size() != 5) return false;
  std::vector<Message> plain;
  for (size_t i = 0; i < messages->size(); ++i) {
    const MessageBytes& m = (*messages)[i];
    plain.push_back(
        {i == 3 ? as_delta(m.header) : std::vector<uint8_t>(m.header.data, m.header.data + m.header.size), m.body});
  }
  std::vector<Message> lz4, zstd;
  for (const Message& m : plain) {
    lz4.push_back(compressed(m, fbs::CompressionType_LZ4_FRAME));
    zstd.push_back(compressed(m, fbs::CompressionType_ZSTD));
  }
  // Stops at the first stream that fails, so the files after it are not written.
  return write_stream(dir + "/seed-delta-" + name + ".stream", plain) &&
         write_stream(dir + "/seed-lz4-" + name + ".stream", lz4) &&
         write_stream(dir + "/seed-zstd-" + name + ".stream", zstd);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) return std::fprintf(stderr, "usage: arrow_fuzz_seeds <dir>\n"), 1;
  const std::string dir = argv[1];
  int failed = 0;
  // A failed seed is reported and counted, and the others are still made; the exit code tells
  // whether any failed.
  auto seed = [&](const char* name, ArrayPtr a, ArrayPtr b, TypePtr index = int16()) {
    if (!write_seed(dir, name, a, b, index)) {
      std::fprintf(stderr, "seed %s failed\n", name);
      ++failed;
    }
  };
  seed("utf8", strings({"a", "bb"}), strings({"ccc"}));
  // The first dictionary has a bitmap and the delta has none, so joining them must supply valid
  // bits for the new entry.
  seed("int32", ints({1, 2, 3}, 0b101), ints({4}));
  seed("int64_index", strings({"a"}), strings({"b"}), int64());
  seed("uint64_index", strings({"a"}), strings({"b"}), uint64());
  seed("uint8_index", strings({"a"}), strings({"b"}), uint8());
  auto item = field("item", int32());
  // The second array's offsets start at 1, so its one list is [8] and the 9 is unused. Offsets
  // that do not begin at zero are a case of their own for concatenation.
  seed("list", make_array(list(item), 2, 0, {Buffer{}, buf<int32_t>({0, 1, 3})}, {ints({1, 2, 3})}),
       make_array(list(item), 1, 0, {Buffer{}, buf<int32_t>({1, 2})}, {ints({9, 8})}));
  // The delta has no lists and an offsets buffer of zero bytes, without even the single 0.
  seed("list_empty", make_array(list(item), 2, 0, {Buffer{}, buf<int32_t>({0, 1, 3})}, {ints({1, 2, 3})}),
       make_array(list(item), 0, 0, {Buffer{}, Buffer{}}, {ints({})}));
  auto st = struct_({field("i", int32()), field("s", utf8())});
  // The bitmap 0x01 makes the second struct null, yet both children still carry a value for it.
  seed("struct", make_array(st, 2, 1, {Buffer::copy_of("\x01", 1)}, {ints({1, 2}), strings({"x", "y"})}),
       make_array(st, 1, 0, {Buffer{}}, {ints({3}), strings({"z"})}));
  auto fsl = fixed_size_list(item, 2);
  seed("fixed_size_list", make_array(fsl, 1, 0, {Buffer{}}, {ints({1, 2})}),
       make_array(fsl, 2, 0, {Buffer{}}, {ints({3, 4, 5, 6})}));
  // The type ids 2 and 9 differ from the child positions 0 and 1, so a decoder has to map them. In
  // the second array both rows are strings, at offsets 0 and 1, and the int child is empty.
  auto du = dense_union({field("i", int32()), field("s", utf8())}, {2, 9});
  seed("dense_union",
       make_array(du, 2, 0, {Buffer{}, buf<int8_t>({2, 9}), buf<int32_t>({0, 0})}, {ints({7}), strings({"q"})}),
       make_array(du, 2, 0, {Buffer{}, buf<int8_t>({9, 9}), buf<int32_t>({0, 1})}, {ints({}), strings({"r", "s"})}));
  auto su = sparse_union({field("i", int32()), field("s", utf8())}, {0, 1});
  // Each child of a sparse union is as long as the union itself, so the child that is not selected
  // holds a filler value, such as the 0 beside "u".
  seed("sparse_union", make_array(su, 1, 0, {Buffer{}, buf<int8_t>({1})}, {ints({0}), strings({"u"})}),
       make_array(su, 1, 0, {Buffer{}, buf<int8_t>({0})}, {ints({5}), strings({""})}));
  // Two views of 16 bytes each. The first is too long to be inline (over 12 bytes): length 16, the
  // first four characters as prefix, then data buffer 0 and offset 0. The second has length 1 and
  // keeps its 'k' inline, right after the length at byte 16 + 4 = 20.
  std::vector<uint8_t> views(32, 0);
  const int32_t long_len = 16, short_len = 1, zero = 0;
  std::memcpy(views.data(), &long_len, 4);
  std::memcpy(views.data() + 4, "0123", 4);
  std::memcpy(views.data() + 8, &zero, 4);
  std::memcpy(views.data() + 12, &zero, 4);
  std::memcpy(views.data() + 16, &short_len, 4);
  views[20] = 'k';
  auto view = make_array(utf8_view(), 2, 0, {Buffer{}, buf(views), Buffer::copy_of("0123456789abcdef", 16)});
  // Both arrays name their own data buffer as number 0, so joining them must keep the two apart.
  // This seed also brings variadic buffer counts into the headers.
  auto view2 = make_array(utf8_view(), 2, 0, {Buffer{}, buf(views), Buffer::copy_of("0123456789abcdef", 16)});
  seed("utf8_view", view, view2);
  return failed ? 1 : 0;
}
