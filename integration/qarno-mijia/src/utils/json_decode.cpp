/*
 * Implements the reading rules and log hygiene declared in the header. Integer readers share one
 * range check, and refused values are named by describe. as_list and ObjectReader wrap inner
 * DecodeErrors with outer steps, so a location is built from the innermost step outward. Text from
 * outside goes through a SAX handler that feeds nlohmann's DOM builder while counting depth and,
 * in strict mode, tracking the keys of each open object. Redaction rebuilds objects and arrays
 * without secret members, and the log helpers cut the result on a UTF-8 boundary.
 */
#include "integration/qarno-mijia/src/utils/json_decode.hpp"

#include <fmt/format.h>

#include <limits>
#include <set>

namespace qarno::mijia::utils::json_decode {
namespace {

// Escapes only the double quote and the backslash, so a"b becomes "a\"b"; control characters pass
// through unchanged.
std::string quote_text(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

template <class T>
Decoded<T> integer_in_range(const Json& v, std::string_view expected) {
  // nlohmann stores non-negative parsed integers as unsigned, so this branch comes first. For
  // example, 3000000000 read as i32 exceeds 2147483647 and gives "invalid value: integer
  // `3000000000`, expected i32".
  if (v.is_number_unsigned()) {
    const auto u = v.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<T>::max()))
      return tl::unexpected(DecodeError(fmt::format("invalid value: integer `{}`, expected {}", u, expected)));
    return static_cast<T>(u);
  }
  // Unsigned values also pass is_number_integer, but they have already returned above, so only
  // signed values reach this point.
  if (v.is_number_integer()) {
    const auto s = v.get<std::int64_t>();
    if constexpr (std::is_signed_v<T>) {
      if (s < std::numeric_limits<T>::min() || s > std::numeric_limits<T>::max())
        return tl::unexpected(DecodeError(fmt::format("invalid value: integer `{}`, expected {}", s, expected)));
    } else {
      // For unsigned targets a negative value is refused before the cast, e.g. -1 read as u8.
      if (s < 0 || static_cast<std::uint64_t>(s) > std::numeric_limits<T>::max())
        return tl::unexpected(DecodeError(fmt::format("invalid value: integer `{}`, expected {}", s, expected)));
    }
    return static_cast<T>(s);
  }
  // Floats, strings, null and containers all land here, so 2.0 and "2" are refused as the wrong
  // type.
  return tl::unexpected(invalid_type(v, expected));
}

// Builds the value like nlohmann's own DOM parser (the last of repeated keys
// wins) but stops past `kMaxDepth` levels, so no later recursive walk over a
// value from outside can exhaust the stack; with `refuse_duplicates` a
// repeated key stops the parse instead.
class BoundedSax {
 public:
  // With exceptions off, the DOM builder reports syntax errors by returning false from parse_error
  // instead of throwing.
  BoundedSax(Json& root, bool refuse_duplicates) : dom_(root, /*allow_exceptions=*/false), refuse_(refuse_duplicates) {}

  bool null() { return dom_.null(); }
  bool boolean(bool v) { return dom_.boolean(v); }
  bool number_integer(Json::number_integer_t v) { return dom_.number_integer(v); }
  bool number_unsigned(Json::number_unsigned_t v) { return dom_.number_unsigned(v); }
  bool number_float(Json::number_float_t v, const std::string& s) { return dom_.number_float(v, s); }
  bool string(std::string& v) { return dom_.string(v); }
  bool binary(Json::binary_t& v) { return dom_.binary(v); }
  // Each open object or array counts one level. Returning false here stops sax_parse without a
  // parse_error call, so error_ keeps the message set in enter.
  bool start_object(std::size_t n) {
    if (!enter()) return false;
    // One key set per open object, pushed and popped with the nesting, so duplicates are checked
    // only among members of the same object.
    if (refuse_) keys_.emplace_back();
    return dom_.start_object(n);
  }
  bool key(std::string& k) {
    // insert returns false in .second when the innermost object already has the key, e.g.
    // {"a":1,"a":2} in strict mode.
    if (refuse_ && !keys_.back().insert(k).second) {
      error_ = "duplicate key " + quote_text(k);
      return false;
    }
    return dom_.key(k);
  }
  bool end_object() {
    // Gives back the level that enter took. A failed enter is never followed by an end, because
    // the parse has already stopped.
    --depth_;
    if (refuse_) keys_.pop_back();
    return dom_.end_object();
  }
  bool start_array(std::size_t n) {
    if (!enter()) return false;
    return dom_.start_array(n);
  }
  bool end_array() {
    --depth_;
    return dom_.end_array();
  }
  bool parse_error(std::size_t pos, const std::string& tok, const nlohmann::detail::exception& ex) {
    // Keeps only the first message, so a refusal recorded earlier is not overwritten.
    if (error_.empty()) error_ = ex.what();
    return dom_.parse_error(pos, tok, ex);
  }

  const std::string& error() const { return error_; }

 private:
  bool enter() {
    // With kMaxDepth at 128, 128 nested arrays are accepted and the 129th opening bracket is
    // refused.
    if (++depth_ > kMaxDepth) {
      error_ = "nesting deeper than " + std::to_string(kMaxDepth) + " levels";
      return false;
    }
    return true;
  }

  nlohmann::detail::json_sax_dom_parser<Json> dom_;
  bool refuse_;
  std::size_t depth_ = 0;
  std::vector<std::set<std::string, std::less<>>> keys_;
  std::string error_;
};

tl::expected<Json, std::string> parse_bounded(std::string_view text, bool refuse_duplicates) {
  Json root;
  BoundedSax sax(root, refuse_duplicates);
  // strict makes any content after the first value an error, and ignore_comments false makes
  // comments a syntax error.
  const bool ok = Json::sax_parse(text.begin(), text.end(), &sax, nlohmann::detail::input_format_t::json,
                                  /*strict=*/true, /*ignore_comments=*/false);
  // Both the return value and the root's discarded state are checked. A failed parse that recorded
  // no message falls back to "invalid JSON".
  if (!ok || root.is_discarded()) return tl::unexpected(sax.error().empty() ? std::string("invalid JSON") : sax.error());
  return root;
}

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

DecodeError& DecodeError::within(std::string_view step) {
  // Errors are wrapped from the inside out, so each outer step goes to the front: "[0]" is added
  // by as_list, then "homelist" by the reader.
  steps_.insert(steps_.begin(), std::string(step));
  return *this;
}

std::string DecodeError::path() const {
  std::string out;
  for (const auto& step : steps_) {
    // A dot joins named steps but never comes before an index step: {"homelist","[0]","car_did"}
    // gives homelist[0].car_did.
    if (!out.empty() && !step.starts_with('[')) out += '.';
    out += step;
  }
  return out;
}

std::string DecodeError::to_string() const { return steps_.empty() ? detail_ : detail_ + " at " + path(); }

std::string DecodeError::debug_string() const { return "Error(" + quote_text(to_string()) + ")"; }

std::string describe(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return fmt::format("boolean `{}`", v.get<bool>());
    case Json::value_t::number_integer: return fmt::format("integer `{}`", v.get<std::int64_t>());
    case Json::value_t::number_unsigned: return fmt::format("integer `{}`", v.get<std::uint64_t>());
    // Floats use dump so the text matches how the number serializes, e.g. 2.5.
    case Json::value_t::number_float: return "floating point `" + v.dump() + "`";
    // Strings are cut to 64 bytes before quoting, so any length note ends up inside the quotes.
    case Json::value_t::string: return "string " + quote_text(truncate_for_log(v.get_ref<const std::string&>(), 64));
    case Json::value_t::array: return "sequence";
    case Json::value_t::object: return "map";
    default: return "value";
  }
}

DecodeError invalid_type(const Json& v, std::string_view expected) {
  return DecodeError("invalid type: " + describe(v) + ", expected " + std::string(expected));
}

Decoded<std::int64_t> as_i64(const Json& v) { return integer_in_range<std::int64_t>(v, "i64"); }
Decoded<std::int32_t> as_i32(const Json& v) { return integer_in_range<std::int32_t>(v, "i32"); }
Decoded<std::uint64_t> as_u64(const Json& v) { return integer_in_range<std::uint64_t>(v, "u64"); }
Decoded<std::uint32_t> as_u32(const Json& v) { return integer_in_range<std::uint32_t>(v, "u32"); }
Decoded<std::uint16_t> as_u16(const Json& v) { return integer_in_range<std::uint16_t>(v, "u16"); }
Decoded<std::uint8_t> as_u8(const Json& v) { return integer_in_range<std::uint8_t>(v, "u8"); }

Decoded<double> as_f64(const Json& v) {
  // Integers count as numbers here and are converted, so 2 reads as 2.0; a uint64 above 2^53 may
  // lose precision.
  if (!v.is_number()) return tl::unexpected(invalid_type(v, "f64"));
  return v.get<double>();
}

Decoded<bool> as_bool(const Json& v) {
  if (!v.is_boolean()) return tl::unexpected(invalid_type(v, "a boolean"));
  return v.get<bool>();
}

Decoded<std::string> as_string(const Json& v) {
  if (!v.is_string()) return tl::unexpected(invalid_type(v, "a string"));
  return v.get<std::string>();
}

Decoded<Json> as_any(const Json& v) { return v; }

Decoded<std::vector<std::string>> as_string_list(const Json& v) { return as_list(v, as_string); }
Decoded<std::vector<std::int64_t>> as_i64_list(const Json& v) { return as_list(v, as_i64); }

Decoded<ObjectReader> ObjectReader::open(const Json& v, std::string_view record) {
  // For example, a string opened as MiotProperty gives "invalid type: string \"x\", expected
  // struct MiotProperty".
  if (!v.is_object()) return tl::unexpected(invalid_type(v, "struct " + std::string(record)));
  // The reader keeps a pointer to v, so v must outlive the reader.
  return ObjectReader(v);
}

const Json* ObjectReader::find(std::string_view key) const {
  auto it = obj_->find(key);
  return it == obj_->end() ? nullptr : &*it;
}

tl::expected<Json, std::string> parse_lenient(std::string_view text) { return parse_bounded(text, false); }

tl::expected<Json, std::string> parse_strict(std::string_view text) { return parse_bounded(text, true); }

bool is_secret_key(std::string_view key) {
  // mac_key is matched exactly, so MAC_KEY is not treated as secret.
  if (key == "mac_key") return true;
  constexpr std::string_view kToken = "token";
  if (key.size() < kToken.size()) return false;
  // Slides a five-byte window over key, lowering only the key's letters: accessToken matches at
  // index 6, TOKEN_id at 0.
  for (std::size_t i = 0; i + kToken.size() <= key.size(); ++i) {
    bool match = true;
    for (std::size_t j = 0; j < kToken.size() && match; ++j) match = ascii_lower(key[i + j]) == kToken[j];
    if (match) return true;
  }
  return false;
}

Json without_secrets(const Json& v) {
  // Recursion depth follows the nesting of v; values from parse_lenient and parse_strict are at
  // most kMaxDepth levels deep.
  if (v.is_object()) {
    Json out = Json::object();
    for (auto it = v.begin(); it != v.end(); ++it)
      if (!is_secret_key(it.key())) out[it.key()] = without_secrets(it.value());
    return out;
  }
  if (v.is_array()) {
    Json out = Json::array();
    for (const auto& e : v) out.push_back(without_secrets(e));
    return out;
  }
  // Scalars are copied unchanged, including strings that hold secrets; only member names decide
  // what is dropped.
  return v;
}

std::string body_for_log(std::string_view body, std::size_t max_bytes) {
  // Only objects and arrays are redacted and re-dumped, so the length note then counts the compact
  // dump, not the original body. Scalars and unparsable text are logged as given, cut to
  // max_bytes.
  if (auto parsed = parse_lenient(body); parsed && (parsed->is_object() || parsed->is_array()))
    return truncate_for_log(qarno::common::dump_compact(without_secrets(*parsed)), max_bytes);
  return truncate_for_log(body, max_bytes);
}

std::string truncate_for_log(std::string_view text, std::size_t max_bytes) {
  if (text.size() <= max_bytes) return std::string(text);
  // text[cut] is the first dropped byte. For example, "aé" is 61 C3 A9: with max_bytes 2 the cut
  // starts on A9, moves back to 1 and gives "a…(3 bytes)".
  std::size_t cut = max_bytes;
  // Step back over continuation bytes so no code point is split.
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  // The note is appended after the cut and gives the full original length.
  return std::string(text.substr(0, cut)) + "…(" + std::to_string(text.size()) + " bytes)";
}

}  // namespace qarno::mijia::utils::json_decode
