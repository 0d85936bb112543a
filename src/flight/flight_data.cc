/*
 * Writes the ticket message and finds the header and body of a response by walking protobuf's wire
 * format, without copying payload bytes. Cursor hides the borders between pieces, get_varint reads
 * keys and lengths through it, and locate_flight_data records where the payloads start. Its
 * offsets count from the start of the whole message, so copy_range and view_in_one_piece need the
 * same pieces in the same order.
 */
#include "flight/flight_data.h"

#include <algorithm>
#include <cstring>

namespace zx::flight {

namespace {

ModuleError fail(const char* what) { return generic_failure(std::string("invalid FlightData message: ") + what); }

void put_varint(std::string& out, uint64_t v) {
  // Low seven bits go first, with the top bit marking that more follow: 300 becomes 0xAC 0x02.
  while (v >= 0x80) {
    out.push_back(static_cast<char>(v | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<char>(v));
}

// Reads a message in pieces front to back.
class Cursor {
 public:
  explicit Cursor(Segments pieces) : pieces_(pieces) {
    for (const auto& p : pieces_) total_ += p.size();
  }
  size_t position() const { return position_; }
  size_t remaining() const { return total_ - position_; }
  bool byte(uint8_t& out) {
    while (piece_ < pieces_.size() && offset_ == pieces_[piece_].size()) next_piece();
    if (piece_ == pieces_.size()) return false;
    out = pieces_[piece_][offset_++];
    ++position_;
    return true;
  }
  // At most remaining() bytes.
  void skip(size_t n) {
    // A larger n would index past the last piece. With pieces of 3 and 5 bytes, skip(4) from
    // position 2 uses up the first and stops at offset 3 of the second.
    position_ += n;
    while (n > 0) {
      const size_t left = pieces_[piece_].size() - offset_;
      if (n < left) {
        offset_ += n;
        return;
      }
      n -= left;
      next_piece();
    }
  }

 private:
  void next_piece() {
    ++piece_;
    offset_ = 0;
  }
  Segments pieces_;
  size_t total_ = 0;
  size_t position_ = 0;
  size_t piece_ = 0;
  size_t offset_ = 0;
};

// Reads a varint; false when it runs past the end or beyond 10 bytes.
bool get_varint(Cursor& in, uint64_t& out) {
  out = 0;
  // The tenth byte is read at shift 63, so only its lowest bit reaches the result.
  for (int shift = 0; shift < 64; shift += 7) {
    uint8_t b;
    if (!in.byte(b)) return false;
    out |= static_cast<uint64_t>(b & 0x7f) << shift;
    if ((b & 0x80) == 0) return true;
  }
  return false;
}

}  // namespace

std::string encode_ticket(std::string_view ticket) {
  std::string out;
  // One key byte and up to five length bytes; a longer length only makes the string grow.
  out.reserve(ticket.size() + 6);
  out.push_back(0x0a);  // field 1, length-delimited
  put_varint(out, ticket.size());
  out.append(ticket);
  return out;
}

Result<FlightDataLayout> locate_flight_data(Segments message) {
  FlightDataLayout layout;
  Cursor in(message);
  while (in.remaining() > 0) {
    uint64_t key;
    if (!get_varint(in, key)) return fail("truncated field key");
    // For example, the key bytes 0xC2 0x3E give 8002: field 1000, wire type 2.
    const uint64_t field = key >> 3;
    const unsigned wire = key & 7;
    if (field == 0) return fail("field number 0");
    switch (wire) {
      case 0: {  // varint
        uint64_t ignored;
        if (!get_varint(in, ignored)) return fail("truncated varint");
        break;
      }
      case 1:  // 64-bit
        if (in.remaining() < 8) return fail("truncated fixed64 field");
        in.skip(8);
        break;
      case 5:  // 32-bit
        if (in.remaining() < 4) return fail("truncated fixed32 field");
        in.skip(4);
        break;
      case 2: {  // length-delimited
        uint64_t length;
        if (!get_varint(in, length)) return fail("truncated length");
        // Checked in 64 bits before the cast, this also keeps skip() within its precondition.
        if (length > in.remaining()) return fail("field runs past the end of the message");
        const size_t at = in.position();
        in.skip(static_cast<size_t>(length));
        if (field == 2) {
          layout.header_offset = at;
          layout.header_size = static_cast<size_t>(length);
        } else if (field == 1000) {
          layout.body_offset = at;
          layout.body_size = static_cast<size_t>(length);
        }
        // 1 (flight_descriptor) and 3 (app_metadata) are not used.
        break;
      }
      default: return fail("unsupported wire type");
    }
  }
  // A missing field keeps offset and size 0, so an empty message succeeds.
  return layout;
}

Result<FlightDataView> parse_flight_data(std::span<const uint8_t> message) {
  const std::span<const uint8_t> pieces[] = {message};
  ZX_ASSIGN(FlightDataLayout layout, locate_flight_data(pieces));
  // Both views point into the caller's bytes, which must outlive them.
  return FlightDataView{message.subspan(layout.header_offset, layout.header_size),
                        message.subspan(layout.body_offset, layout.body_size)};
}

void copy_range(Segments message, size_t offset, size_t size, uint8_t* out) {
  for (const auto& piece : message) {
    if (size == 0) return;
    // From here offset is relative to the current piece; empty pieces are passed over too.
    if (offset >= piece.size()) {
      offset -= piece.size();
      continue;
    }
    const size_t n = std::min(size, piece.size() - offset);
    std::memcpy(out, piece.data() + offset, n);
    out += n;
    size -= n;
    offset = 0;
  }
}

std::optional<PieceView> view_in_one_piece(Segments message, size_t offset, size_t size) {
  for (size_t i = 0; i < message.size(); ++i) {
    const auto& piece = message[i];
    if (offset < piece.size() || (size == 0 && offset == piece.size())) {
      if (size > piece.size() - offset) return std::nullopt;
      return PieceView{i, piece.subspan(offset, size)};
    }
    // The offset is at least the piece's size here, so this cannot wrap.
    offset -= piece.size();
  }
  // Reached by an empty range when there are no pieces, so index 0 may name none.
  if (size == 0) return PieceView{0, {}};
  return std::nullopt;
}

}  // namespace zx::flight
