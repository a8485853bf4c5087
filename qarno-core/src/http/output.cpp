/*
 * Builds the envelopes that carry no data and turns writer output into a JSON response with status
 * 200 or 500.
 */
#include "qarno-core/src/http/output.hpp"

namespace qarno::core::http::output {

ApiResp<Unit> with_err(std::string_view message) { return failure<Unit>(message); }

ApiResp<Unit> with_msg(std::string_view message) {
  // Unlike success, data and total stay absent and are written as null.
  return ApiResp<Unit>{200, std::nullopt, std::nullopt, std::string(message)};
}

Response json_response(tl::expected<std::string, json::JsonWriteError> text) {
  Response r;
  r.status = text ? 200 : 500;
  r.headers.push_back({"content-type", "application/json"});
  r.body = text ? std::move(*text) : std::move(text.error().message);
  return r;
}

}  // namespace qarno::core::http::output
