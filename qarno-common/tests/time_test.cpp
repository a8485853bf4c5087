/*
 * Tests the UTC time helpers: writing an instant as RFC 3339 and as space-separated datetime text,
 * reading both back, RFC 3339 offsets and rejected forms, RFC 2822 output, now_utc against the
 * system clock, and debug_duration. at() turns a signed nanosecond count since the Unix epoch into
 * a UtcTime. The parameterised table drives a round trip, in which each expected text must parse
 * back to exactly its count.
 */
#include "qarno-common/src/time.hpp"

#include <gtest/gtest.h>

namespace qarno::common::time {
namespace {

using std::chrono::nanoseconds;

// Negative counts are instants before 1970.
UtcTime at(std::int64_t unix_ns) { return UtcTime{nanoseconds{unix_ns}}; }

struct FormatCase {
  std::int64_t unix_ns;
  const char* rfc3339;
  const char* datetime_text;
};

class TimeFormatTest : public ::testing::TestWithParam<FormatCase> {};

TEST_P(TimeFormatTest, WritesBothFormsAndReadsThemBack) {
  const auto& c = GetParam();
  // The table shows how the fraction is written. Zero gives none, and otherwise 3, 6 or 9 digits
  // are used, the fewest that hold it. So 0.12 s becomes ".120" and 1 µs becomes ".000001".
  EXPECT_EQ(to_rfc3339(at(c.unix_ns)), c.rfc3339);
  EXPECT_EQ(to_datetime_text(at(c.unix_ns)), c.datetime_text);
  // Parsing back must give the exact nanosecond count, so no digit may be lost in either
  // direction.
  auto r = parse_rfc3339(c.rfc3339);
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(r->time_since_epoch().count(), c.unix_ns);
  auto d = parse_datetime_text(c.datetime_text);
  ASSERT_TRUE(d.has_value()) << d.error();
  EXPECT_EQ(d->time_since_epoch().count(), c.unix_ns);
}

// 1774692000 s = 2026-03-28T10:00:00Z.
INSTANTIATE_TEST_SUITE_P(
    Cases, TimeFormatTest,
    ::testing::Values(
        FormatCase{1774692000'000000000, "2026-03-28T10:00:00+00:00", "2026-03-28 10:00:00"},
        FormatCase{1774692000'123000000, "2026-03-28T10:00:00.123+00:00", "2026-03-28 10:00:00.123"},
        FormatCase{1774692000'120000000, "2026-03-28T10:00:00.120+00:00", "2026-03-28 10:00:00.120"},
        FormatCase{1774692000'123456000, "2026-03-28T10:00:00.123456+00:00", "2026-03-28 10:00:00.123456"},
        FormatCase{1774692000'000001000, "2026-03-28T10:00:00.000001+00:00", "2026-03-28 10:00:00.000001"},
        FormatCase{1774692000'123456789, "2026-03-28T10:00:00.123456789+00:00", "2026-03-28 10:00:00.123456789"},
        FormatCase{1774692000'000000001, "2026-03-28T10:00:00.000000001+00:00", "2026-03-28 10:00:00.000000001"},
        FormatCase{0, "1970-01-01T00:00:00+00:00", "1970-01-01 00:00:00"},
        // Before 1970 the fraction still counts forward from the whole second.
        FormatCase{-500000000, "1969-12-31T23:59:59.500+00:00", "1969-12-31 23:59:59.500"},
        FormatCase{951868799'999999999, "2000-02-29T23:59:59.999999999+00:00", "2000-02-29 23:59:59.999999999"},
        FormatCase{1577836800'000000000, "2020-01-01T00:00:00+00:00", "2020-01-01 00:00:00"}));

// The local time minus the offset gives UTC. For example, 18:00+08:00 and 04:30-05:30 both come
// out as 10:00Z. Lowercase t and z, a space separator, -00:00 and a one-digit fraction (.5 =
// 500000000 ns) are all accepted.
TEST(ParseRfc3339, AppliesOffsetsAndAcceptsZ) {
  const std::int64_t base = 1774692000'000000000;
  struct Case {
    const char* text;
    std::int64_t unix_ns;
  } cases[] = {
      {"2026-03-28T10:00:00Z", base},
      {"2026-03-28t10:00:00z", base},
      {"2026-03-28 10:00:00+00:00", base},
      {"2026-03-28T18:00:00+08:00", base},
      {"2026-03-28T04:30:00-05:30", base},
      {"2026-03-28T10:00:00.5-00:00", base + 500000000},
  };
  for (const auto& c : cases) {
    auto r = parse_rfc3339(c.text);
    ASSERT_TRUE(r.has_value()) << c.text << ": " << r.error();
    EXPECT_EQ(r->time_since_epoch().count(), c.unix_ns) << c.text;
  }
}

// The refused forms include a missing zone, 29 February in a non-leap year, month 13, hour 24,
// minute or second 60, an empty fraction, ten fraction digits, an offset without a colon, +24:00,
// trailing text, a signed year and years 1600 and 9999.
TEST(ParseRfc3339, RefusesMalformedText) {
  for (const char* bad : {"", "2026-03-28", "2026-03-28T10:00", "2026-03-28T10:00:00", "2026-3-28T10:00:00Z",
                          "2026-03-28X10:00:00Z", "2026-02-29T10:00:00Z", "2026-13-01T10:00:00Z",
                          "2026-03-28T24:00:00Z", "2026-03-28T10:60:00Z", "2026-03-28T10:00:60Z",
                          "2026-03-28T10:00:00.Z", "2026-03-28T10:00:00.1234567891Z", "2026-03-28T10:00:00+0800",
                          "2026-03-28T10:00:00+24:00", "2026-03-28T10:00:00Z ", "2026-03-28T10:00:00+00:00x",
                          "+026-03-28T10:00:00Z", "2026-03-28T1a:00:00Z", "9999-12-31T23:59:59Z",
                          "1600-01-01T00:00:00Z"}) {
    EXPECT_FALSE(parse_rfc3339(bad).has_value()) << '"' << bad << '"';
  }
}

// Datetime text takes exactly one space between date and time, no zone, and no trailing dot.
TEST(ParseDatetimeText, RefusesZonesAndOtherSeparators) {
  for (const char* bad : {"2026-03-28T10:00:00", "2026-03-28 10:00:00Z", "2026-03-28 10:00:00+00:00",
                          "2026-03-28  10:00:00", "2026-03-28 10:00:00."}) {
    EXPECT_FALSE(parse_datetime_text(bad).has_value()) << '"' << bad << '"';
  }
}

// The fraction is cut off, not rounded. So .999999999 still gives 10:00:00, and -1 ns floors to
// 23:59:59 of the previous day. Days always have two digits and the zone is always written +0000.
TEST(ToRfc2822, DayNamesPaddingAndDroppedFraction) {
  struct Case {
    std::int64_t unix_ns;
    const char* text;
  };
  const Case cases[] = {
      {1769589000'000000000, "Wed, 28 Jan 2026 08:30:00 +0000"},
      {1774692000'999999999, "Sat, 28 Mar 2026 10:00:00 +0000"},  // the fraction never rounds up
      {1767225600'000000000, "Thu, 01 Jan 2026 00:00:00 +0000"},
      {1709164799'000000000, "Wed, 28 Feb 2024 23:59:59 +0000"},
      {1709251199'000000000, "Thu, 29 Feb 2024 23:59:59 +0000"},
      {0, "Thu, 01 Jan 1970 00:00:00 +0000"},
      {-1'000000000, "Wed, 31 Dec 1969 23:59:59 +0000"},
      {-1, "Wed, 31 Dec 1969 23:59:59 +0000"},
      {4102444800'000000000, "Fri, 01 Jan 2100 00:00:00 +0000"},
  };
  for (const auto& c : cases) EXPECT_EQ(to_rfc2822(at(c.unix_ns)), c.text) << c.unix_ns;
}

// now_utc must fall between two system_clock readings taken around it.
TEST(NowUtc, FollowsTheSystemClock) {
  auto before = std::chrono::system_clock::now();
  auto t = now_utc();
  auto after = std::chrono::system_clock::now();
  EXPECT_LE(before, t);
  EXPECT_LE(t, after);
}

}  // namespace
}  // namespace qarno::common::time

// The largest unit in which the value reaches 1 is used, without trailing zeros. So 1500 ms gives
// "1.5s" and 300 s + 123 µs gives "300.000123s". Seconds are never rolled into minutes, and zero
// and negative spans both print "0ns".
TEST(DebugDuration, WritesTheLargestUnitAndOnlyTheNeededDigits) {
  using namespace std::chrono_literals;
  const std::pair<std::chrono::nanoseconds, const char*> cases[] = {
      {1s, "1s"},           {60s, "60s"},       {1500ms, "1.5s"},          {300s + 123us, "300.000123s"},
      {12500us, "12.5ms"},  {1ms, "1ms"},       {7us, "7µs"},              {1001ns, "1.001µs"},
      {999ns, "999ns"},     {0ns, "0ns"},       {-5s, "0ns"},
  };
  for (const auto& [span, text] : cases) EXPECT_EQ(qarno::common::time::debug_duration(span), text) << text;
}
