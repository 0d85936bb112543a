// The two protobuf messages of a DoGet call, encoded and decoded by hand:
//   Ticket     { bytes ticket = 1; }
//   FlightData { FlightDescriptor flight_descriptor = 1; bytes data_header = 2;
//                bytes app_metadata = 3; bytes data_body = 1000; }
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "result.h"

namespace zx::flight {

// The serialized Ticket message carrying `ticket` as its bytes.
std::string encode_ticket(std::string_view ticket);

// Where the IPC header and body lie inside one serialized FlightData message. Unknown fields
// are skipped as protobuf prescribes; for a field given more than once, the last one counts.
struct FlightDataView {
  std::span<const uint8_t> header;
  std::span<const uint8_t> body;
};
// Fails (GenericFailure, "invalid FlightData message: ...") on malformed protobuf: a truncated
// varint or field, a length past the end, a field number 0 or a group wire type.
Result<FlightDataView> parse_flight_data(std::span<const uint8_t> message);

// A message as gRPC received it: consecutive pieces (its slices), not copied into one.
using Segments = std::span<const std::span<const uint8_t>>;

// Where the IPC header and body lie in a message given in pieces, as offsets into the whole,
// so that each part can be copied once, straight to where it is wanted. Same rules and
// failures as parse_flight_data.
struct FlightDataLayout {
  size_t header_offset = 0;
  size_t header_size = 0;
  size_t body_offset = 0;
  size_t body_size = 0;
};
Result<FlightDataLayout> locate_flight_data(Segments message);

// Copies bytes [offset, offset + size) of a message in pieces to `out` (the range must lie
// inside the message).
void copy_range(Segments message, size_t offset, size_t size, uint8_t* out);
// Bytes [offset, offset + size) of a message in pieces, in place, when one piece holds them
// all (`piece`: its index); nothing when they span pieces.
struct PieceView {
  size_t piece = 0;
  std::span<const uint8_t> bytes;
};
std::optional<PieceView> view_in_one_piece(Segments message, size_t offset, size_t size);

}  // namespace zx::flight
