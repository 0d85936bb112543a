// The ticket document and the hand-written protobuf of Ticket and FlightData.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "client/ticket.h"
#include "flight/flight_data.h"

namespace zx {
namespace {

// The span points into s and copies nothing, so s has to stay alive and unmodified while the
// result, or anything parsed from it, is in use.
std::span<const uint8_t> bytes_of(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}
std::string text_of(std::span<const uint8_t> s) { return {reinterpret_cast<const char*>(s.data()), s.size()}; }

TEST(Ticket, KeysInByteOrderAndTheServersQueryTypeNames) {
  QueryPayload p;
  p.database = "mydb";
  p.query = "SELECT * FROM cpu WHERE host = $host";
  p.params = StringMap{{"region", "eu"}, {"host", "a1"}};
  EXPECT_EQ(
      build_ticket(p),
      R"({"database":"mydb","params":{"host":"a1","region":"eu"},"query_type":"sql","sql_query":"SELECT * FROM cpu WHERE host = $host"})");
  // Absent and empty parameters give different tickets: after reset() the params key is left out,
  // while the empty map set further down is written as "params":{}.
  p.params.reset();
  p.type = QueryType::ZephyxQl;
  EXPECT_EQ(build_ticket(p),
            R"({"database":"mydb","query_type":"zephyxQl","sql_query":"SELECT * FROM cpu WHERE host = $host"})");
  p.type = QueryType::FlightSql;
  p.params = StringMap{};
  EXPECT_EQ(
      build_ticket(p),
      R"({"database":"mydb","params":{},"query_type":"flightSql","sql_query":"SELECT * FROM cpu WHERE host = $host"})");
}

TEST(Ticket, ParameterNamesSortAsUnsignedBytes) {
  // The accented name starts with byte 0xc3, 195 unsigned but -61 as a signed char. Compared as
  // signed it would sort before A (65) instead of after z (122).
  QueryPayload p{"d", "q", std::nullopt, StringMap{{"\xc3\xa9", "1"}, {"z", "2"}, {"A", "3"}}};
  EXPECT_EQ(build_ticket(p),
            "{\"database\":\"d\",\"params\":{\"A\":\"3\",\"z\":\"2\",\"\xc3\xa9\":\"1\"},\"query_type\":\"sql\",\"sql_"
            "query\":\"q\"}");
}

TEST(Ticket, Escaping) {
  std::string out;
  // The length of 14 counts bytes after escape processing. Five control characters have short
  // forms, 0x01 and 0x1f take four hex digits, and the slash, 0x7f and the UTF-8 pair pass through
  // unchanged.
  append_json_string(out, std::string("\"\\/\b\f\n\r\t\x01\x1f\x7f \xc3\xa9", 14));
  EXPECT_EQ(out, std::string("\"\\\"\\\\/\\b\\f\\n\\r\\t\\u0001\\u001f\x7f \xc3\xa9\""));
  out.clear();
  append_json_string(out, std::string("a\0b", 3));
  EXPECT_EQ(out, "\"a\\u0000b\"");
}

TEST(FlightData, TicketMessage) {
  // 0x0a is the key of field 1 with wire type 2 (1 << 3 | 2), and 0x02 the length. The literal has
  // to be split, because a and b are hex digits and would be read as part of the \x02 escape.
  EXPECT_EQ(flight::encode_ticket("ab"), std::string("\x0a\x02"
                                                     "ab",
                                                     4));
  std::string big(300, 'x');
  // 300 does not fit in seven bits: the low seven (0x2c) go first with the continuation bit set,
  // giving 0xac, then 300 >> 7 = 2. One key byte, two length bytes and 300 of payload make 303.
  std::string encoded = flight::encode_ticket(big);
  ASSERT_EQ(encoded.size(), 303u);
  EXPECT_EQ(encoded.substr(0, 3), std::string("\x0a\xac\x02", 3));  // 300 as a varint
}

TEST(FlightData, FieldsAreFoundWhateverTheOrderAndUnknownOnesSkipped) {
  std::string body(200, 'B');
  std::string m;
  m += std::string("\x0a\x03\x0a\x01x", 5);            // flight_descriptor (a message, skipped)
  m += std::string("\x1a\x02md", 4);                   // app_metadata
  // The two-byte key decodes as 0x42 + (0x3e << 7) = 8002 = 1000 << 3 | 2. With 5 + 4 bytes before
  // it and these 4, the body starts at offset 13, which the pointer check below relies on.
  m += std::string("\xc2\x3e\xc8\x01", 4) + body;      // data_body: field 1000, length 200
  m += std::string("\x28\x96\x01", 3);                 // unknown varint field 5
  m += std::string("\x31", 1) + std::string(8, '\0');  // unknown fixed64 field 6
  m += std::string("\x3d", 1) + std::string(4, '\0');  // unknown fixed32 field 7
  m += std::string("\x12\x03hdr", 5);                  // data_header
  auto view = flight::parse_flight_data(bytes_of(m));
  ASSERT_TRUE(view.ok()) << view.error().reason;
  EXPECT_EQ(text_of(view->header), "hdr");
  EXPECT_EQ(text_of(view->body), body);
  // The body is a view into the message, not a copy.
  EXPECT_EQ(reinterpret_cast<const char*>(view->body.data()), m.data() + 13);

  // An empty message is valid: a missing header or body is reported as an empty span, not as an
  // error.
  auto empty = flight::parse_flight_data({});
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->header.empty());
  EXPECT_TRUE(empty->body.empty());
}

// The message cut into pieces at `cuts` (ascending offsets), as gRPC's slices hold it.
std::vector<std::span<const uint8_t>> pieces_of(const std::string& m, const std::vector<size_t>& cuts) {
  // Two cuts give three pieces, and equal cuts give an empty one: abcdef cut at {2, 2} becomes ab,
  // nothing, cdef. A cut smaller than the one before would make cut - from wrap around.
  std::vector<std::span<const uint8_t>> out;
  size_t from = 0;
  for (size_t cut : cuts) {
    out.push_back(bytes_of(m).subspan(from, cut - from));
    from = cut;
  }
  out.push_back(bytes_of(m).subspan(from));
  return out;
}

TEST(FlightData, AMessageInPiecesIsReadAsTheWholeWhereverItIsCut) {
  std::string body(200, 'B');
  // Distinct first and last bytes make a copy that is shifted by one position differ from the
  // original, which 200 equal letters could hide.
  body[0] = 'b';
  body[199] = 'e';
  std::string m = std::string("\x1a\x02md", 4) + std::string("\x12\x03hdr", 5) + std::string("\xc2\x3e\xc8\x01", 4) +
                  body;
  auto whole = flight::parse_flight_data(bytes_of(m));
  ASSERT_TRUE(whole.ok());
  for (size_t a = 0; a <= m.size(); ++a) {
    for (size_t b : {a, a + 1, a + 7, m.size()}) {
      if (b > m.size()) continue;
      // Empty pieces included (a == b, cuts at either end).
      auto pieces = pieces_of(m, {a, b});
      auto layout = flight::locate_flight_data(pieces);
      ASSERT_TRUE(layout.ok()) << a << " " << b << ": " << layout.error().reason;
      EXPECT_EQ(layout->header_offset, static_cast<size_t>(whole->header.data() - bytes_of(m).data()));
      EXPECT_EQ(layout->header_size, 3u);
      EXPECT_EQ(layout->body_offset, 13u);
      EXPECT_EQ(layout->body_size, 200u);
      std::string copied(200, '\0');
      flight::copy_range(pieces, layout->body_offset, layout->body_size, reinterpret_cast<uint8_t*>(copied.data()));
      EXPECT_EQ(copied, body) << a << " " << b;
      // In place only when one piece holds the whole range, and then the very bytes of the message.
      auto view = flight::view_in_one_piece(pieces, layout->body_offset, layout->body_size);
      // The body occupies offsets 13 to 212. A cut at 13 or 213 falls on its edge and leaves it
      // whole; a cut from 14 to 212 splits it, and then no in-place view exists.
      const bool spans = (a > 13 && a < 213) || (b > 13 && b < 213);
      ASSERT_EQ(view.has_value(), !spans) << a << " " << b;
      if (view) {
        EXPECT_EQ(reinterpret_cast<const char*>(view->bytes.data()), m.data() + 13);
        const auto& piece = pieces[view->piece];
        EXPECT_GE(view->bytes.data(), piece.data());
        EXPECT_LE(view->bytes.data() + view->bytes.size(), piece.data() + piece.size());
      }
    }
  }
}

TEST(FlightData, MalformedMessagesFail) {
  // Lengths are explicit because some entries contain a NUL. The length 2^64-1 would wrap a 64-bit
  // sum of position and length, so a bounds check built on that sum would let it through.
  const std::vector<std::string> bad = {
      std::string("\x12", 1),  // key without length
      std::string("\x12\x05"
                  "ab",
                  4),                                                   // length past the end
      std::string("\x12\xff\xff\xff\xff\xff\xff\xff\xff\xff\x01", 11),  // length 2^64-1
      std::string("\x02\x00", 2),                                       // field number 0
      std::string("\x13", 1),                                           // group wire type
      std::string("\x28\x80", 2),                                       // truncated varint
      std::string("\x31\x00", 2),                                       // truncated fixed64
      std::string("\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff", 11),  // key varint too long
  };
  for (const auto& m : bad) {
    auto view = flight::parse_flight_data(bytes_of(m));
    ASSERT_FALSE(view.ok());
    EXPECT_EQ(view.error().reason.rfind("invalid FlightData message: ", 0), 0u) << view.error().reason;
    // Cut anywhere, the same failure.
    for (size_t cut = 0; cut <= m.size(); ++cut) {
      auto layout = flight::locate_flight_data(pieces_of(m, {cut}));
      ASSERT_FALSE(layout.ok());
      EXPECT_EQ(layout.error().reason, view.error().reason) << cut;
    }
  }
}

}  // namespace
}  // namespace zx
