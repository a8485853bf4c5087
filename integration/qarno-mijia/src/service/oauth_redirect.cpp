/*
 * Checks an OAuth redirect address just far enough to reject text a WHATWG URL parser would
 * refuse, then takes the code and state out of its query. parse_oauth_redirect_url trims and
 * cleans the text, reads the scheme and cuts off the fragment and query. For special schemes and
 * for "//" authorities it hands the host and port to check_host_port, which validates bracketed
 * IPv6, port digits, forbidden characters and numeric IPv4 hosts. The query then goes through
 * parse_form_urlencoded, whose names and values form_component decodes: plus signs become blanks,
 * percent escapes are decoded, then the UTF-8 is repaired lossily. No state is shared between
 * calls.
 */
#include "integration/qarno-mijia/src/service/oauth_redirect.hpp"

#include "qarno-common/src/utils/text.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>

namespace qarno::mijia::service {
namespace {

using qarno::common::utils::hex_digit_value;

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return hex_digit_value(c) >= 0; }
char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string percent_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    // Only well-formed escapes are decoded: a '%' needs two hex digits after it, so "%4" or "%zz"
    // are copied byte for byte, while "%41" becomes 'A' and the loop skips the two digits it used.
    if (s[i] == '%' && i + 2 < s.size() && is_hex(s[i + 1]) && is_hex(s[i + 2])) {
      out += static_cast<char>(hex_digit_value(s[i + 1]) * 16 + hex_digit_value(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// Every maximal invalid subsequence replaced by U+FFFD.
std::string utf8_lossy(std::string s) {
  std::string out;
  std::string_view rest = s;
  // Each round copies the valid prefix, adds one U+FFFD and skips the invalid run; when the check
  // gives no error length, everything after the valid prefix is skipped as one run.
  while (!rest.empty()) {
    auto bad = mijia::types::error::Utf8Error::check(
        std::span<const unsigned char>(reinterpret_cast<const unsigned char*>(rest.data()), rest.size()));
    if (!bad) {
      out.append(rest);
      break;
    }
    out.append(rest.substr(0, bad->valid_up_to()));
    out.append("\xEF\xBF\xBD");
    const std::size_t skip = bad->error_len().value_or(rest.size() - bad->valid_up_to());
    rest.remove_prefix(bad->valid_up_to() + skip);
  }
  return out;
}

std::string form_component(std::string_view s) {
  std::string plus(s);
  // Plus signs become blanks before percent decoding, so an escaped plus survives: "a+b%2Bc"
  // decodes to "a b+c".
  std::replace(plus.begin(), plus.end(), '+', ' ');
  return utf8_lossy(percent_decode(plus));
}

// WHATWG IPv4 number: decimal, 0x-hex or 0-octal.
std::optional<std::uint64_t> ipv4_number(std::string_view part) {
  if (part.empty()) return std::nullopt;
  int base = 10;
  // The prefix decides the base: "0x1F" reads 31 in hex, "017" reads 15 in octal, and a lone "0"
  // stays decimal.
  if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
    base = 16;
    part.remove_prefix(2);
  } else if (part.size() >= 2 && part[0] == '0') {
    base = 8;
    part.remove_prefix(1);
  }
  // Nothing left after the prefix, as in "0x", counts as zero.
  if (part.empty()) return 0;
  std::uint64_t v = 0;
  for (char c : part) {
    int d = -1;
    if (base == 16 && is_hex(c)) d = hex_digit_value(c);
    else if (base == 10 && is_digit(c)) d = c - '0';
    else if (base == 8 && c >= '0' && c <= '7') d = c - '0';
    // Any digit outside the base rejects the part, so "08" and "1a" fail.
    if (d < 0) return std::nullopt;
    v = v * static_cast<std::uint64_t>(base) + static_cast<std::uint64_t>(d);
    // The bound 0xFFFFFFFF*256 exceeds every limit valid_ipv4 accepts, so returning early keeps
    // the product from overflowing without changing the verdict.
    if (v > 0xFFFFFFFFull * 256) return v;  // out of range anyway; stop growing
  }
  return v;
}

// Whether the host ends in a number, which makes it an IPv4 address for the
// WHATWG parser.
bool ends_in_number(std::string_view host) {
  // A single trailing dot is ignored. The host ends in a number when its last label is all decimal
  // digits, or is "0x" followed only by hex digits, so "foo.0x" counts too.
  if (!host.empty() && host.back() == '.') host.remove_suffix(1);
  const auto dot = host.rfind('.');
  std::string_view last = dot == std::string_view::npos ? host : host.substr(dot + 1);
  if (last.empty()) return false;
  if (std::all_of(last.begin(), last.end(), is_digit)) return true;
  return last.size() >= 2 && last[0] == '0' && (last[1] == 'x' || last[1] == 'X') &&
         std::all_of(last.begin() + 2, last.end(), is_hex);
}

bool valid_ipv4(std::string_view host) {
  if (!host.empty() && host.back() == '.') host.remove_suffix(1);
  std::vector<std::uint64_t> numbers;
  std::size_t start = 0;
  while (true) {
    const auto dot = host.find('.', start);
    auto n = ipv4_number(host.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    // An empty part, as between two dots in "1..2", is not a number and rejects the whole host.
    if (!n) return false;
    numbers.push_back(*n);
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (numbers.size() > 4) return false;
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i)
    if (numbers[i] > 255) return false;
  // The last number fills the bytes the other parts left: with three parts, as in "192.168.1", the
  // loop runs twice and the limit is 65536; with one part it is 2^32.
  std::uint64_t limit = 1;
  for (std::size_t i = 0; i < 5 - numbers.size(); ++i) limit *= 256;
  return numbers.back() < limit;
}

bool forbidden_host_code_point(char c) {
  switch (c) {
    case '\0': case '\t': case '\n': case '\r': case ' ': case '#': case '/': case ':': case '<': case '>':
    case '?': case '@': case '[': case '\\': case ']': case '^': case '|':
      return true;
    default:
      return false;
  }
}

bool forbidden_domain_code_point(char c) {
  const auto u = static_cast<unsigned char>(c);
  return forbidden_host_code_point(c) || u <= 0x1F || c == '%' || u == 0x7F;
}

// The fault of a host-and-port text, or none.
std::optional<std::string> check_host_port(std::string_view hostport, bool special) {
  // Gives a short fault text for the first problem found, or nothing. The port is split off at the
  // first colon, or after the closing bracket for IPv6.
  std::string_view host = hostport;
  std::string_view port;
  bool has_port = false;
  if (!host.empty() && host.front() == '[') {
    const auto close = host.find(']');
    if (close == std::string_view::npos) return "invalid IPv6 address";
    const std::string literal(host.substr(1, close - 1));
    std::array<unsigned char, 16> buf{};
    // The text between the brackets must parse as an IPv6 address, and anything after ']' must be
    // a colon and a port, so "[::1]x" fails.
    if (inet_pton(AF_INET6, literal.c_str(), buf.data()) != 1) return "invalid IPv6 address";
    std::string_view after = host.substr(close + 1);
    host = host.substr(0, close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return "invalid IPv6 address";
      port = after.substr(1);
      has_port = true;
    }
  } else if (const auto colon = host.find(':'); colon != std::string_view::npos) {
    port = host.substr(colon + 1);
    host = host.substr(0, colon);
    has_port = true;
    // An empty host before a port is a fault only for special schemes.
    if (host.empty() && special) return "empty host";
  }
  if (has_port) {
    // An empty port, as in "host:", passes and counts as zero. Each digit is checked against 65535
    // as it is added, so long digit runs cannot overflow.
    if (!std::all_of(port.begin(), port.end(), is_digit)) return "invalid port number";
    std::uint64_t p = 0;
    for (char c : port) {
      p = p * 10 + static_cast<std::uint64_t>(c - '0');
      if (p > 65535) return "invalid port number";
    }
  }
  // A bracketed host was already validated by inet_pton.
  if (host.starts_with('[')) return std::nullopt;
  // Non-special hosts are checked only for the forbidden host characters, with no decoding.
  if (!special) {
    for (char c : host)
      if (forbidden_host_code_point(c)) return "invalid domain character";
    return std::nullopt;
  }
  if (host.empty()) return "empty host";
  // Special hosts are percent-decoded and lower-cased before checking, so "%2F" is rejected as a
  // slash and "%25" as a '%'.
  std::string domain = percent_decode(host);
  for (auto& c : domain) c = ascii_lower(c);
  for (char c : domain)
    if (forbidden_domain_code_point(c)) return "invalid domain character";
  if (domain.empty()) return "empty host";
  if (ends_in_number(domain) && !valid_ipv4(domain)) return "invalid IPv4 address";
  return std::nullopt;
}

}  // namespace

std::vector<std::pair<std::string, std::string>> parse_form_urlencoded(std::string_view text) {
  std::vector<std::pair<std::string, std::string>> out;
  std::size_t start = 0;
  while (start <= text.size()) {
    const auto amp = text.find('&', start);
    const std::string_view seq = text.substr(start, amp == std::string_view::npos ? std::string_view::npos : amp - start);
    // Empty sequences, as in "a=1&&b=2" or after a trailing '&', are skipped. A pair without '='
    // gets an empty value, so "flag" yields ("flag", "").
    if (!seq.empty()) {
      const auto eq = seq.find('=');
      const std::string_view name = seq.substr(0, eq);
      const std::string_view value = eq == std::string_view::npos ? std::string_view() : seq.substr(eq + 1);
      out.emplace_back(form_component(name), form_component(value));
    }
    if (amp == std::string_view::npos) break;
    start = amp + 1;
  }
  return out;
}

tl::expected<OAuthRedirect, MIoTError> parse_oauth_redirect_url(std::string_view input) {
  // Every parse fault carries the same fixed prefix followed by the fault text.
  auto fail = [](std::string_view fault) {
    return tl::unexpected(MIoTError::api_error("URL 解析失败: " + std::string(fault)));
  };

  // Leading and trailing C0 controls and blanks go; tabs and newlines
  // anywhere go.
  while (!input.empty() && static_cast<unsigned char>(input.front()) <= 0x20) input.remove_prefix(1);
  while (!input.empty() && static_cast<unsigned char>(input.back()) <= 0x20) input.remove_suffix(1);
  // Tabs and line breaks are dropped from the middle as well, so "co\nde=1" reads as "code=1".
  std::string text;
  text.reserve(input.size());
  for (char c : input)
    if (c != '\t' && c != '\n' && c != '\r') text += c;

  // Scheme.
  const auto colon = text.find(':');
  // The scheme must start with a letter and runs up to the first colon; text with no colon, or
  // with a colon first, counts as relative and is rejected.
  if (colon == std::string::npos || colon == 0 || !is_alpha(text[0])) return fail("relative URL without a base");
  for (std::size_t i = 1; i < colon; ++i) {
    const char c = text[i];
    if (!is_alpha(c) && !is_digit(c) && c != '+' && c != '-' && c != '.') return fail("relative URL without a base");
  }
  std::string scheme = text.substr(0, colon);
  for (auto& c : scheme) c = ascii_lower(c);
  std::string_view rest = std::string_view(text).substr(colon + 1);

  // The fragment is ignored; the query is what comes after the first "?".
  if (const auto hash = rest.find('#'); hash != std::string_view::npos) rest = rest.substr(0, hash);
  std::string_view query;
  bool has_query = false;
  // The fragment was cut first, so a '?' inside the fragment does not start a query.
  if (const auto q = rest.find('?'); q != std::string_view::npos) {
    query = rest.substr(q + 1);
    rest = rest.substr(0, q);
    has_query = true;
  }

  // Only these five schemes require a host and treat a backslash as a slash.
  const bool special = scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" || scheme == "ftp";
  auto is_slash = [special](char c) { return c == '/' || (special && c == '\\'); };
  // Special schemes skip any run of slashes or backslashes, so "https:\\host" and "https:host"
  // both reach the host.
  if (special) {
    while (!rest.empty() && is_slash(rest.front())) rest.remove_prefix(1);
  } else if (scheme != "file" && rest.starts_with("//")) {
    rest.remove_prefix(2);
  } else {
    rest = {};  // path-only URL: no authority to check
  }
  // A special scheme is checked even with an empty authority, which then fails as an empty host.
  if (!rest.empty() || special) {
    const auto end = std::find_if(rest.begin(), rest.end(), is_slash);
    std::string_view authority = rest.substr(0, static_cast<std::size_t>(end - rest.begin()));
    // Credentials are dropped up to the last '@', so "user@x@host" leaves "host".
    if (const auto at = authority.rfind('@'); at != std::string_view::npos) authority = authority.substr(at + 1);
    if (auto fault = check_host_port(authority, special)) return fail(*fault);
  }

  std::optional<std::string> code;
  std::optional<std::string> state;
  if (has_query) {
    // Later pairs overwrite earlier ones, which is how the last code and the last state win.
    for (auto& [name, value] : parse_form_urlencoded(query)) {
      if (name == "code") code = std::move(value);
      else if (name == "state") state = std::move(value);
    }
  }
  // A missing code is reported before a missing state.
  if (!code) return tl::unexpected(MIoTError::api_error("URL 中未找到 code 参数"));
  if (!state) return tl::unexpected(MIoTError::api_error("URL 中未找到 state 参数"));
  return OAuthRedirect{.code = std::move(*code), .state = std::move(*state)};
}

}  // namespace qarno::mijia::service
