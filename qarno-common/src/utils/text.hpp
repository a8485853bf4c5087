#pragma once
// Text helpers shared by the readers of outside text (configuration files,
// environment variables, application.toml, URLs): UTF-8 and ASCII digits.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace qarno::common::utils {

// True when `text` is well-formed UTF-8 (no overlong forms, no surrogates,
// nothing above U+10FFFF).
bool is_valid_utf8(std::string_view text);

// Decodes the code point at `text[pos]` and advances `pos` past it; nullopt
// (with `pos` unchanged) at a malformed sequence or at the end.
std::optional<char32_t> decode_utf8(std::string_view text, std::size_t& pos);

// Appends the UTF-8 form of `cp` (which must be a scalar value).
void append_utf8(std::string& out, char32_t cp);

// `text` with every malformed sequence replaced by U+FFFD; for showing
// untrusted bytes in a message.
std::string lossy_utf8(std::string_view text);

// At most the first `count` characters (code points) of `text`, read
// leniently (malformed bytes become U+FFFD): how bodies from outside are cut
// for messages without splitting a character.
std::string first_chars(std::string_view text, std::size_t count);

// `text` cut to at most `max_bytes` bytes on a UTF-8 boundary, with
// "…(<n> bytes)" added when it was cut: how long texts from outside appear in
// log lines and messages.
std::string truncate_for_log(std::string_view text, std::size_t max_bytes = 512);

// One of the 25 code points with the Unicode White_Space property.
bool is_white_space(char32_t cp);

// `text` without leading and trailing White_Space code points. Trimming
// stops at a malformed sequence, so invalid input is never cut mid-byte.
std::string_view trim_white_space(std::string_view text);

constexpr bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

// The value of an ASCII hex digit (either case), or -1 for any other
// character.
constexpr int hex_digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Lower-case hex digits of `bytes`, two per byte.
std::string to_hex(std::span<const unsigned char> bytes);

// `text` in double quotes with quotation marks, backslashes and control
// characters escaped (\n, \r, \t, \0, else \u{hex}): how debug forms of
// errors and records show texts.
std::string debug_quoted(std::string_view text);

}  // namespace qarno::common::utils
