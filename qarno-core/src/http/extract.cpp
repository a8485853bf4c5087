/*
 * Reads path parameters, query strings and JSON bodies out of a request, turning each input it
 * cannot read into a Rejection that carries a status and plain text. json_object_body calls
 * json_body, which checks the content type before parse_json_body reads the bytes. path_i64 runs
 * percent_decode and then parse_i64_decimal. query_values percent-decodes every pair with plus as
 * blank. The functions keep no state between calls.
 */
#include "qarno-core/src/http/extract.hpp"

#include "qarno-common/src/utils/text.hpp"

#include <charconv>
#include <cstdint>

namespace qarno::core::http {
namespace {

using qarno::common::Json;
namespace json_read = qarno::common::json_read;
using qarno::common::utils::hex_digit_value;

bool is_json_content_type(std::string_view value) {
  auto semi = value.find(';');
  // Parameters after ';' are dropped and the type is lowercased, so "Application/Problem+JSON;
  // charset=utf-8" becomes "application/problem+json" and is accepted.
  std::string_view mime = qarno::common::utils::trim_white_space(value.substr(0, semi));
  std::string lower(mime);
  for (auto& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  // The later size test needs at least one byte between "application/" (12 bytes) and "+json" (5
  // bytes), so the bare 17-byte "application/+json" is refused.
  if (lower == "application/json") return true;
  // application/<anything>+json
  return lower.starts_with("application/") && lower.size() > 17 && lower.ends_with("+json");
}

}  // namespace

Rejection body_shape_rejection(std::string_view what) {
  return {422, "Failed to deserialize the JSON body into the target type: " + std::string(what)};
}

Rejection body_shape_rejection(const json_read::DecodeError& error) {
  const std::string path = error.path();
  return body_shape_rejection(path.empty() ? error.kind_detail() : error.kind_detail() + " at `" + path + "`");
}

Extracted<Json> parse_json_body(std::string_view body, RepeatedKey repeated) {
  auto parsed = json_read::parse(body);
  if (!parsed) {
    // Only the repeated-key fault becomes a 422, and only when the caller asks for WrongShape;
    // every other parse fault stays a 400 with the reader's message.
    if (parsed.error().fault == json_read::ParseFault::RepeatedKey && repeated == RepeatedKey::WrongShape)
      return tl::unexpected(body_shape_rejection(parsed.error().message));
    return tl::unexpected(Rejection{400, "Failed to parse the request body as JSON: " + parsed.error().message});
  }
  return std::move(*parsed);
}

Extracted<Json> json_body(const Request& request, RepeatedKey repeated) {
  const std::string* type = request.header("content-type");
  // A missing header is refused like a wrong one, and in both cases the body is never parsed.
  if (!type || !is_json_content_type(*type)) {
    return tl::unexpected(Rejection{415, "Expected request with `Content-Type: application/json`"});
  }
  return parse_json_body(request.body, repeated);
}

std::optional<std::string> percent_decode(std::string_view text, bool plus_as_space) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '%') {
      // An escape needs two bytes after '%': for a trailing "%4", i + 2 equals the size and
      // decoding fails.
      if (i + 2 >= text.size()) return std::nullopt;
      int hi = hex_digit_value(text[i + 1]);
      int lo = hex_digit_value(text[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      // A decoded byte is pushed raw, so "%2B" gives '+' even with plus_as_space, and multi-byte
      // escapes are checked as UTF-8 only once the whole string is built.
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else if (c == '+' && plus_as_space) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  if (!qarno::common::utils::is_valid_utf8(out)) return std::nullopt;
  return out;
}

std::optional<std::int64_t> parse_i64_decimal(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::string_view digits = text;
  bool negative = false;
  // The sign is stripped because std::from_chars refuses a leading '+'. The digit scan then
  // refuses inputs such as "--1" or " 1".
  if (digits.front() == '+' || digits.front() == '-') {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return std::nullopt;
  for (char c : digits)
    if (c < '0' || c > '9') return std::nullopt;
  // Parse with the sign attached so the most negative value fits.
  std::string signed_text = negative ? "-" + std::string(digits) : std::string(digits);
  std::int64_t value = 0;
  auto [end, ec] = std::from_chars(signed_text.data(), signed_text.data() + signed_text.size(), value);
  // An overflow fails here: "9223372036854775808" gives result_out_of_range, while
  // "-9223372036854775808" parses.
  if (ec != std::errc() || end != signed_text.data() + signed_text.size()) return std::nullopt;
  return value;
}

Extracted<std::int64_t> path_i64(const PathParams& params, std::string_view name) {
  const std::string* raw = params.get(name);
  if (!raw) return tl::unexpected(Rejection{500, "No path parameter `" + std::string(name) + "`"});
  // Decoding comes before parsing, so "%2D5" reads as -5.
  auto decoded = percent_decode(*raw);
  if (!decoded) return tl::unexpected(Rejection{400, "Invalid URL: cannot percent-decode the path parameter"});
  auto value = parse_i64_decimal(*decoded);
  if (!value) {
    return tl::unexpected(Rejection{
        400, "Invalid URL: Cannot parse `" + std::string(name) + "` with value `" + *decoded +
                 "` to a `i64`"});
  }
  return *value;
}

Extracted<std::vector<std::optional<std::string>>> query_values(std::string_view query,
                                                                std::initializer_list<std::string_view> keys) {
  std::vector<std::optional<std::string>> values(keys.size());
  while (!query.empty()) {
    auto amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    // Empty pairs are skipped, so "a=1&&b=2" holds two pairs; a pair without '=' gives its key an
    // empty value.
    query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
    if (pair.empty()) continue;
    auto eq = pair.find('=');
    auto key = percent_decode(pair.substr(0, eq), true);
    auto value = percent_decode(eq == std::string_view::npos ? std::string_view{} : pair.substr(eq + 1), true);
    // A bad escape in any pair refuses the whole query, even in a key that is not listed.
    if (!key || !value) {
      return tl::unexpected(Rejection{400, "Failed to deserialize query string: invalid percent-encoding"});
    }
    std::size_t i = 0;
    for (auto k : keys) {
      // A value lands at its key's position in `keys`, so "b=2&a=1" with keys {a, b} gives {"1",
      // "2"}. A key listed twice fills only its first slot.
      if (k == *key) {
        if (values[i]) {
          return tl::unexpected(
              Rejection{400, "Failed to deserialize query string: duplicate field `" + *key + "`"});
        }
        values[i] = std::move(*value);
        break;
      }
      ++i;
    }
  }
  return values;
}

Extracted<Json> json_object_body(const Request& request, RepeatedKey repeated) {
  auto parsed = json_body(request, repeated);
  if (!parsed) return tl::unexpected(parsed.error());
  // The shape is checked only after the content type and the parse succeed, so a JSON array
  // answers 422 but a non-JSON body answers 400.
  if (!parsed->is_object())
    return tl::unexpected(body_shape_rejection(json_read::DecodeError::invalid_type(*parsed, "an object")));
  return std::move(*parsed);
}

}  // namespace qarno::core::http
