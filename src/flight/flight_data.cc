#include "flight/flight_data.h"

namespace zx::flight {

namespace {

ModuleError fail(const char* what) { return generic_failure(std::string("invalid FlightData message: ") + what); }

void put_varint(std::string& out, uint64_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<char>(v | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<char>(v));
}

// Reads a varint at data[pos...]; false when it runs past the end or beyond 10 bytes.
bool get_varint(std::span<const uint8_t> data, size_t& pos, uint64_t& out) {
  out = 0;
  for (int shift = 0; shift < 64; shift += 7) {
    if (pos >= data.size()) return false;
    const uint8_t b = data[pos++];
    out |= static_cast<uint64_t>(b & 0x7f) << shift;
    if ((b & 0x80) == 0) return true;
  }
  return false;
}

}  // namespace

std::string encode_ticket(std::string_view ticket) {
  std::string out;
  out.reserve(ticket.size() + 6);
  out.push_back(0x0a);  // field 1, length-delimited
  put_varint(out, ticket.size());
  out.append(ticket);
  return out;
}

Result<FlightDataView> parse_flight_data(std::span<const uint8_t> message) {
  FlightDataView view;
  size_t pos = 0;
  while (pos < message.size()) {
    uint64_t key;
    if (!get_varint(message, pos, key)) return fail("truncated field key");
    const uint64_t field = key >> 3;
    const unsigned wire = key & 7;
    if (field == 0) return fail("field number 0");
    switch (wire) {
      case 0: {  // varint
        uint64_t ignored;
        if (!get_varint(message, pos, ignored)) return fail("truncated varint");
        break;
      }
      case 1:  // 64-bit
        if (message.size() - pos < 8) return fail("truncated fixed64 field");
        pos += 8;
        break;
      case 5:  // 32-bit
        if (message.size() - pos < 4) return fail("truncated fixed32 field");
        pos += 4;
        break;
      case 2: {  // length-delimited
        uint64_t length;
        if (!get_varint(message, pos, length)) return fail("truncated length");
        if (length > message.size() - pos) return fail("field runs past the end of the message");
        auto bytes = message.subspan(pos, static_cast<size_t>(length));
        pos += static_cast<size_t>(length);
        if (field == 2) view.header = bytes;
        else if (field == 1000) view.body = bytes;
        // 1 (flight_descriptor) and 3 (app_metadata) are not used.
        break;
      }
      default: return fail("unsupported wire type");
    }
  }
  return view;
}

}  // namespace zx::flight
