/*
 * Pins down the exact text of a write request: the URL that build_write_url makes from host,
 * database, options and org, and the body that add_default_tags makes from line protocol. Both are
 * checked as plain strings, so no server is contacted. The URL tests cover the endpoint choice,
 * the precision text that goes into the query, and the error returned when the result can't be
 * parsed. The tag test runs whole bodies through one shared set of defaults.
 */
#include <gtest/gtest.h>

#include "write/default_tags.h"
#include "write/write_request.h"

namespace zx {
namespace {

// Both unit enums are narrowed to the same uint8_t field, so the kind stored beside it decides the
// spelling: Second prints as "s" under V2 and "second" under V3.
Precision v2(TimeUnitV2 u) { return Precision{Precision::Kind::V2, static_cast<uint8_t>(u)}; }
Precision v3(TimeUnitV3 u) { return Precision{Precision::Kind::V3, static_cast<uint8_t>(u)}; }

// A nullopt no_sync still yields a WriteOptions that is present, which is not the same as passing
// no options: the first selects the v2 endpoint, the second v3.
WriteOptions opts(std::optional<bool> no_sync, std::optional<Precision> precision = std::nullopt) {
  WriteOptions o;
  o.no_sync = no_sync;
  o.precision = precision;
  return o;
}

struct UrlCase {
  const char* name;
  std::string host;
  std::string database;
  std::optional<WriteOptions> options;
  std::optional<std::string> org;
  std::string expected;
};

// Absent options or no_sync true give v3 with db; any other options give v2 with bucket. The
// precision kind has no say in this, so V2 Microsecond with no_sync true goes to v3 as "us". The
// endpoint path follows the host text as it stands, which is why a host with a query or fragment
// ends up with the path inside that part. Values are form-encoded: a space becomes "+", and "ü"
// its two UTF-8 bytes, %C3%BC.
TEST(WriteUrl, EndpointParametersAndEncoding) {
  const std::string H = "http://127.0.0.1:8181";
  const UrlCase cases[] = {
      {"no options: v3, db, nanosecond", H, "metrics", std::nullopt, std::nullopt,
       H + "/api/v3/write_lp?db=metrics&precision=nanosecond"},
      {"options without noSync: v2, bucket", H, "metrics", opts(std::nullopt), std::nullopt,
       H + "/api/v2/write?bucket=metrics&precision=nanosecond"},
      {"noSync false: v2", H, "metrics", opts(false), std::nullopt,
       H + "/api/v2/write?bucket=metrics&precision=nanosecond"},
      {"noSync true with V3 second", H, "metrics", opts(true, v3(TimeUnitV3::Second)), std::nullopt,
       H + "/api/v3/write_lp?db=metrics&precision=second"},
      {"V2 ms with org last", H, "metrics", opts(std::nullopt, v2(TimeUnitV2::Millisecond)), "org1",
       H + "/api/v2/write?bucket=metrics&precision=ms&org=org1"},
      {"V2 unit keeps its short form on v3", H, "m", opts(true, v2(TimeUnitV2::Microsecond)), std::nullopt,
       H + "/api/v3/write_lp?db=m&precision=us"},
      {"form encoding of database and org", H, "my db&x=1/ü", std::nullopt, "a+b c",
       H + "/api/v3/write_lp?db=my+db%26x%3D1%2F%C3%BC&precision=nanosecond&org=a%2Bb+c"},
      {"kept characters", H, "a*b-c.d_e~", std::nullopt, std::nullopt,
       H + "/api/v3/write_lp?db=a*b-c.d_e%7E&precision=nanosecond"},
      {"host ending in slash doubles it", H + "/", "m", std::nullopt, std::nullopt,
       H + "//api/v3/write_lp?db=m&precision=nanosecond"},
      {"host with a path prefix", H + "/base", "m", std::nullopt, std::nullopt,
       H + "/base/api/v3/write_lp?db=m&precision=nanosecond"},
      {"https host without port", "https://db.example.com", "m", std::nullopt, std::nullopt,
       "https://db.example.com/api/v3/write_lp?db=m&precision=nanosecond"},
      {"host with a query: parameters join it", H + "/?tenant=1", "m", std::nullopt, std::nullopt,
       H + "/?tenant=1/api/v3/write_lp&db=m&precision=nanosecond"},
      {"host with a fragment: parameters go before it", H + "#f", "m", std::nullopt, std::nullopt,
       H + "?db=m&precision=nanosecond#f/api/v3/write_lp"},
      {"empty database", H, "", std::nullopt, std::nullopt, H + "/api/v3/write_lp?db=&precision=nanosecond"},
  };
  for (const auto& c : cases) {
    auto url = build_write_url(c.host, c.database, c.options, c.org);
    // Must stop the test on failure, since the next line reads the value; a mere text mismatch
    // lets the remaining cases run.
    ASSERT_TRUE(url.ok()) << c.name << ": " << url.error().reason;
    EXPECT_EQ(*url, c.expected) << c.name;
  }
}

TEST(WriteUrl, PrecisionTable) {
  // An absent precision takes the long V3 spelling, so even a v2 URL then carries "nanosecond" and
  // not "ns".
  EXPECT_STREQ(precision_text(std::nullopt), "nanosecond");
  const std::pair<Precision, const char*> table[] = {
      {v2(TimeUnitV2::Second), "s"},
      {v2(TimeUnitV2::Millisecond), "ms"},
      {v2(TimeUnitV2::Microsecond), "us"},
      {v2(TimeUnitV2::Nanosecond), "ns"},
      {v3(TimeUnitV3::Second), "second"},
      {v3(TimeUnitV3::Millisecond), "millisecond"},
      {v3(TimeUnitV3::Microsecond), "microsecond"},
      {v3(TimeUnitV3::Nanosecond), "nanosecond"},
  };
  for (const auto& [precision, text] : table) EXPECT_STREQ(precision_text(precision), text);
}

TEST(WriteUrl, UnparsableUrlFailsWithTheParsersDescriptionAsCause) {
  // None of these starts with a valid scheme; in the last, the text before the first colon begins
  // with a digit, which a scheme can't.
  for (const std::string host : {"", "not a url", "127.0.0.1:8181"}) {
    // The capture is closed before any ASSERT can leave the test, as googletest allows only one
    // stdout capture at a time.
    testing::internal::CaptureStdout();
    auto url = build_write_url(host, "m", std::nullopt, std::nullopt);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "") << "nothing written to standard output";
    ASSERT_FALSE(url.ok()) << host << " gave " << *url;
    EXPECT_EQ(url.error().status, ErrorStatus::GenericFailure);
    EXPECT_EQ(url.error().reason, "Error parsing URL");
    // Guards the two dereferences of cause below.
    ASSERT_NE(url.error().cause, nullptr) << host;
    EXPECT_EQ(url.error().cause->status, ErrorStatus::GenericFailure);
    EXPECT_FALSE(url.error().cause->reason.empty()) << host;
  }
}

}  // namespace
}  // namespace zx

namespace zx {
namespace {

// Missing defaults go right after the measurement, ahead of the line's own tags, and a key the
// line already has keeps its value: "m,dc=b" gains only the "r g" tag. A newline inside a quoted
// field doesn't end the line. Blank lines, comments, lines without fields and lines with a
// malformed tag pass through unchanged.
TEST(DefaultTags, AddedToTheLinesThatLackThemAndNothingElseChanges) {
  // The empty key is dropped, while the space and comma in the last pair come out
  // backslash-escaped.
  DefaultTags tags(StringMap{{"dc", "a"}, {"", "ignored"}, {"r g", "x,y"}});
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"m f=1", "m,dc=a,r\\ g=x\\,y f=1"},
      {"m,dc=b f=1\n", "m,r\\ g=x\\,y,dc=b f=1\n"},
      {"m,r\\ g=own,dc=own f=1 5", "m,r\\ g=own,dc=own f=1 5"},
      {"a f=1\r\nb f=2", "a,dc=a,r\\ g=x\\,y f=1\r\nb,dc=a,r\\ g=x\\,y f=2"},
      {"m s=\"a\nb=\\\"c\" 1\nn f=2", "m,dc=a,r\\ g=x\\,y s=\"a\nb=\\\"c\" 1\nn,dc=a,r\\ g=x\\,y f=2"},
      {"\n\n#c f=1\nm", "\n\n#c f=1\nm"},
      {"m,t f=1\nm, f=1\nm,t=1", "m,t f=1\nm, f=1\nm,t=1"},
      {"", ""},
  };
  for (const auto& [given, sent] : cases) {
    HttpBody out = add_default_tags(given, tags);
    EXPECT_EQ(out.view(), sent) << given;
  }
  // Defaults that carry nothing leave the body as it is.
  EXPECT_TRUE(DefaultTags(StringMap{{"", "x"}}).empty());
}

}  // namespace
}  // namespace zx
