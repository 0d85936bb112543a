// The ticket document and the hand-written protobuf of Ticket and FlightData.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "client/ticket.h"
#include "flight/flight_data.h"

namespace zx {
namespace {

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
  QueryPayload p{"d", "q", std::nullopt, StringMap{{"\xc3\xa9", "1"}, {"z", "2"}, {"A", "3"}}};
  EXPECT_EQ(build_ticket(p),
            "{\"database\":\"d\",\"params\":{\"A\":\"3\",\"z\":\"2\",\"\xc3\xa9\":\"1\"},\"query_type\":\"sql\",\"sql_"
            "query\":\"q\"}");
}

TEST(Ticket, Escaping) {
  std::string out;
  append_json_string(out, std::string("\"\\/\b\f\n\r\t\x01\x1f\x7f \xc3\xa9", 14));
  EXPECT_EQ(out, std::string("\"\\\"\\\\/\\b\\f\\n\\r\\t\\u0001\\u001f\x7f \xc3\xa9\""));
  out.clear();
  append_json_string(out, std::string("a\0b", 3));
  EXPECT_EQ(out, "\"a\\u0000b\"");
}

TEST(FlightData, TicketMessage) {
  EXPECT_EQ(flight::encode_ticket("ab"), std::string("\x0a\x02"
                                                     "ab",
                                                     4));
  std::string big(300, 'x');
  std::string encoded = flight::encode_ticket(big);
  ASSERT_EQ(encoded.size(), 303u);
  EXPECT_EQ(encoded.substr(0, 3), std::string("\x0a\xac\x02", 3));  // 300 as a varint
}

TEST(FlightData, FieldsAreFoundWhateverTheOrderAndUnknownOnesSkipped) {
  std::string body(200, 'B');
  std::string m;
  m += std::string("\x0a\x03\x0a\x01x", 5);            // flight_descriptor (a message, skipped)
  m += std::string("\x1a\x02md", 4);                   // app_metadata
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

  auto empty = flight::parse_flight_data({});
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->header.empty());
  EXPECT_TRUE(empty->body.empty());
}

TEST(FlightData, MalformedMessagesFail) {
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
  }
}

}  // namespace
}  // namespace zx
