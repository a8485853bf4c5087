#pragma once
// Readers of the /api/mijia requests. A request they cannot read is refused
// before its handler runs, with a client-error status and a plain-text
// message (the core readers' statuses and prefixes):
//   query string  400 "Failed to deserialize query string: ..."
//   JSON body     415 / 400 as the core reader; 422 "Failed to deserialize the
//                 JSON body into the target type: <path>: <what>"
// Records decode with the Mi Home strict reader: unknown keys are skipped, a
// missing required key or a value of the wrong type refuses the body.

#include "integration/qarno-mijia/src/utils/json_decode.hpp"
#include "qarno-core/src/http/extract.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qarno::mijia::api::input {

using core::http::Extracted;
using core::http::Rejection;

Rejection query_rejection(std::string_view what);

// A query value read as a signed 64-bit decimal or as "true"/"false";
// absent stays absent, anything else (the empty text too) is refused.
Extracted<std::optional<std::int64_t>> query_i64(const std::optional<std::string>& raw, std::string_view key);
Extracted<std::optional<bool>> query_bool(const std::optional<std::string>& raw, std::string_view key);

// The 422 refusal of a body that does not fit its record.
Rejection body_rejection(const utils::json_decode::DecodeError& error);

// The JSON body of `request` read into a record by `decode`.
template <class Decode>
auto json_body(const core::http::Request& request, Decode decode)
    -> Extracted<typename std::invoke_result_t<Decode, const qarno::common::Json&>::value_type> {
  auto body = core::http::json_object_body(request);
  if (!body) return tl::unexpected(std::move(body.error()));
  auto record = decode(*body);
  if (!record) return tl::unexpected(body_rejection(record.error()));
  return std::move(*record);
}

}  // namespace qarno::mijia::api::input
