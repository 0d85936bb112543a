#include "arrow/batch_reader.h"

#include <new>
#include <optional>
#include <string>

#include "arrow/block.h"
#include "arrow/decoder.h"
#include "arrow/ipc_errors.h"
#include "arrow/validate.h"

namespace zx::arrow {
namespace {

template <class V>
int64_t count_of(const V* v) {
  return v ? static_cast<int64_t>(v->size()) : 0;
}

// Element `i` of a vector of 16-byte structs or of int64 values, read with unaligned loads: the
// verifier does not promise that a hostile header keeps their elements 8-byte aligned.
template <class V>
const uint8_t* element(const V* v, flatbuffers::uoffset_t i, size_t size) {
  return reinterpret_cast<const uint8_t*>(v->Data()) + size * i;
}

// Prefix of every compressed buffer: its uncompressed length, little-endian; -1 for a buffer
// stored as it is.
constexpr int64_t kLengthPrefix = 8;
constexpr int64_t kStoredUncompressed = -1;

}  // namespace

Result<std::optional<Codec>> body_codec(const fb::RecordBatch* rb) {
  const fb::BodyCompression* c = rb->compression();
  if (!c) return std::optional<Codec>();
  if (c->method() != fb::BodyCompressionMethod_BUFFER)
    return unsupported_ipc("body compression method " + std::to_string(static_cast<int>(c->method())) +
                           " (only BUFFER, per-buffer compression, is read)");
  switch (c->codec()) {
    case fb::CompressionType_LZ4_FRAME: return std::optional<Codec>(Codec::Lz4Frame);
    case fb::CompressionType_ZSTD: return std::optional<Codec>(Codec::Zstd);
  }
  return unsupported_ipc("compression codec " + std::to_string(static_cast<int>(c->codec())) +
                         " (LZ4_FRAME and ZSTD are read)");
}

BatchReader::BatchReader(const fb::RecordBatch* rb, const BatchContext& context, std::optional<Codec> codec)
    : context_(context),
      nodes_(rb->nodes()),
      buffers_(rb->buffers()),
      variadic_(rb->variadic_buffer_counts()),
      codec_(codec) {}

Status BatchReader::check_claims() const {
  if (!codec_) return {};
  int64_t total = 0;
  for (int64_t k = 0; k < count_of(buffers_); ++k) {
    const uint8_t* b = element(buffers_, static_cast<flatbuffers::uoffset_t>(k), 16);
    const int64_t offset = load<int64_t>(b), length = load<int64_t>(b + 8);
    // Buffers outside the body or too short for a prefix fail when they are read.
    if (offset < 0 || length < kLengthPrefix || offset > context_.body_length || length > context_.body_length - offset)
      continue;
    const int64_t claim = load<int64_t>(context_.body.data + offset);
    if (claim <= 0) continue;
    if (claim > kMaxDecompressedMessageBytes - total)
      return ipc_limit("the compressed buffers claim " +
                       (claim > kMaxDecompressedMessageBytes ? std::to_string(claim) : std::to_string(total + claim)) +
                       " uncompressed bytes together (or more); one message may decompress to " +
                       std::to_string(kMaxDecompressedMessageBytes) + " bytes at most");
    total += claim;
  }
  return {};
}

Result<ArrayPtr> BatchReader::read(const TypePtr& type, int depth) {
  if (depth > kMaxNestingDepth) return invalid_ipc("nesting deeper than " + std::to_string(kMaxNestingDepth));
  auto a = std::make_shared<ArrayData>();
  a->type = type;
  ZX_TRY(read_node(*a));
  ZX_TRY(read_buffers(*a));
  ZX_TRY(read_children(*a, depth));
  ZX_TRY(validate_node(*a));
  return ArrayPtr(std::move(a));
}

Status BatchReader::finish() const {
  if (node_ != count_of(nodes_))
    return invalid_ipc("more field nodes than fields" + expected_found(node_, count_of(nodes_)));
  if (buffer_ != count_of(buffers_))
    return invalid_ipc("more buffers than the fields use" + expected_found(buffer_, count_of(buffers_)));
  if (variadic_i_ != count_of(variadic_))
    return invalid_ipc("more variadic buffer counts than view fields" +
                       expected_found(variadic_i_, count_of(variadic_)));
  return {};
}

Status BatchReader::read_node(ArrayData& a) {
  if (node_ >= count_of(nodes_))
    return invalid_ipc("fewer field nodes than fields (node " + std::to_string(node_ + 1) + " needed, " +
                       std::to_string(count_of(nodes_)) + " present)");
  const uint8_t* n = element(nodes_, node_++, 16);
  a.length = load<int64_t>(n);
  a.null_count = load<int64_t>(n + 8);
  if (a.length < 0 || a.null_count < 0 || a.null_count > a.length)
    return invalid_ipc("field node with invalid length or null count (length " + std::to_string(a.length) +
                       ", null count " + std::to_string(a.null_count) + ")");
  if (layout_of(*a.type) == Layout::Null) a.null_count = a.length;
  return {};
}

// The buffers of the node's layout (layout_buffers), in IPC order: the validity bitmap unless
// the layout has none, the fixed buffers, then the variadic ones.
Status BatchReader::read_buffers(ArrayData& a) {
  const Layout layout = layout_of(*a.type);
  const LayoutBuffers& spec = layout_buffers(layout);
  a.buffers.reserve(spec.buffers);
  if (!spec.validity) {
    a.buffers.emplace_back();  // the validity slot stays empty
    // Metadata V4 gave unions a validity buffer; it must describe no nulls and is dropped.
    if (context_.legacy_unions && (layout == Layout::SparseUnion || layout == Layout::DenseUnion)) {
      ZX_ASSIGN(Buffer ignored, next_buffer());
      if (a.null_count != 0) return invalid_ipc("union with nulls in a version 4 stream");
      (void)ignored;
    }
  }
  for (size_t i = a.buffers.size(); i < spec.buffers; ++i) {
    ZX_ASSIGN(Buffer b, next_buffer());
    a.buffers.push_back(std::move(b));
  }
  if (!spec.variadic) return {};
  if (variadic_i_ >= count_of(variadic_)) return invalid_ipc("missing variadic buffer count for a view field");
  const int64_t count = load<int64_t>(element(variadic_, variadic_i_++, 8));
  const int64_t left = count_of(buffers_) - buffer_;
  if (count < 0 || count > left)
    return invalid_ipc("variadic buffer count out of range (" + std::to_string(count) + ", with " +
                       std::to_string(left) + " buffers left)");
  for (int64_t i = 0; i < count; ++i) {
    ZX_ASSIGN(Buffer b, next_buffer());
    a.buffers.push_back(std::move(b));
  }
  return {};
}

// Children in field order; a dictionary-encoded node has none (its values are the dictionary).
Status BatchReader::read_children(ArrayData& a, int depth) {
  const DataType& t = *a.type;
  if (t.is_dictionary()) {
    auto it = context_.dictionaries.find(t.dictionary_id);
    if (it == context_.dictionaries.end())
      return invalid_ipc("no dictionary with id " + std::to_string(t.dictionary_id));
    a.dictionary = it->second;
    return {};
  }
  a.children.reserve(t.children.size());
  for (const FieldPtr& c : t.children) {
    ZX_ASSIGN(ArrayPtr child, read(c->type, depth + 1));
    a.children.push_back(std::move(child));
  }
  return {};
}

Result<Buffer> BatchReader::next_buffer() {
  if (buffer_ >= count_of(buffers_))
    return invalid_ipc("fewer buffers than the fields use (buffer " + std::to_string(buffer_ + 1) + " needed, " +
                       std::to_string(count_of(buffers_)) + " present)");
  const uint8_t* b = element(buffers_, buffer_++, 16);
  const int64_t offset = load<int64_t>(b), length = load<int64_t>(b + 8), body_length = context_.body_length;
  if (offset < 0 || length < 0 || offset > body_length || length > body_length - offset)
    return invalid_ipc("buffer outside the message body (offset " + std::to_string(offset) + ", length " +
                       std::to_string(length) + ", body " + std::to_string(body_length) + " bytes)");
  // Buffers may not claim the same bytes over and over: whoever copies them (re-encoding,
  // concatenation) must not be made to write more than the body holds.
  claimed_ += length;
  if (claimed_ > body_length)
    return invalid_ipc("buffers claim more bytes than the message body holds (" + std::to_string(claimed_) +
                       " so far, body " + std::to_string(body_length) + " bytes)");
  if (length == 0) return Buffer{};
  Buffer stored = context_.body.slice(offset, length);
  if (!codec_) return stored;
  return decompressed(stored);
}

// A compressed buffer becomes a buffer of its own, allocated only once its claimed length has
// been checked against what the message may still decompress to. Buffers stored uncompressed
// stay slices of the body.
Result<Buffer> BatchReader::decompressed(const Buffer& stored) {
  auto which = [&] { return std::string(codec_name(*codec_)) + " buffer " + std::to_string(buffer_); };
  if (stored.size < kLengthPrefix)
    return invalid_ipc(which() + " shorter than its 8-byte length prefix (" + std::to_string(stored.size) + " bytes)");
  const int64_t length = load<int64_t>(stored.data);
  const Buffer data = stored.slice(kLengthPrefix, stored.size - kLengthPrefix);
  if (length == kStoredUncompressed) return data.empty() ? Buffer{} : data;
  if (length < 0) return invalid_ipc(which() + " with a negative uncompressed length " + std::to_string(length));
  if (length > kMaxDecompressedMessageBytes - decompressed_)
    return ipc_limit(which() + " claims " + std::to_string(length) + " uncompressed bytes, after " +
                     std::to_string(decompressed_) + " for the buffers before it; one message may decompress to " +
                     std::to_string(kMaxDecompressedMessageBytes) + " bytes at most");
  decompressed_ += length;
  // Not zero-filled: pages that a lying claim never gets written stay untouched.
  std::optional<WritableBlock> memory = allocate_block(static_cast<size_t>(length));
  if (!memory)
    return generic_failure("out of memory decompressing " + which() + " (" + std::to_string(length) + " bytes)");
  Status done = decompress(*codec_, {data.data, static_cast<size_t>(data.size)}, memory->data, length);
  if (!done.ok()) return invalid_ipc(which() + " " + done.error().reason);
  if (length == 0) return Buffer{};
  return std::move(memory->buffer);
}

}  // namespace zx::arrow
