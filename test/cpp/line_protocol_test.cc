/*
 * Pins down the exact text that points and floating-point numbers are written as. The float tests
 * call append_float through a small helper, first on fixed values and then on random bit patterns.
 * The line tests fill a PointRecord, pass it to to_line_protocol with optional precision, default
 * tags and clock time, and compare the whole line, so order, escaping and suffixes are all checked
 * at once.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <random>

#include "point/float_format.h"
#include "point/line_protocol.h"

namespace zx {
namespace {

std::string fmt(double v) {
  std::string s;
  append_float(s, v);
  return s;
}

TEST(FloatFormat, FixedCases) {
  struct Case {
    double value;
    const char* text;
  } cases[] = {
      {1.0, "1"},
      {0.1, "0.1"},
      {1e21, "1000000000000000000000"},
      {1e-7, "0.0000001"},
      {-0.0, "-0"},
      {0.0, "0"},
      {NAN, "NaN"},
      {INFINITY, "inf"},
      {-INFINITY, "-inf"},
      {123.456, "123.456"},
      {-2.5, "-2.5"},
      {100, "100"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(fmt(c.value), c.text) << c.value;
  }
  // 1.5e300 is 15 followed by 299 zeros; 5e-324, the smallest positive double, needs 323 zeros
  // after the point before its 5.
  EXPECT_EQ(fmt(1.5e300), "15" + std::string(299, '0'));
  EXPECT_EQ(fmt(5e-324), "0." + std::string(323, '0') + "5");
}

// Whatever the value, the text has no exponent and parses back to the same double.
TEST(FloatFormat, RoundTripsWithoutExponent) {
  // The fixed seed gives the same values on each run, so a failure can be repeated.
  std::mt19937_64 rng(42);
  for (int i = 0; i < 200000; ++i) {
    // Random bits, not random numbers, reach the whole exponent range, subnormals included; NaN
    // and infinities are skipped.
    uint64_t bits = rng();
    double v;
    std::memcpy(&v, &bits, sizeof v);
    if (!std::isfinite(v)) continue;
    std::string s = fmt(v);
    ASSERT_EQ(s.find_first_of("eE"), std::string::npos) << s;
    double back = std::strtod(s.c_str(), nullptr);
    // Comparing bytes also tells -0 from 0, which == would not.
    ASSERT_EQ(std::memcmp(&back, &v, sizeof v), 0) << s;
  }
}

TEST(LineProtocol, EscapesEachElementAndOrdersTags) {
  PointRecord p;
  p.measurement = "m,e a\\s=";
  p.tags["t,k=e y\\"] = "v,a=l u\\e";
  p.tags[""] = "dropped";
  p.fields["f,i=e d\\"] = std::string("q\"u\\o\nte,= ");
  p.fields[""] = 1.0;
  p.timestamp = -5;
  auto line = to_line_protocol(p, std::nullopt, std::nullopt, {});
  ASSERT_TRUE(line);
  // Escaping depends on the element: '=' stays bare in the measurement but is escaped in tag and
  // field keys, and a quoted string escapes only quotes and backslashes, leaving its newline raw.
  // The tag value "dropped" is gone, while the field set to 1.0 still appears as =1.
  EXPECT_EQ(*line,
            "m\\,e\\ a\\\\s=,t\\,k\\=e\\ y\\\\=v\\,a\\=l\\ u\\\\e =1,f\\,i\\=e\\ d\\\\=\"q\\\"u\\\\o\nte,= \" -5");
}

TEST(LineProtocol, DefaultTagsPrecedeOwnTagsAndLoseToThem) {
  PointRecord p;
  p.measurement = "m";
  p.tags = {{"host", "h"}, {"region", "eu"}};
  p.fields["f"] = uint64_t{7};
  p.timestamp = 5;
  StringMap defaults = {{"region", "us"}, {"dc", "a"}, {"", "x"}};
  // region is in both maps and the point's own eu wins over us.
  EXPECT_EQ(*to_line_protocol(p, std::nullopt, defaults, {}), "m,dc=a,host=h,region=eu f=7u 5");
}

TEST(LineProtocol, ClockTimestampByPrecision) {
  PointRecord p;
  p.measurement = "m";
  p.fields["a=b"] = 2.5;
  // Seconds and nanoseconds: in milliseconds this is 1700000000 * 1000 + 750. No precision gives
  // the same text as nanoseconds.
  EpochTime now{1700000000, 750000000};
  struct Case {
    std::optional<TimeUnitV2> precision;
    const char* suffix;
  } cases[] = {
      {TimeUnitV2::Second, " 1700000000"},
      {TimeUnitV2::Millisecond, " 1700000000750"},
      {TimeUnitV2::Microsecond, " 1700000000750000"},
      {TimeUnitV2::Nanosecond, " 1700000000750000000"},
      {std::nullopt, " 1700000000750000000"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(*to_line_protocol(p, c.precision, std::nullopt, now), std::string("m a\\=b=2.5") + c.suffix);
  }
  // A timestamp that was set is written as it is, whatever the precision.
  p.timestamp = INT64_MAX;
  EXPECT_EQ(*to_line_protocol(p, TimeUnitV2::Second, std::nullopt, now), "m a\\=b=2.5 9223372036854775807");
}

TEST(LineProtocol, NullWithoutMeasurementOrFields) {
  PointRecord p;
  p.fields["f"] = true;
  EXPECT_FALSE(to_line_protocol(p, std::nullopt, std::nullopt, {}));
  p.measurement = "m";
  p.fields.clear();
  p.tags["t"] = "v";
  EXPECT_FALSE(to_line_protocol(p, std::nullopt, std::nullopt, {}));
}

TEST(LineProtocol, IntegerSuffixes) {
  PointRecord p;
  p.measurement = "m";
  p.fields = {{"a", int64_t{-12}}, {"b", uint64_t{UINT64_MAX}}, {"c", false}, {"d", int64_t{INT64_MIN}}};
  p.timestamp = 0;
  EXPECT_EQ(*to_line_protocol(p, std::nullopt, std::nullopt, {}),
            "m a=-12i,b=18446744073709551615u,c=false,d=-9223372036854775808i 0");
}

}  // namespace
}  // namespace zx
