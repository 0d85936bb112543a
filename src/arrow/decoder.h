// Arrow IPC stream decoding, one message at a time.
//
// A StreamDecoder is fed the messages of one stream in order, each as a metadata header (the
// FlatBuffers `Message`, as Arrow Flight carries it in FlightData.data_header; a header that
// still has the 0xFFFFFFFF + length prefix of the stream framing is accepted too) and the
// message body (FlightData.data_body). The first message must be the schema; dictionary batches
// then replace or extend the dictionaries; every record batch yields one RecordBatch whose
// arrays point into that message's body (the body's owner is kept alive by the arrays), or into
// buffers decompressed from it.
//
// Everything is validated before a batch is returned: the header by the FlatBuffers verifier,
// every buffer against the body (together the buffers of a message may not claim more bytes than
// its body holds, so copies made of them stay bounded by what was received, or by the
// decompression limit below), lengths, null counts, offsets, views, union type codes, run ends and
// dictionary indices against the data they index. Any failure is returned as an error
// for that message; the decoder's state (schema, dictionaries) is left as it was before it.
// The bytes of Utf8 values are not checked to be valid UTF-8.
//
// Compressed bodies (BodyCompression, method BUFFER, codec LZ4_FRAME or ZSTD) are read: each
// buffer is its 8-byte little-endian uncompressed length (-1: stored uncompressed) and the
// compressed bytes. Every claimed length is checked before anything is allocated: the buffers
// of one message may decompress to kMaxDecompressedMessageBytes together, and each must
// decompress to exactly its claimed length. Arrays of such a message point into the
// decompressed buffers (each owned by its own shared block) or, for buffers stored
// uncompressed, into the body.
//
// Errors say which kind of failure they are: "invalid Arrow IPC message: ..." for input that
// breaks the format or its own claims (with the expected and found numbers where they help),
// "unsupported Arrow IPC message: ..." for valid Arrow this layer does not read, named: metadata
// versions before V4, other compression codecs and methods, big-endian data, tensor messages,
// and an IPC file (recognised by its "ARROW1" magic) given where a stream is expected;
// "Arrow IPC message over a limit: ..." for a message that would decompress past the limit.
// Bodies may sit at any address: views read values with unaligned loads.
#pragma once

#include <cstdint>
#include <map>
#include <span>
#include <vector>

#include "arrow/array.h"
#include "arrow/concat.h"
#include "arrow/types.h"
#include "result.h"

namespace zx::arrow {

namespace fb {
struct Schema;
struct DictionaryBatch;
struct RecordBatch;
}  // namespace fb
struct BatchContext;

// The most bytes the compressed buffers of one message may decompress to, together: 64 MiB,
// 16 times the 4 MiB a FlightData message may have on the wire (the gRPC receive limit). Real
// batches stay far below (servers size them by rows or by uncompressed bytes, a few MiB to a
// few tens of MiB); a message claiming more is refused before any allocation, so a small,
// hostile buffer cannot make the decoder reserve gigabytes. The memory is not zero-filled:
// pages that lying data never write are not touched.
inline constexpr int64_t kMaxDecompressedMessageBytes = int64_t{64} << 20;

// Rows a record batch may claim: at most 8 per byte its arrays hold (a one-bit column), or
// kMaxRowsWithoutData when they hold fewer. A batch of no columns, or of columns that hold no
// bytes per row (nulls, empty structs, zero-width lists), carries its row count in a few bytes
// of metadata, so it may claim any number; this bounds what such a batch makes a reader produce.
// Refused as an invalid message, before any row of the batch goes out.
inline constexpr int64_t kMaxRowsWithoutData = int64_t{1} << 20;

class StreamDecoder {
 public:
  enum class Kind {
    Skipped,      // an empty header: nothing to decode
    Schema,       // the schema message; schema() now answers
    Dictionary,   // a dictionary batch was applied
    RecordBatch,  // `batch` holds the decoded batch
    EndOfStream,  // the 0xFFFFFFFF 0x00000000 marker
  };
  struct Decoded {
    Kind kind = Kind::Skipped;
    RecordBatchPtr batch;
    int64_t dictionary_id = 0;  // Kind::Dictionary: which dictionary was replaced or extended
    // RecordBatch / Dictionary: the message body was compressed (BodyCompression present), so
    // the message as received is not plain IPC: pass-through writers must re-encode the batch.
    bool compressed = false;
  };

  // `body` must stay unchanged while any returned array is alive; its owner is shared with them.
  Result<Decoded> decode(std::span<const uint8_t> header, const Buffer& body);

  const SchemaPtr& schema() const { return schema_; }
  // The current dictionary for an id, or null.
  ArrayPtr dictionary(int64_t id) const;
  // Called once the stream has ended: fails if it never carried its schema.
  Status finish() const;

 private:
  Result<Decoded> decode_schema(const fb::Schema* schema);
  Result<Decoded> decode_dictionary(const fb::DictionaryBatch* batch, const BatchContext& context);
  Result<Decoded> decode_record_batch(const fb::RecordBatch* batch, const BatchContext& context);

  SchemaPtr schema_;
  std::map<int64_t, TypePtr> dictionary_types_;      // id -> value type, from the schema
  std::map<int64_t, ArrayPtr> dictionaries_;         // id -> current dictionary
  std::map<int64_t, DictionaryAppender> appenders_;  // id -> its deltas since the replacement
};

// One encapsulated message of an IPC stream: header (FlatBuffers bytes without the prefix) and
// body, both slices of the stream's buffer.
struct MessageBytes {
  Buffer header;
  Buffer body;
};

// Splits an IPC stream (as written to a file or socket) into its messages, as Arrow Flight
// would send them. Stops at the end-of-stream marker or at the end of the data.
Result<std::vector<MessageBytes>> split_stream(const Buffer& stream);

struct DecodedStream {
  SchemaPtr schema;
  std::vector<RecordBatchPtr> batches;
};
// Splits and decodes a whole stream; the first failing message fails the call.
Result<DecodedStream> read_stream(const Buffer& stream);

// Full validation of an array built in code (decoded arrays are validated already).
Status validate_array(const ArrayData& array);

}  // namespace zx::arrow
