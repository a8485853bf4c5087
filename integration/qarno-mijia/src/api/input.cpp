/*
 * Builds the 400 refusals for query values and the 422 refusal for JSON bodies; body_rejection is
 * what json_body in the header uses when a record does not decode.
 */
#include "integration/qarno-mijia/src/api/input.hpp"

#include "qarno-common/src/utils/text.hpp"

namespace qarno::mijia::api::input {

using qarno::common::utils::debug_quoted;

Rejection query_rejection(std::string_view what) {
  return Rejection{400, "Failed to deserialize query string: " + std::string(what)};
}

Extracted<std::optional<std::int64_t>> query_i64(const std::optional<std::string>& raw, std::string_view key) {
  if (!raw) return std::nullopt;
  auto v = core::http::parse_i64_decimal(*raw);
  if (!v) {
    // Example: key temp_id with value 12x gives "Failed to deserialize query string: `temp_id`:
    // invalid 64-bit integer " followed by the quoted 12x.
    return tl::unexpected(query_rejection("`" + std::string(key) + "`: invalid 64-bit integer " + debug_quoted(*raw)));
  }
  return v;
}

Extracted<std::optional<bool>> query_bool(const std::optional<std::string>& raw, std::string_view key) {
  if (!raw) return std::nullopt;
  // Only the exact lower-case words pass; "True" or "1" is refused.
  if (*raw == "true") return true;
  if (*raw == "false") return false;
  return tl::unexpected(
      query_rejection("`" + std::string(key) + "`: provided string was not `true` or `false`: " + debug_quoted(*raw)));
}

Rejection body_rejection(const utils::json_decode::DecodeError& error) {
  const std::string path = error.path();
  // An error at the record's top level has no path, so only its detail is shown; otherwise the
  // message reads "<path>: <detail>".
  return core::http::body_shape_rejection(path.empty() ? error.detail() : path + ": " + error.detail());
}

}  // namespace qarno::mijia::api::input
