/*
 * Writes compact JSON text, either by streaming values into one buffer through JsonWriter or by
 * serialising a whole nlohmann tree. The writer tracks whether a comma is due before the next
 * sibling. It checks each string for well-formed UTF-8 with its own decoder and keeps only the
 * first failure, which finish returns in place of the text. Tree values go through the same strict
 * serialisation that to_json_string uses.
 */
#include "qarno-core/src/http/json.hpp"

namespace qarno::core::http::json {
namespace {

// Indent -1 gives compact output and ensure_ascii false keeps UTF-8 raw; the strict handler throws
// on invalid UTF-8, and that exception becomes a JsonWriteError.
template <class J>
tl::expected<std::string, JsonWriteError> write(const J& value) {
  try {
    // nlohmann's escaping is the rule above; strict refuses bad UTF-8
    // instead of passing it on.
    return value.dump(-1, ' ', false, J::error_handler_t::strict);
  } catch (const typename J::exception& e) {
    return tl::unexpected(JsonWriteError{e.what()});
  }
}

constexpr char kHex[] = "0123456789abcdef";

// The length of the well-formed UTF-8 sequence at `s[i]`, or 0.
std::size_t utf8_length(std::string_view s, std::size_t i) {
  const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = b(i);
  const std::size_t left = s.size() - i;
  const auto cont = [&](std::size_t k) { return (b(k) & 0xC0) == 0x80; };
  // Lead bytes 0xC0 and 0xC1 could only start overlong forms, so they fall through to 0, as do
  // lone continuation bytes 0x80 to 0xBF and bytes 0xF5 and above.
  if (c >= 0xC2 && c <= 0xDF) return left >= 2 && cont(i + 1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (left < 3 || !cont(i + 1) || !cont(i + 2)) return 0;
    if (c == 0xE0 && b(i + 1) < 0xA0) return 0;  // overlong
    if (c == 0xED && b(i + 1) > 0x9F) return 0;  // surrogate
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (left < 4 || !cont(i + 1) || !cont(i + 2) || !cont(i + 3)) return 0;
    if (c == 0xF0 && b(i + 1) < 0x90) return 0;  // overlong
    if (c == 0xF4 && b(i + 1) > 0x8F) return 0;  // beyond U+10FFFF
    return 4;
  }
  return 0;
}

}  // namespace

// need_comma_ is true once a finished value sits at the current level. begin_object, begin_array
// and key clear it, so begin_object, key("a"), integer(1), key("b") gives {"a":1,"b":.
void JsonWriter::separate() {
  if (need_comma_) out_.push_back(',');
  need_comma_ = true;
}

JsonWriter& JsonWriter::begin_object() {
  separate();
  out_.push_back('{');
  need_comma_ = false;
  return *this;
}

// Closing never separates, so an empty object is {}, and the closed container then counts as a
// finished sibling.
JsonWriter& JsonWriter::end_object() {
  out_.push_back('}');
  need_comma_ = true;
  return *this;
}

JsonWriter& JsonWriter::begin_array() {
  separate();
  out_.push_back('[');
  need_comma_ = false;
  return *this;
}

JsonWriter& JsonWriter::end_array() {
  out_.push_back(']');
  need_comma_ = true;
  return *this;
}

JsonWriter& JsonWriter::key(std::string_view name) {
  separate();
  out_.push_back('"');
  out_.append(name);
  out_.append("\":");
  need_comma_ = false;
  return *this;
}

JsonWriter& JsonWriter::string(std::string_view text) {
  separate();
  out_.push_back('"');
  std::size_t run = 0;  // start of the bytes not yet copied
  for (std::size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x80) {
      const std::size_t n = utf8_length(text, i);
      // The invalid byte is skipped but stays in the copied run; finish then refuses the whole
      // text, so this buffer is never returned.
      if (n == 0) {
        if (!error_) {
          error_ = JsonWriteError{"invalid UTF-8 byte at index " + std::to_string(i) + ": 0x" + kHex[c >> 4] +
                                  kHex[c & 0xF]};
        }
        i += 1;
        continue;
      }
      i += n;
      continue;
    }
    // Bytes 0x20 and up, 0x7F included, stay in the run unescaped; only a quote, a backslash or a
    // control byte breaks it.
    if (c >= 0x20 && c != '"' && c != '\\') {
      ++i;
      continue;
    }
    out_.append(text.substr(run, i - run));
    switch (c) {
      case '"': out_.append("\\\""); break;
      case '\\': out_.append("\\\\"); break;
      case '\b': out_.append("\\b"); break;
      case '\t': out_.append("\\t"); break;
      case '\n': out_.append("\\n"); break;
      case '\f': out_.append("\\f"); break;
      case '\r': out_.append("\\r"); break;
      default:
        out_.append("\\u00");
        out_.push_back(kHex[c >> 4]);
        out_.push_back(kHex[c & 0xF]);
    }
    // The run restarts after the escaped byte, so the next flush copies only what follows it.
    run = ++i;
  }
  out_.append(text.substr(run));
  out_.push_back('"');
  return *this;
}

JsonWriter& JsonWriter::optional_string(const std::optional<std::string>& text) {
  return text ? string(*text) : null();
}

JsonWriter& JsonWriter::integer(std::int64_t v) {
  separate();
  out_.append(std::to_string(v));
  return *this;
}

JsonWriter& JsonWriter::unsigned_integer(std::uint64_t v) {
  separate();
  out_.append(std::to_string(v));
  return *this;
}

JsonWriter& JsonWriter::null() {
  separate();
  out_.append("null");
  return *this;
}

JsonWriter& JsonWriter::boolean(bool v) {
  separate();
  out_.append(v ? "true" : "false");
  return *this;
}

template <class J>
JsonWriter& JsonWriter::tree(const J& v) {
  separate();
  auto text = write(v);
  if (text) {
    out_.append(*text);
  } else {
    // A failed tree still writes null so that commas and brackets stay balanced.
    out_.append("null");
    if (!error_) error_ = text.error();
  }
  return *this;
}

JsonWriter& JsonWriter::value(const qarno::common::Json& v) { return tree(v); }

JsonWriter& JsonWriter::value(const qarno::common::OrderedJson& v) { return tree(v); }

// Rvalue-qualified so the buffer can be moved out; with an error, the partial text is dropped.
tl::expected<std::string, JsonWriteError> JsonWriter::finish() && {
  if (error_) return tl::unexpected(std::move(*error_));
  return std::move(out_);
}

tl::expected<std::string, JsonWriteError> to_json_string(const qarno::common::OrderedJson& value) {
  return write(value);
}

tl::expected<std::string, JsonWriteError> to_json_string(const qarno::common::Json& value) { return write(value); }

}  // namespace qarno::core::http::json
