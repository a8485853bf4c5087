/*
 * Converts nanosecond UTC time points to and from text: RFC 3339, a space-separated date-time, RFC
 * 2822, and readable durations. Formatting goes through write_date_time, which fills a caller's
 * 48-byte buffer. Parsing runs a Reader over the text, read_date_time splits it into Fields, and
 * to_time checks the ranges and applies the offset in 128-bit arithmetic, so a time beyond the
 * 64-bit nanosecond range is reported as an error instead of wrapping.
 */
#include "qarno-common/src/time.hpp"

#include <algorithm>
#include <cstdint>
#include <limits>

namespace qarno::common::time {
namespace {

using namespace std::chrono;

// Writes the date, `sep`, the time and the fraction; answers the length.
// Every year of `UtcTime`'s range has four digits, so the layout is fixed.
std::size_t write_date_time(char* out, UtcTime t, char sep) {
  // floor rounds down, not toward zero, so the fraction stays non-negative: -0.25 s gives secs =
  // -1 s and nanos = 750,000,000.
  const auto secs = floor<seconds>(t);
  const auto nanos = static_cast<std::uint32_t>((t - secs).count());  // 0..999'999'999, also before 1970
  const auto day = floor<days>(secs);
  const year_month_day ymd{day};
  const hh_mm_ss hms{secs - day};

  // Writes the last `width` digits of v right to left, zero-padded, and advances out: put(7, 2)
  // writes "07".
  auto put = [&out](std::uint32_t v, int width) {
    for (int i = width - 1; i >= 0; --i) {
      out[i] = static_cast<char>('0' + v % 10);
      v /= 10;
    }
    out += width;
  };
  char* const begin = out;
  put(static_cast<std::uint32_t>(static_cast<int>(ymd.year())), 4);
  *out++ = '-';
  put(static_cast<unsigned>(ymd.month()), 2);
  *out++ = '-';
  put(static_cast<unsigned>(ymd.day()), 2);
  *out++ = sep;
  put(static_cast<std::uint32_t>(hms.hours().count()), 2);
  *out++ = ':';
  put(static_cast<std::uint32_t>(hms.minutes().count()), 2);
  *out++ = ':';
  put(static_cast<std::uint32_t>(hms.seconds().count()), 2);
  // The fraction uses the shortest of 3, 6 or 9 digits that is exact: 500,000,000 gives ".500",
  // 123,456,000 gives ".123456"; a zero fraction has no point at all.
  if (nanos != 0) {
    *out++ = '.';
    if (nanos % 1'000'000 == 0) {
      put(nanos / 1'000'000, 3);
    } else if (nanos % 1'000 == 0) {
      put(nanos / 1'000, 6);
    } else {
      put(nanos, 9);
    }
  }
  // At most 29 characters (10 + 1 + 8 + 1 + 9), well inside the callers' buffers.
  return static_cast<std::size_t>(out - begin);
}

class Reader {
 public:
  explicit Reader(std::string_view text) : text_(text) {}

  bool at_end() const { return pos_ == text_.size(); }
  char peek() const { return at_end() ? '\0' : text_[pos_]; }
  bool take(char c) {
    // peek gives '\0' at the end, so the at_end test keeps take('\0') from succeeding there.
    if (peek() != c || at_end()) return false;
    ++pos_;
    return true;
  }
  // Exactly `n` decimal digits.
  bool digits(int n, int& value) {
    // On a short text or a non-digit, neither pos_ nor value changes.
    if (text_.size() - pos_ < static_cast<std::size_t>(n)) return false;
    int v = 0;
    for (int i = 0; i < n; ++i) {
      char c = text_[pos_ + static_cast<std::size_t>(i)];
      if (c < '0' || c > '9') return false;
      v = v * 10 + (c - '0');
    }
    pos_ += static_cast<std::size_t>(n);
    value = v;
    return true;
  }
  // A point followed by 1 to 9 digits, as nanoseconds; nothing when absent.
  bool fraction(std::int64_t& nanos) {
    nanos = 0;
    if (!take('.')) return true;
    int count = 0;
    while (!at_end() && peek() >= '0' && peek() <= '9') {
      // More than nine digits is rejected, not rounded.
      if (++count > 9) return false;
      nanos = nanos * 10 + (text_[pos_++] - '0');
    }
    // A point with no digit after it is malformed.
    if (count == 0) return false;
    // Scales to nanoseconds: ".5" reads 5 and becomes 500,000,000.
    for (int i = count; i < 9; ++i) nanos *= 10;
    return true;
  }

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
};

struct Fields {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  std::int64_t nanos = 0;
};

// "YYYY-MM-DD" `sep` "HH:MM:SS[.f]" where `sep` is one of `seps`.
tl::expected<Fields, std::string> read_date_time(Reader& r, std::string_view seps) {
  Fields f;
  if (!r.digits(4, f.year) || !r.take('-') || !r.digits(2, f.month) || !r.take('-') || !r.digits(2, f.day))
    return tl::unexpected(std::string("malformed date"));
  if (seps.find(r.peek()) == std::string_view::npos || r.at_end())
    return tl::unexpected(std::string("malformed date-time separator"));
  // Consumes whichever separator character was just matched.
  r.take(r.peek());
  if (!r.digits(2, f.hour) || !r.take(':') || !r.digits(2, f.minute) || !r.take(':') || !r.digits(2, f.second))
    return tl::unexpected(std::string("malformed time"));
  if (!r.fraction(f.nanos)) return tl::unexpected(std::string("malformed fraction of a second"));
  return f;
}

tl::expected<UtcTime, std::string> to_time(const Fields& f, std::int64_t offset_seconds) {
  const year_month_day ymd{year{f.year}, month{static_cast<unsigned>(f.month)}, day{static_cast<unsigned>(f.day)}};
  // ok() rejects dates such as 2023-02-30 or month 13; the time check rejects a leap second 60.
  if (!ymd.ok()) return tl::unexpected(std::string("date out of range"));
  if (f.hour > 23 || f.minute > 59 || f.second > 59) return tl::unexpected(std::string("time out of range"));
  const std::int64_t day_count = sys_days{ymd}.time_since_epoch().count();
  // The offset is subtracted: 10:00:00+02:00 has offset 7,200 and lands on 08:00:00 UTC.
  const std::int64_t secs = day_count * 86'400 + f.hour * 3'600 + f.minute * 60 + f.second - offset_seconds;
  // 128-bit arithmetic so a product past the 64-bit range, roughly outside the years 1677 to 2262,
  // is caught instead of overflowing.
  const __int128 ns = static_cast<__int128>(secs) * 1'000'000'000 + f.nanos;
  if (ns > std::numeric_limits<std::int64_t>::max() || ns < std::numeric_limits<std::int64_t>::min())
    return tl::unexpected(std::string("time out of the representable range"));
  return UtcTime{nanoseconds{static_cast<std::int64_t>(ns)}};
}

}  // namespace

UtcTime now_utc() { return time_point_cast<nanoseconds>(system_clock::now()); }

std::string to_rfc3339(UtcTime t) {
  char buf[48];
  std::size_t n = write_date_time(buf, t, 'T');
  std::string out(buf, n);
  // UTC is always written as "+00:00", never "Z".
  out += "+00:00";
  return out;
}

std::string to_datetime_text(UtcTime t) {
  char buf[48];
  // Same layout as RFC 3339 with a space and no offset.
  return std::string(buf, write_date_time(buf, t, ' '));
}

std::string to_rfc2822(UtcTime t) {
  static constexpr std::string_view kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr std::string_view kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const auto secs = floor<seconds>(t);
  const auto day = floor<days>(secs);
  const year_month_day ymd{day};
  const hh_mm_ss hms{secs - day};
  const weekday wd{day};
  auto two = [](std::string& out, unsigned v) {
    out.push_back(static_cast<char>('0' + v / 10 % 10));
    out.push_back(static_cast<char>('0' + v % 10));
  };
  std::string out;
  // The full form is 31 characters, as in "Sun, 01 Jan 2024 00:00:00 +0000".
  out.reserve(31);
  // c_encoding counts from Sunday = 0, matching kDays.
  out.append(kDays[wd.c_encoding()]).append(", ");
  two(out, static_cast<unsigned>(ymd.day()));
  out.push_back(' ');
  out.append(kMonths[static_cast<unsigned>(ymd.month()) - 1]).push_back(' ');
  const int year = static_cast<int>(ymd.year());
  // The year goes out as two pairs, 2024 as "20" then "24", giving four digits.
  two(out, static_cast<unsigned>(year / 100));
  two(out, static_cast<unsigned>(year % 100));
  out.push_back(' ');
  two(out, static_cast<unsigned>(hms.hours().count()));
  out.push_back(':');
  two(out, static_cast<unsigned>(hms.minutes().count()));
  out.push_back(':');
  two(out, static_cast<unsigned>(hms.seconds().count()));
  out.append(" +0000");
  return out;
}

tl::expected<UtcTime, std::string> parse_rfc3339(std::string_view text) {
  Reader r(text);
  auto fields = read_date_time(r, "Tt ");
  if (!fields) return tl::unexpected(fields.error());
  std::int64_t offset = 0;
  if (r.take('Z') || r.take('z')) {
    offset = 0;
  } else {
    // A sign is required; "-05:30" gives -(5 × 3,600 + 30 × 60) = -19,800 seconds.
    int sign = r.take('+') ? 1 : r.take('-') ? -1 : 0;
    int oh = 0, om = 0;
    if (sign == 0 || !r.digits(2, oh) || !r.take(':') || !r.digits(2, om))
      return tl::unexpected(std::string("malformed offset"));
    if (oh > 23 || om > 59) return tl::unexpected(std::string("offset out of range"));
    offset = sign * (oh * 3'600 + om * 60);
  }
  if (!r.at_end()) return tl::unexpected(std::string("trailing characters"));
  return to_time(*fields, offset);
}

tl::expected<UtcTime, std::string> parse_datetime_text(std::string_view text) {
  Reader r(text);
  // Only a space may separate date and time, and no offset is read: the text is taken as UTC.
  auto fields = read_date_time(r, " ");
  if (!fields) return tl::unexpected(fields.error());
  if (!r.at_end()) return tl::unexpected(std::string("trailing characters"));
  return to_time(*fields, 0);
}

namespace {

// `whole`, then `part` (< 10^digits) as a fraction without trailing zeros.
std::string with_fraction(std::int64_t whole, std::int64_t part, int digits, std::string_view unit) {
  std::string out = std::to_string(whole);
  if (part != 0) {
    std::string frac = std::to_string(part);
    // Left-pads to `digits` places before trimming: part 5,000 of 9 digits becomes "000005000",
    // then "000005". part is non-zero here, so the trim always stops at a non-zero digit.
    frac.insert(0, static_cast<std::size_t>(digits) - frac.size(), '0');
    while (frac.back() == '0') frac.pop_back();
    out += '.' + frac;
  }
  out += unit;
  return out;
}

}  // namespace

std::string debug_duration(std::chrono::nanoseconds span) {
  // Negative spans print as "0ns".
  const std::int64_t ns = std::max<std::int64_t>(span.count(), 0);
  // The largest unit reached is used: 1,500,000,000 ns gives "1.5s", 2,000,000 ns gives "2ms", 999
  // ns gives "999ns".
  if (ns >= 1'000'000'000) return with_fraction(ns / 1'000'000'000, ns % 1'000'000'000, 9, "s");
  if (ns >= 1'000'000) return with_fraction(ns / 1'000'000, ns % 1'000'000, 6, "ms");
  if (ns >= 1'000) return with_fraction(ns / 1'000, ns % 1'000, 3, "µs");
  return std::to_string(ns) + "ns";
}

}  // namespace qarno::common::time
