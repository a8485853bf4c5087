/*
 * UTF-8 helpers built around one strict decoder. decode_utf8 accepts exactly the well-formed
 * sequences and leaves the position untouched on failure. The validator, the lossy converter, the
 * character-count cutter and the White_Space trimmer all step through text with it. append_utf8
 * encodes the other way, and debug_quoted, to_hex and truncate_for_log format raw bytes for
 * messages and logs.
 */
#include "qarno-common/src/utils/text.hpp"

namespace qarno::common::utils {

// Example: "é" is C3 A9. Lead C3 gives len 2 and cp 0x03, and A9 adds its low six bits 0x29, so
// the result is (0x03 << 6) | 0x29 = 0xE9.
std::optional<char32_t> decode_utf8(std::string_view text, std::size_t& pos) {
  if (pos >= text.size()) return std::nullopt;
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char b0 = byte(pos);
  if (b0 < 0x80) {
    ++pos;
    return b0;
  }
  std::size_t len = 0;
  char32_t cp = 0;
  // Lowest permitted second byte per lead byte rules out overlong forms and
  // surrogates (RFC 3629 table).
  unsigned char lo = 0x80, hi = 0xBF;
  // Leads C0 and C1 could only encode values below 0x80 (overlong), F5..FF would pass U+10FFFF,
  // and bare continuation bytes 80..BF are no leads; all of these fall into the final else.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2;
    cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3;
    cp = b0 & 0x0F;
    // E0 needs a second byte of at least A0 so the value reaches U+0800. ED stops at 9F so
    // U+D800..U+DFFF surrogates are refused.
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4;
    cp = b0 & 0x07;
    // F0 needs at least 90 so the value reaches U+10000, and F4 stops at 8F so it stays at or
    // below U+10FFFF.
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return std::nullopt;
  }
  // A sequence cut off by the end of text fails here, before any byte past the end is read.
  if (text.size() - pos < len) return std::nullopt;
  const unsigned char b1 = byte(pos + 1);
  if (b1 < lo || b1 > hi) return std::nullopt;
  cp = (cp << 6) | (b1 & 0x3F);
  for (std::size_t i = 2; i < len; ++i) {
    const unsigned char b = byte(pos + i);
    // Third and fourth bytes only need the 10xxxxxx form; the tighter limits apply to the second
    // byte alone.
    if ((b & 0xC0) != 0x80) return std::nullopt;
    cp = (cp << 6) | (b & 0x3F);
  }
  pos += len;
  return cp;
}

bool is_valid_utf8(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    // ASCII runs are the common case; skip them without decoding.
    if (static_cast<unsigned char>(text[pos]) < 0x80) {
      ++pos;
      continue;
    }
    // decode_utf8 moves pos only on success, so the first malformed sequence ends the scan.
    if (!decode_utf8(text, pos)) return false;
  }
  return true;
}

// The length is chosen by value: U+00E9 is below 0x800, so it becomes 0xC0|0x03 = C3, then
// 0x80|0x29 = A9.
void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

std::string lossy_utf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t start = pos;
    if (decode_utf8(text, pos)) {
      out.append(text.substr(start, pos - start));
    } else {
      // One replacement per rejected byte, then decoding restarts at the next byte. For E2 82 'A',
      // the sequence fails at 'A', E2 becomes U+FFFD, and 82 fails on its own as another U+FFFD.
      // 'A' is then copied.
      out.append("\xEF\xBF\xBD");
      ++pos;
    }
  }
  return out;
}

std::string first_chars(std::string_view text, std::size_t count) {
  // Counting on the lossy copy makes every decode in the loop succeed, so count includes
  // replacement characters. The result comes from that copy, not from the original bytes.
  const std::string lossy = lossy_utf8(text);
  std::size_t pos = 0;
  for (std::size_t n = 0; n < count && pos < lossy.size(); ++n) {
    if (!decode_utf8(lossy, pos)) break;
  }
  return lossy.substr(0, pos);
}

bool is_white_space(char32_t cp) {
  switch (cp) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20:
    case 0x85: case 0xA0: case 0x1680:
    case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      // U+2000..U+200A adds 11 code points to the 14 listed cases, making 25.
      return cp >= 0x2000 && cp <= 0x200A;
  }
}

std::string_view trim_white_space(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    std::size_t next = begin;
    // Decodes into a copy of the position so a malformed or non-space character stops the loop
    // without moving begin.
    auto cp = decode_utf8(text, next);
    if (!cp || !is_white_space(*cp)) break;
    begin = next;
  }
  std::size_t end = text.size();
  while (end > begin) {
    // Step back to the lead byte of the last sequence (at most 4 bytes).
    std::size_t start = end - 1;
    while (start > begin && end - start < 4 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    std::size_t next = start;
    auto cp = decode_utf8(text, next);
    // next != end rejects a sequence that does not finish exactly at end, such as stray
    // continuation bytes after a shorter character.
    if (!cp || next != end || !is_white_space(*cp)) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

std::string debug_quoted(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    // C1 controls (U+0080..U+009F, UTF-8 C2 80..C2 9F) are control
    // characters too.
    if (c == 0xC2 && i + 1 < text.size()) {
      const auto next = static_cast<unsigned char>(text[i + 1]);
      if (next >= 0x80 && next <= 0x9F) {
        out += "\\u{";
        out += kHex[next >> 4];
        out += kHex[next & 0xf];
        out += '}';
        ++i;
        continue;
      }
    }
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += "\\u{";
          if (c >= 0x10) out += kHex[c >> 4];
          out += kHex[c & 0xf];
          out += '}';
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return out;
}

std::string to_hex(std::span<const unsigned char> bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char b : bytes) {
    // High nibble first, so 0x0F gives "0f".
    out += kHex[b >> 4];
    out += kHex[b & 0xF];
  }
  return out;
}

std::string truncate_for_log(std::string_view text, std::size_t max_bytes) {
  if (text.size() <= max_bytes) return std::string(text);
  std::size_t cut = max_bytes;
  // Step back over continuation bytes so no code point is split.
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return std::string(text.substr(0, cut)) + "…(" + std::to_string(text.size()) + " bytes)";
}

}  // namespace qarno::common::utils
