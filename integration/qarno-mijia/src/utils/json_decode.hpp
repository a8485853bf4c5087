#pragma once
// Strict reading of JSON values into records, and the JSON hygiene of the
// Mi Home side: bounded parsing of replies from outside and the removal of
// token-bearing members before anything is logged.
//
// Reading rules (shared by every record decoded here): keys are matched
// exactly; unknown keys are skipped; a required key that is missing fails; an
// optional key that is missing or null gives none; a key with a default takes
// it only when missing (null is a value of the wrong type there). Integers
// take JSON integers that fit the width (2.0, "2" and null are refused);
// floating-point fields take any JSON number; texts take strings only.

#include "qarno-common/src/json.hpp"

#include <tl/expected.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace qarno::mijia::utils::json_decode {

using Json = qarno::common::Json;

// The JSON reader's error: what did not fit, and where.
class DecodeError {
 public:
  explicit DecodeError(std::string detail) : detail_(std::move(detail)) {}

  // Adds an outer step ("homelist", "[3]") to the location.
  DecodeError& within(std::string_view step);

  const std::string& detail() const { return detail_; }
  // "homelist[0].car_did"; empty at the top level.
  std::string path() const;
  // e.g. "missing field `car_did` at homelist[0]".
  std::string to_string() const;
  std::string debug_string() const;

  friend bool operator==(const DecodeError&, const DecodeError&) = default;

 private:
  std::string detail_;
  std::vector<std::string> steps_;  // outermost first
};

template <class T>
using Decoded = tl::expected<T, DecodeError>;

// "integer `5`", "floating point `2.5`", "string \"x\"", "null", "boolean
// `true`", "map", "sequence": how a refused value is named.
std::string describe(const Json& value);
DecodeError invalid_type(const Json& value, std::string_view expected);

Decoded<std::int64_t> as_i64(const Json& v);
Decoded<std::int32_t> as_i32(const Json& v);
Decoded<std::uint64_t> as_u64(const Json& v);
Decoded<std::uint32_t> as_u32(const Json& v);
Decoded<std::uint16_t> as_u16(const Json& v);
Decoded<std::uint8_t> as_u8(const Json& v);
Decoded<double> as_f64(const Json& v);
Decoded<bool> as_bool(const Json& v);
Decoded<std::string> as_string(const Json& v);
Decoded<Json> as_any(const Json& v);
Decoded<std::vector<std::string>> as_string_list(const Json& v);
Decoded<std::vector<std::int64_t>> as_i64_list(const Json& v);

template <class F>
auto as_list(const Json& v, F element) -> Decoded<std::vector<typename std::invoke_result_t<F, const Json&>::value_type>> {
  using T = typename std::invoke_result_t<F, const Json&>::value_type;
  if (!v.is_array()) return tl::unexpected(invalid_type(v, "a sequence"));
  std::vector<T> out;
  out.reserve(v.size());
  for (std::size_t i = 0; i < v.size(); ++i) {
    auto e = element(v[i]);
    if (!e) return tl::unexpected(std::move(e.error().within("[" + std::to_string(i) + "]")));
    out.push_back(std::move(*e));
  }
  return out;
}

// Reads the members of one JSON object. Each accessor returns the member's
// value, or a default-constructed one after the first failure, which
// `finish` then reports; later failures are not recorded.
class ObjectReader {
 public:
  // Fails when `v` is not an object: "invalid type: ..., expected struct <record>".
  static Decoded<ObjectReader> open(const Json& v, std::string_view record);

  // The member, or nullptr when the key is absent.
  const Json* find(std::string_view key) const;

  template <class F>
  auto required(std::string_view key, F decode) -> typename std::invoke_result_t<F, const Json&>::value_type {
    using T = typename std::invoke_result_t<F, const Json&>::value_type;
    const Json* m = find(key);
    if (m == nullptr) {
      fail(DecodeError("missing field `" + std::string(key) + "`"));
      return T{};
    }
    return take(key, decode(*m));
  }

  template <class F>
  auto optional(std::string_view key, F decode) -> std::optional<typename std::invoke_result_t<F, const Json&>::value_type> {
    const Json* m = find(key);
    if (m == nullptr || m->is_null()) return std::nullopt;
    auto r = decode(*m);
    if (!r) {
      fail(std::move(r.error().within(key)));
      return std::nullopt;
    }
    return std::move(*r);
  }

  template <class F, class T>
  T with_default(std::string_view key, F decode, T fallback) {
    const Json* m = find(key);
    if (m == nullptr) return fallback;
    return take(key, decode(*m));
  }

  // The record, or the first failure met while reading it.
  template <class T>
  Decoded<T> finish(T value) {
    if (error_) return tl::unexpected(std::move(*error_));
    return value;
  }

  bool failed() const { return error_.has_value(); }

 private:
  explicit ObjectReader(const Json& obj) : obj_(&obj) {}

  template <class T>
  T take(std::string_view key, Decoded<T> r) {
    if (!r) {
      fail(std::move(r.error().within(key)));
      return T{};
    }
    return std::move(*r);
  }
  void fail(DecodeError e) {
    if (!error_) error_ = std::move(e);
  }

  const Json* obj_;
  std::optional<DecodeError> error_;
};

// Nesting bound of every JSON text read from outside on the Mi Home side.
inline constexpr std::size_t kMaxDepth = 128;

// Parses a reply body. A key given twice keeps its last value (the cloud's
// own convention); nesting beyond `kMaxDepth` and trailing content are
// refused. The error is the parser's text.
tl::expected<Json, std::string> parse_lenient(std::string_view text);

// Parses refusing duplicate keys as well (payloads the Mi Home side defines).
tl::expected<Json, std::string> parse_strict(std::string_view text);

// True for member names that carry a secret: any name containing "token"
// (ASCII case ignored) and "mac_key".
bool is_secret_key(std::string_view key);

// A copy of `v` without the members that `is_secret_key` names, at any depth.
Json without_secrets(const Json& v);

// How a body from outside appears in a log line: with secret members removed
// when it is JSON, and cut to at most `max_bytes` bytes (on a UTF-8 boundary)
// with a note of the original length.
std::string body_for_log(std::string_view body, std::size_t max_bytes = 512);

// Cuts `text` to at most `max_bytes` bytes on a UTF-8 boundary, adding
// "…(<n> bytes)" when it cut.
std::string truncate_for_log(std::string_view text, std::size_t max_bytes = 512);

}  // namespace qarno::mijia::utils::json_decode
