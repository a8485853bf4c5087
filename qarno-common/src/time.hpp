#pragma once
// UTC wall-clock time and its two text forms used across the store, the
// management API and the integrations.
//
//   RFC 3339 with a zero offset:  2026-03-28T10:00:00.123456+00:00
//   database date-time text:      2026-03-28 10:00:00.123456
//
// In both, the fraction of the second is left out when it is zero and is
// otherwise written with 3, 6 or 9 digits, the fewest that hold it exactly.

#include <tl/expected.hpp>

#include <chrono>
#include <string>
#include <string_view>

namespace qarno::common::time {

// A UTC time point with nanosecond resolution (1677-09-21 to 2262-04-11).
using UtcTime = std::chrono::sys_time<std::chrono::nanoseconds>;

// The current time of the system clock.
UtcTime now_utc();

// "YYYY-MM-DDTHH:MM:SS[.fff|.ffffff|.fffffffff]+00:00"; never the letter Z.
std::string to_rfc3339(UtcTime t);

// "YYYY-MM-DD HH:MM:SS[.fff|.ffffff|.fffffffff]", no zone: the form of the
// store's date-time columns.
std::string to_datetime_text(UtcTime t);

// RFC 2822 text with a zero offset: "Wed, 28 Jan 2026 08:30:00 +0000" (the
// day of the month always two digits, English day and month names, the
// fraction of the second dropped). Years before 1000 are written with four
// digits too.
std::string to_rfc2822(UtcTime t);

// Reads RFC 3339 text: date, "T" (or "t" or a blank), time with an optional
// fraction of 1 to 9 digits, then "Z"/"z" or an offset "+HH:MM"/"-HH:MM",
// which is applied to give UTC. Leap seconds (second 60) and times outside
// `UtcTime`'s range are refused. The error text says what is wrong.
tl::expected<UtcTime, std::string> parse_rfc3339(std::string_view text);

// The debugging form of a span of time that log lines show: the largest of
// s, ms, µs, ns that the span reaches, the fraction written with as many
// digits as it needs and none when it is zero: "1s", "60s", "1.5s",
// "300.000123s", "12.5ms", "7µs", "0ns". Negative spans are shown as 0ns.
std::string debug_duration(std::chrono::nanoseconds span);

// Reads the database date-time text ("YYYY-MM-DD HH:MM:SS" with an optional
// fraction of 1 to 9 digits), taken as UTC.
tl::expected<UtcTime, std::string> parse_datetime_text(std::string_view text);

}  // namespace qarno::common::time
