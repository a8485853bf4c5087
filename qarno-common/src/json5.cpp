// A reader of JSON5 (https://spec.json5.org) documents into ConfigValue
// trees: comments, trailing commas, identifier keys, single-quoted strings,
// line continuations, hexadecimal numbers, Infinity and NaN, explicit plus
// signs, leading and trailing decimal points. Identifier characters outside
// ASCII are accepted without a Unicode category check: any code point that is
// not white space may appear in a key.
#include "qarno-common/src/config_formats.hpp"
#include "qarno-common/src/utils/text.hpp"

#include <charconv>
#include <limits>

namespace qarno::common::config {
namespace {

// U+FEFF counts as space, so a leading byte-order mark is skipped; NEL is refused before the
// general white-space test.
bool is_json5_space(char32_t cp) {
  if (cp == 0xFEFF) return true;
  if (cp == 0x85) return false;  // NEL is not white space to JSON5
  return utils::is_white_space(cp);
}

bool is_line_terminator(char32_t cp) { return cp == '\n' || cp == '\r' || cp == 0x2028 || cp == 0x2029; }

using qarno::common::utils::is_ascii_digit;

bool is_identifier_start(char32_t cp) {
  if (cp < 0x80) return (cp >= 'a' && cp <= 'z') || (cp >= 'A' && cp <= 'Z') || cp == '$' || cp == '_';
  // Outside ASCII, any code point but JSON5 space and the surrogate range starts a key.
  return !is_json5_space(cp) && !(cp >= 0xD800 && cp <= 0xDFFF);
}

// Digits may only follow the first character, so a bare key such as 1a is refused.
bool is_identifier_part(char32_t cp) { return is_identifier_start(cp) || (cp >= '0' && cp <= '9'); }

class Parser {
 public:
  explicit Parser(std::string_view text) : s_(text) {}

  // The whole text is checked as UTF-8 first, which lets peek_cp dereference decode_utf8
  // unchecked. One value with optional space and comments around it must cover the text: "1 2"
  // fails after the 1.
  tl::expected<ConfigValue, std::string> run() {
    if (!utils::is_valid_utf8(s_)) return tl::unexpected(std::string("not valid UTF-8"));
    ConfigValue v;
    if (!skip_space() || !value(v, 0) || !skip_space()) return tl::unexpected(error_);
    if (pos_ != s_.size()) {
      fail("unexpected character after the value");
      return tl::unexpected(error_);
    }
    return v;
  }

 private:
  bool fail(std::string_view what) {
    // Only the first message is kept; false is returned either way so callers can write return
    // fail(...).
    if (!error_.empty()) return false;
    std::size_t line = 1, column = 1;
    for (std::size_t i = 0; i < pos_ && i < s_.size(); ++i) {
      if (s_[i] == '\n') {
        ++line;
        column = 1;
      } else if ((static_cast<unsigned char>(s_[i]) & 0xC0) != 0x80) {
        ++column;
      }
    }
    error_ = std::string(what) + " at line " + std::to_string(line) + ", column " + std::to_string(column);
    return false;
  }

  bool at_end() const { return pos_ >= s_.size(); }
  char peek() const { return s_[pos_]; }

  // Code point at the cursor without moving (the text is valid UTF-8).
  char32_t peek_cp(std::size_t* len = nullptr) const {
    std::size_t p = pos_;
    const char32_t cp = *utils::decode_utf8(s_, p);
    if (len) *len = p - pos_;
    return cp;
  }

  bool skip_space() {
    while (!at_end()) {
      const char c = peek();
      if (c == '/' && pos_ + 1 < s_.size() && s_[pos_ + 1] == '/') {
        pos_ += 2;
        while (!at_end()) {
          std::size_t len;
          if (is_line_terminator(peek_cp(&len))) break;
          pos_ += len;
        }
        continue;
      }
      if (c == '/' && pos_ + 1 < s_.size() && s_[pos_ + 1] == '*') {
        const auto end = s_.find("*/", pos_ + 2);
        if (end == std::string_view::npos) return fail("unterminated comment");
        pos_ = end + 2;
        continue;
      }
      std::size_t len;
      if (!is_json5_space(peek_cp(&len))) break;
      pos_ += len;
    }
    return true;
  }

  // A plain prefix match with no word-boundary test; a miss records no error.
  bool consume_word(std::string_view word) {
    if (s_.substr(pos_, word.size()) != word) return false;
    pos_ += word.size();
    return true;
  }

  bool value(ConfigValue& out, int depth) {
    // depth counts enclosing arrays and objects (0 for the top value), and count_ counts every
    // value so far in the document, containers included; together they bound the work one document
    // can cause.
    if (depth > kMaxConfigDepth) return fail("nesting too deep");
    if (++count_ > kMaxConfigValues) return fail("too many values");
    if (at_end()) return fail("unexpected end of input");
    const char c = peek();
    switch (c) {
      case '{': return object(out, depth);
      case '[': return array(out, depth);
      case '"':
      case '\'': {
        std::string text;
        if (!string(text)) return false;
        out = ConfigValue::string(std::move(text));
        return true;
      }
      default: break;
    }
    if (consume_word("true")) {
      out = ConfigValue::boolean(true, "true");
      return true;
    }
    if (consume_word("false")) {
      out = ConfigValue::boolean(false, "false");
      return true;
    }
    if (consume_word("null")) {
      out = ConfigValue{};
      return true;
    }
    // Sign, leading point (".5"), Infinity and NaN all go to number(); anything else is refused
    // here.
    if (c == '+' || c == '-' || c == '.' || c == 'I' || c == 'N' || is_ascii_digit(c)) return number(out);
    return fail("unexpected character");
  }

  bool number(ConfigValue& out) {
    const std::size_t start = pos_;
    // The sign is noted before it is consumed, and raw() spans from it, so the stored text keeps
    // it as written, e.g. "+1" or "-Infinity".
    const bool negative = peek() == '-';
    if (peek() == '+' || peek() == '-') ++pos_;
    const auto raw = [&] { return std::string(s_.substr(start, pos_ - start)); };
    if (consume_word("Infinity")) {
      const double inf = std::numeric_limits<double>::infinity();
      out = ConfigValue::floating(negative ? -inf : inf, raw());
      return true;
    }
    if (consume_word("NaN")) {
      // "-NaN" yields the same quiet NaN; only its raw text keeps the sign.
      out = ConfigValue::floating(std::numeric_limits<double>::quiet_NaN(), raw());
      return true;
    }
    if (s_.substr(pos_, 2) == "0x" || s_.substr(pos_, 2) == "0X") {
      pos_ += 2;
      const std::size_t digits = pos_;
      while (!at_end() && utils::hex_digit_value(peek()) >= 0) ++pos_;
      if (pos_ == digits) return fail("expected hexadecimal digits");
      std::uint64_t magnitude = 0;
      bool overflow = false;
      double approx = 0;
      for (std::size_t i = digits; i < pos_; ++i) {
        const auto d = static_cast<std::uint64_t>(utils::hex_digit_value(s_[i]));
        // Checked before the shift, since above max>>4 the next digit would push bits out; approx
        // goes on as a double once the exact value no longer fits.
        if (magnitude > (std::numeric_limits<std::uint64_t>::max() >> 4)) overflow = true;
        magnitude = (magnitude << 4) | d;
        approx = approx * 16 + static_cast<double>(d);
      }
      // A negative hex number may reach 2^63, the magnitude of INT64_MIN: -0x8000000000000000
      // becomes that integer through unsigned negation, while 0x8000000000000000 exceeds the limit
      // and becomes the double from approx.
      const auto limit = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + (negative ? 1 : 0);
      if (!overflow && magnitude <= limit) {
        const std::int64_t v = negative ? static_cast<std::int64_t>(0 - magnitude) : static_cast<std::int64_t>(magnitude);
        out = ConfigValue::integer(v, raw());
      } else {
        out = ConfigValue::floating(negative ? -approx : approx, raw());
      }
      return true;
    }
    std::size_t int_digits = 0, frac_digits = 0;
    if (!at_end() && peek() == '0') {
      ++pos_;
      int_digits = 1;
      // Leading zeros are refused, so "007" fails, while "0", "0.5" and "0e3" pass.
      if (!at_end() && is_ascii_digit(peek())) return fail("leading zero in a number");
    } else {
      while (!at_end() && is_ascii_digit(peek())) ++pos_, ++int_digits;
    }
    bool is_float = false;
    if (!at_end() && peek() == '.') {
      is_float = true;
      ++pos_;
      while (!at_end() && is_ascii_digit(peek())) ++pos_, ++frac_digits;
    }
    // "5." and ".5" pass, but a sign or point without any digit, such as "+" or "-.", does not.
    if (int_digits == 0 && frac_digits == 0) return fail("invalid number");
    // An exponent makes the number floating and needs a digit: "1e" and "1e+" fail.
    if (!at_end() && (peek() == 'e' || peek() == 'E')) {
      is_float = true;
      ++pos_;
      if (!at_end() && (peek() == '+' || peek() == '-')) ++pos_;
      std::size_t exp_digits = 0;
      while (!at_end() && is_ascii_digit(peek())) ++pos_, ++exp_digits;
      if (exp_digits == 0) return fail("invalid exponent");
    }
    std::string text = raw();
    if (!is_float) {
      std::string_view digits = text;
      // from_chars refuses a leading '+', so it is stripped from the digits but kept in the raw
      // text.
      if (digits.front() == '+') digits.remove_prefix(1);
      std::int64_t v = 0;
      auto r = std::from_chars(digits.data(), digits.data() + digits.size(), v);
      // A decimal integer outside int64_t, such as 9223372036854775808, fails from_chars as out of
      // range and takes the floating path below.
      if (r.ec == std::errc{}) {
        out = ConfigValue::integer(v, std::move(text));
        return true;
      }
    }
    const double v = parse_float_text(text);
    out = ConfigValue::floating(v, std::move(text));
    return true;
  }

  // Reads exactly count hex digits, most significant first: "\x41" gives 0x41; too few fail.
  bool hex_digits(std::size_t count, char32_t& cp) {
    cp = 0;
    for (std::size_t i = 0; i < count; ++i) {
      if (at_end() || utils::hex_digit_value(peek()) < 0) return fail("invalid escape sequence");
      cp = (cp << 4) | static_cast<char32_t>(utils::hex_digit_value(peek()));
      ++pos_;
    }
    return true;
  }

  // After "\u": four hex digits, and a second "\uXXXX" for a surrogate pair.
  bool unicode_escape(char32_t& cp) {
    if (!hex_digits(4, cp)) return false;
    if (cp >= 0xDC00 && cp <= 0xDFFF) return fail("lone surrogate in escape");
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      if (s_.substr(pos_, 2) != "\\u") return fail("lone surrogate in escape");
      pos_ += 2;
      char32_t low;
      if (!hex_digits(4, low)) return false;
      if (low < 0xDC00 || low > 0xDFFF) return fail("lone surrogate in escape");
      cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
    }
    return true;
  }

  // Either quote opens a string and only the same one closes it, so 'say "hi"' needs no escapes.
  bool string(std::string& out) {
    const char quote = peek();
    ++pos_;
    for (;;) {
      if (at_end()) return fail("unterminated string");
      const char c = peek();
      if (c == quote) {
        ++pos_;
        return true;
      }
      if (c == '\n' || c == '\r') return fail("line break in string");
      if (c != '\\') {
        std::size_t len;
        peek_cp(&len);
        out.append(s_.substr(pos_, len));
        pos_ += len;
        continue;
      }
      ++pos_;
      if (at_end()) return fail("unterminated string");
      const char e = peek();
      switch (e) {
        case 'b': out.push_back('\b'); ++pos_; continue;
        case 'f': out.push_back('\f'); ++pos_; continue;
        case 'n': out.push_back('\n'); ++pos_; continue;
        case 'r': out.push_back('\r'); ++pos_; continue;
        case 't': out.push_back('\t'); ++pos_; continue;
        case 'v': out.push_back('\v'); ++pos_; continue;
        case '0':
          ++pos_;
          // \0 is NUL only when no digit follows, so "\01" is refused like the other digit
          // escapes.
          if (!at_end() && is_ascii_digit(peek())) return fail("invalid escape sequence");
          out.push_back('\0');
          continue;
        case 'x': {
          ++pos_;
          char32_t cp;
          if (!hex_digits(2, cp)) return false;
          utils::append_utf8(out, cp);
          continue;
        }
        case 'u': {
          ++pos_;
          char32_t cp;
          if (!unicode_escape(cp)) return false;
          utils::append_utf8(out, cp);
          continue;
        }
        // A backslash before LF, CR, CRLF or U+2028/U+2029 is a line continuation and adds
        // nothing.
        case '\n': ++pos_; continue;  // line continuation
        case '\r':
          ++pos_;
          if (!at_end() && peek() == '\n') ++pos_;
          continue;
        default: break;
      }
      // Digits 1–9 after a backslash are refused; any other escaped character stands for itself:
      // \q gives q.
      if (is_ascii_digit(e)) return fail("invalid escape sequence");
      std::size_t len;
      const char32_t cp = peek_cp(&len);
      if (cp != 0x2028 && cp != 0x2029) out.append(s_.substr(pos_, len));  // else a continuation
      pos_ += len;
    }
  }

  bool identifier(std::string& out) {
    bool first = true;
    while (!at_end()) {
      char32_t cp;
      std::size_t len = 0;
      if (peek() == '\\') {
        if (s_.substr(pos_, 2) != "\\u") return fail("invalid escape in key");
        pos_ += 2;
        if (!unicode_escape(cp)) return false;
      } else {
        cp = peek_cp(&len);
      }
      if (!(first ? is_identifier_start(cp) : is_identifier_part(cp))) {
        // len is 0 only for an escape, already consumed: an escaped character that does not fit
        // fails, whereas a plain one ends the key and stays unread for the ':' check.
        if (len == 0) return fail("invalid character in key");
        break;
      }
      pos_ += len;
      utils::append_utf8(out, cp);
      first = false;
    }
    // Nothing matched, e.g. ':' or ',' where a key should start.
    if (first) return fail("expected a key");
    return true;
  }

  bool object(ConfigValue& out, int depth) {
    ++pos_;
    out = ConfigValue::table();
    for (;;) {
      if (!skip_space()) return false;
      if (at_end()) return fail("unterminated object");
      if (peek() == '}') {
        ++pos_;
        return true;
      }
      std::string key;
      if (peek() == '"' || peek() == '\'') {
        if (!string(key)) return false;
      } else if (!identifier(key)) {
        return false;
      }
      if (!skip_space()) return false;
      if (at_end() || peek() != ':') return fail("expected ':'");
      ++pos_;
      if (!skip_space()) return false;
      ConfigValue v;
      if (!value(v, depth + 1)) return false;
      // A repeated key replaces the earlier value; the last one in the text wins.
      out.as_table().insert_or_assign(std::move(key), std::move(v));
      if (!skip_space()) return false;
      if (at_end()) return fail("unterminated object");
      // After a comma the loop may meet '}' at once, which allows a trailing comma; ",," still
      // fails at the key.
      if (peek() == ',') {
        ++pos_;
        continue;
      }
      if (peek() != '}') return fail("expected ',' or '}'");
    }
  }

  bool array(ConfigValue& out, int depth) {
    ++pos_;
    out = ConfigValue::array();
    for (;;) {
      if (!skip_space()) return false;
      if (at_end()) return fail("unterminated array");
      if (peek() == ']') {
        ++pos_;
        return true;
      }
      ConfigValue v;
      if (!value(v, depth + 1)) return false;
      // "[1,]" is accepted as in objects; "[,]" fails in value() as an unexpected character.
      out.as_array().push_back(std::move(v));
      if (!skip_space()) return false;
      if (at_end()) return fail("unterminated array");
      if (peek() == ',') {
        ++pos_;
        continue;
      }
      if (peek() != ']') return fail("expected ',' or ']'");
    }
  }

  // The text is only viewed, so it must outlive the Parser; parse_json5 makes one per call and
  // runs it once.
  std::string_view s_;
  std::size_t pos_ = 0;
  // count_ and error_ are shared by the whole recursion, so the value limit is per document and
  // the first error is the one reported.
  std::size_t count_ = 0;
  std::string error_;
};

}  // namespace

tl::expected<ConfigValue, std::string> parse_json5(std::string_view text) { return Parser(text).run(); }

}  // namespace qarno::common::config
