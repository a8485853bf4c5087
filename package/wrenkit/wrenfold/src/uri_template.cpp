/*
 * Splits a URI template into literal and variable segments once, at construction, and matches URIs
 * against them, giving percent-decoded variable values. match_uri walks the segments in order and
 * keeps a byte position in the URI. A literal must appear exactly at that position. A variable
 * takes the bytes up to the first occurrence of the next literal segment, or the rest of the URI
 * when no literal follows. Each variable's raw bytes go through percent_decode, which fails when
 * the decoded bytes are not valid UTF-8 as judged by utf8_error.
 */
#include "package/wrenkit/wrenfold/src/uri_template.hpp"

#include "qarno-common/src/utils/text.hpp"

#include <fmt/format.h>

#include <optional>

namespace wrenfold::uri_template {
namespace {

using core::error::MCPError;
using qarno::common::utils::hex_digit_value;

// Describes the first UTF-8 fault of `bytes` ("invalid utf-8 sequence of 1
// bytes from index 3": that many bytes starting there can begin no
// character; "incomplete utf-8 byte sequence from index 3": the bytes end
// inside a character), or nothing when the bytes are valid.
std::optional<std::string> utf8_error(std::string_view bytes) {
  std::size_t i = 0;
  const std::size_t n = bytes.size();
  while (i < n) {
    auto b0 = static_cast<unsigned char>(bytes[i]);
    if (b0 < 0x80) {
      ++i;
      continue;
    }
    std::size_t width = 0;
    unsigned char lo = 0x80, hi = 0xBF;  // range of the second byte
    // Any other lead byte falls to the final else and is reported as a 1-byte fault: 0xC0, 0xC1,
    // 0xF5 to 0xFF, or a stray continuation byte 0x80 to 0xBF. The narrowed second-byte ranges
    // after E0, ED, F0 and F4 reject overlong forms, surrogates and code points above U+10FFFF.
    if (b0 >= 0xC2 && b0 <= 0xDF)
      width = 2;
    else if (b0 == 0xE0)
      width = 3, lo = 0xA0;
    else if (b0 >= 0xE1 && b0 <= 0xEC)
      width = 3;
    else if (b0 == 0xED)
      width = 3, hi = 0x9F;
    else if (b0 >= 0xEE && b0 <= 0xEF)
      width = 3;
    else if (b0 == 0xF0)
      width = 4, lo = 0x90;
    else if (b0 >= 0xF1 && b0 <= 0xF3)
      width = 4;
    else if (b0 == 0xF4)
      width = 4, hi = 0x8F;
    else
      return fmt::format("invalid utf-8 sequence of 1 bytes from index {}", i);
    // The reported length is k, the lead byte plus the good continuation bytes before the bad one.
    // For example, "\xE2\x82A" passes k=1 and fails at k=2, so it gives "invalid utf-8 sequence of
    // 2 bytes".
    for (std::size_t k = 1; k < width; ++k) {
      if (i + k >= n) return fmt::format("incomplete utf-8 byte sequence from index {}", i);
      auto b = static_cast<unsigned char>(bytes[i + k]);
      bool ok = k == 1 ? (b >= lo && b <= hi) : (b >= 0x80 && b <= 0xBF);
      if (!ok) return fmt::format("invalid utf-8 sequence of {} bytes from index {}", k, i);
    }
    i += width;
  }
  return std::nullopt;
}

}  // namespace

// pattern_ is declared before segments_, so it is initialised first, and parse_pattern reads the
// moved-in member rather than the moved-from parameter.
UriTemplate::UriTemplate(std::string pattern)
    : pattern_(std::move(pattern)), segments_(parse_pattern(pattern_)) {}

std::vector<Segment> UriTemplate::parse_pattern(std::string_view pattern) {
  // Braces are ASCII and never occur inside a multi-byte UTF-8 sequence, so a
  // byte walk splits the text exactly where a character walk would.
  std::vector<Segment> segments;
  std::string buffer;
  bool in_braces = false;
  for (char c : pattern) {
    if (c == '{') {
      if (!buffer.empty()) segments.push_back(Segment::literal(std::exchange(buffer, {})));
      in_braces = true;
    } else if (c == '}') {
      // For "{}", in_braces stays true, so the text that follows becomes a variable name. Tracing
      // "a}b{}c}": the stray "}" is skipped, "{" flushes literal "ab", the empty close is skipped,
      // and the last "}" yields variable "c".
      if (!in_braces || buffer.empty()) continue;
      segments.push_back(Segment::variable(std::exchange(buffer, {})));
      in_braces = false;
    } else {
      buffer.push_back(c);
    }
  }
  if (!buffer.empty())
    segments.push_back(in_braces ? Segment::variable(std::move(buffer))
                                 : Segment::literal(std::move(buffer)));
  return segments;
}

Result<std::string> percent_decode(std::string_view raw, std::string_view uri) {
  std::string out;
  out.reserve(raw.size());
  for (std::size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] == '%' && i + 2 < raw.size()) {
      int h = hex_digit_value(raw[i + 1]), l = hex_digit_value(raw[i + 2]);
      if (h >= 0 && l >= 0) {
        out.push_back(static_cast<char>(h * 16 + l));
        i += 2;
        continue;
      }
    }
    out.push_back(raw[i]);
  }
  if (auto err = utf8_error(out))
    return tl::unexpected(MCPError::invalid_request(
        fmt::format("URI '{}' has invalid encoding near '{}': {}", uri, raw, *err)));
  return out;
}

Result<Variables> UriTemplate::match_uri(std::string_view uri) const {
  Variables vars;
  std::size_t pos = 0;
  for (std::size_t s = 0; s < segments_.size(); ++s) {
    const Segment& seg = segments_[s];
    std::string_view rest = uri.substr(pos);
    if (seg.kind == Segment::Kind::Literal) {
      if (!rest.starts_with(seg.text))
        return tl::unexpected(
            MCPError::invalid_request(fmt::format("URI '{}' does not match template '{}'", uri, pattern_)));
      pos += seg.text.size();
      continue;
    }
    // The scan skips intervening variables, so with "{a}{b}/x" on "12/x" the first variable takes
    // "12" and the second finds "/x" at offset 0 and gets an empty value.
    const Segment* next_literal = nullptr;
    for (std::size_t t = s + 1; t < segments_.size(); ++t) {
      if (segments_[t].kind == Segment::Kind::Literal) {
        next_literal = &segments_[t];
        break;
      }
    }
    std::string_view raw = rest;
    if (next_literal) {
      auto at = rest.find(next_literal->text);
      if (at == std::string_view::npos)
        return tl::unexpected(
            MCPError::invalid_request(fmt::format("Could not find '{}' in URI", next_literal->text)));
      raw = rest.substr(0, at);
    }
    auto decoded = percent_decode(raw, uri);
    if (!decoded) return tl::unexpected(std::move(decoded.error()));
    vars.insert_or_assign(seg.text, std::move(*decoded));
    pos += raw.size();
  }
  if (pos != uri.size())
    return tl::unexpected(MCPError::invalid_request(
        fmt::format("URI '{}' has extra content after matching template '{}'", uri, pattern_)));
  return vars;
}

}  // namespace wrenfold::uri_template
