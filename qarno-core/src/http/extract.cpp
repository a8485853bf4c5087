#include "qarno-core/src/http/extract.hpp"

#include "qarno-common/src/utils/text.hpp"

#include <charconv>
#include <cstdint>

namespace qarno::core::http {
namespace {

using qarno::common::Json;
using qarno::common::utils::hex_digit_value;

std::string_view type_name(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return "a boolean";
    case Json::value_t::string: return "a string";
    case Json::value_t::array: return "an array";
    case Json::value_t::object: return "an object";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float: return "a number";
    default: return "an unknown value";
  }
}

Rejection wrong_type(std::string_view key, const Json& got, std::string_view expected) {
  return body_shape_rejection("invalid type: " + std::string(type_name(got)) + ", expected " +
                              std::string(expected) + " at `" + std::string(key) + "`");
}

Rejection missing(std::string_view key) { return body_shape_rejection("missing field `" + std::string(key) + "`"); }

Extracted<std::vector<std::string>> string_array(std::string_view key, const Json& v) {
  if (!v.is_array()) return tl::unexpected(wrong_type(key, v, "an array of strings"));
  std::vector<std::string> out;
  out.reserve(v.size());
  for (const auto& e : v) {
    if (!e.is_string()) return tl::unexpected(wrong_type(key, e, "a string"));
    out.push_back(e.get<std::string>());
  }
  return out;
}

bool is_json_content_type(std::string_view value) {
  auto semi = value.find(';');
  std::string_view mime = qarno::common::utils::trim_white_space(value.substr(0, semi));
  std::string lower(mime);
  for (auto& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  if (lower == "application/json") return true;
  // application/<anything>+json
  return lower.starts_with("application/") && lower.size() > 17 && lower.ends_with("+json");
}

// The body as JSON of any shape: sent as JSON (content type), strict syntax.
// A key given twice is unreadable JSON (400), or, with `WrongShape`, a body
// of the wrong shape (422).
Extracted<Json> json_body(const Request& request, RepeatedKey repeated = RepeatedKey::Unreadable) {
  const std::string* type = request.header("content-type");
  if (!type || !is_json_content_type(*type)) {
    return tl::unexpected(Rejection{415, "Expected request with `Content-Type: application/json`"});
  }
  auto parsed = qarno::common::parse_json_checked(request.body);
  if (!parsed) {
    if (parsed.error().duplicate_key && repeated == RepeatedKey::WrongShape)
      return tl::unexpected(body_shape_rejection(parsed.error().message));
    return tl::unexpected(Rejection{400, "Failed to parse the request body as JSON: " + parsed.error().message});
  }
  return std::move(*parsed);
}

}  // namespace

Rejection body_shape_rejection(std::string_view what) {
  return {422, "Failed to deserialize the JSON body into the target type: " + std::string(what)};
}

std::optional<std::string> percent_decode(std::string_view text, bool plus_as_space) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '%') {
      if (i + 2 >= text.size()) return std::nullopt;
      int hi = hex_digit_value(text[i + 1]);
      int lo = hex_digit_value(text[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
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
  if (ec != std::errc() || end != signed_text.data() + signed_text.size()) return std::nullopt;
  return value;
}

Extracted<std::int64_t> path_i64(const PathParams& params, std::string_view name) {
  const std::string* raw = params.get(name);
  if (!raw) return tl::unexpected(Rejection{500, "No path parameter `" + std::string(name) + "`"});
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
    query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
    if (pair.empty()) continue;
    auto eq = pair.find('=');
    auto key = percent_decode(pair.substr(0, eq), true);
    auto value = percent_decode(eq == std::string_view::npos ? std::string_view{} : pair.substr(eq + 1), true);
    if (!key || !value) {
      return tl::unexpected(Rejection{400, "Failed to deserialize query string: invalid percent-encoding"});
    }
    std::size_t i = 0;
    for (auto k : keys) {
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
  if (!parsed->is_object()) {
    return tl::unexpected(body_shape_rejection("invalid type: " + std::string(type_name(*parsed)) +
                                               ", expected an object"));
  }
  return std::move(*parsed);
}

Extracted<JsonRecord> JsonRecord::from_body(const Request& request, std::string_view struct_name,
                                            std::initializer_list<std::string_view> fields) {
  auto parsed = json_body(request);
  if (!parsed) return tl::unexpected(parsed.error());
  return from_json(std::move(*parsed), struct_name, fields);
}

Extracted<JsonRecord> JsonRecord::from_json(Json body, std::string_view struct_name,
                                            std::initializer_list<std::string_view> fields) {
  if (body.is_object()) return JsonRecord(std::move(body));
  if (!body.is_array()) {
    return tl::unexpected(body_shape_rejection("invalid type: " + std::string(type_name(body)) + ", expected struct " +
                                               std::string(struct_name)));
  }
  if (body.size() != fields.size()) {
    return tl::unexpected(body_shape_rejection(
        "invalid length " + std::to_string(body.size()) + ", expected struct " + std::string(struct_name) +
        " with " + std::to_string(fields.size()) + (fields.size() == 1 ? " element" : " elements")));
  }
  Json object = Json::object();
  std::size_t i = 0;
  for (auto field : fields) object[std::string(field)] = std::move(body[i++]);
  return JsonRecord(std::move(object));
}

const Json* JsonRecord::find(std::string_view key) const {
  auto it = object_.find(key);
  return it == object_.end() ? nullptr : &*it;
}

Extracted<std::string> JsonRecord::required_string(std::string_view key) const {
  return JsonFields(object_).required_string(key);
}

Extracted<std::optional<std::string>> JsonRecord::optional_string(std::string_view key) const {
  return JsonFields(object_).optional_string(key);
}

Extracted<std::optional<std::int64_t>> JsonRecord::integer(std::string_view key, bool required, std::int64_t min,
                                                           std::int64_t max, std::string_view type) const {
  const Json* v = find(key);
  if (!v || (v->is_null() && !required)) {
    if (required) return tl::unexpected(missing(key));
    return std::optional<std::int64_t>{};
  }
  if (v->is_number_float()) {
    return tl::unexpected(body_shape_rejection("invalid type: floating point `" + v->dump() + "`, expected " +
                                               std::string(type) + " at `" + std::string(key) + "`"));
  }
  if (!v->is_number_integer()) return tl::unexpected(wrong_type(key, *v, type));
  const bool in_range = v->is_number_unsigned()
                            ? v->get<std::uint64_t>() <= static_cast<std::uint64_t>(max)
                            : v->get<std::int64_t>() >= min && v->get<std::int64_t>() <= max;
  if (!in_range) {
    return tl::unexpected(body_shape_rejection("invalid value: integer `" + v->dump() + "`, expected " +
                                               std::string(type) + " at `" + std::string(key) + "`"));
  }
  return std::optional<std::int64_t>(v->get<std::int64_t>());
}

Extracted<std::int64_t> JsonRecord::required_i64(std::string_view key) const {
  return integer(key, true, INT64_MIN, INT64_MAX, "i64").map([](auto v) { return *v; });
}

Extracted<std::optional<std::int64_t>> JsonRecord::optional_i64(std::string_view key) const {
  return integer(key, false, INT64_MIN, INT64_MAX, "i64");
}

Extracted<std::optional<std::int32_t>> JsonRecord::optional_i32(std::string_view key) const {
  return integer(key, false, INT32_MIN, INT32_MAX, "i32").map([](auto v) {
    return v ? std::optional<std::int32_t>(static_cast<std::int32_t>(*v)) : std::nullopt;
  });
}

Extracted<std::uint16_t> JsonRecord::required_u16(std::string_view key) const {
  return integer(key, true, 0, UINT16_MAX, "u16").map([](auto v) { return static_cast<std::uint16_t>(*v); });
}

Extracted<std::optional<std::uint16_t>> JsonRecord::optional_u16(std::string_view key) const {
  return integer(key, false, 0, UINT16_MAX, "u16").map([](auto v) {
    return v ? std::optional<std::uint16_t>(static_cast<std::uint16_t>(*v)) : std::nullopt;
  });
}

Extracted<std::optional<bool>> JsonRecord::optional_bool(std::string_view key) const {
  const Json* v = find(key);
  if (!v || v->is_null()) return std::optional<bool>{};
  if (!v->is_boolean()) return tl::unexpected(wrong_type(key, *v, "a boolean"));
  return std::optional<bool>(v->get<bool>());
}

Extracted<std::optional<std::size_t>> JsonRecord::optional_variant(std::string_view key,
                                                                   const std::vector<std::string_view>& names) const {
  auto text = optional_string(key);
  if (!text) return tl::unexpected(text.error());
  if (!*text) return std::optional<std::size_t>{};
  for (std::size_t i = 0; i < names.size(); ++i)
    if (names[i] == **text) return std::optional<std::size_t>(i);
  std::string expected;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i != 0) expected += ", ";
    expected.append("`").append(names[i]).append("`");
  }
  return tl::unexpected(body_shape_rejection("unknown variant `" + **text + "`, expected one of " + expected +
                                             " at `" + std::string(key) + "`"));
}

Extracted<std::size_t> JsonRecord::required_variant(std::string_view key,
                                                    const std::vector<std::string_view>& names) const {
  if (!find(key)) return tl::unexpected(missing(key));
  auto v = optional_variant(key, names);
  if (!v) return tl::unexpected(v.error());
  if (!*v) return tl::unexpected(wrong_type(key, Json(nullptr), "a string"));
  return **v;
}

const Json* JsonFields::find(std::string_view key) const {
  auto it = object_.find(key);
  return it == object_.end() ? nullptr : &*it;
}

Extracted<std::string> JsonFields::required_string(std::string_view key) const {
  const Json* v = find(key);
  if (!v) return tl::unexpected(missing(key));
  if (!v->is_string()) return tl::unexpected(wrong_type(key, *v, "a string"));
  return v->get<std::string>();
}

Extracted<std::optional<std::string>> JsonFields::optional_string(std::string_view key) const {
  const Json* v = find(key);
  if (!v || v->is_null()) return std::optional<std::string>{};
  if (!v->is_string()) return tl::unexpected(wrong_type(key, *v, "a string"));
  return std::optional<std::string>(v->get<std::string>());
}

Extracted<std::vector<std::string>> JsonFields::required_string_array(std::string_view key) const {
  const Json* v = find(key);
  if (!v) return tl::unexpected(missing(key));
  return string_array(key, *v);
}

Extracted<std::optional<std::vector<std::string>>> JsonFields::optional_string_array(std::string_view key) const {
  const Json* v = find(key);
  if (!v || v->is_null()) return std::optional<std::vector<std::string>>{};
  auto arr = string_array(key, *v);
  if (!arr) return tl::unexpected(arr.error());
  return std::optional<std::vector<std::string>>(std::move(*arr));
}

}  // namespace qarno::core::http
