#pragma once
// Readers of what a request carries (path parameters, query string, JSON
// body). A request they cannot read is refused before any handler runs, with
// a client-error status and a plain-text message (no envelope):
//
//   415  the body is not sent as JSON (content type)
//   400  the body is not JSON (nesting past 128 levels included), or a key
//        appears twice in it; a query string or path parameter that cannot
//        be decoded or read
//   422  the JSON has the wrong shape: not an object, a missing key, a value
//        of the wrong type (body records are read with the shared record
//        reader, json_read::RecordReader)

#include "qarno-common/src/json.hpp"
#include "qarno-common/src/json_read.hpp"
#include "qarno-core/src/http/request.hpp"
#include "qarno-core/src/http/router.hpp"

#include <tl/expected.hpp>

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qarno::core::http {

struct Rejection {
  unsigned status = 400;
  std::string message;

  Response into_response() const { return Response::text(status, message); }
};

template <class T>
using Extracted = tl::expected<T, Rejection>;

// Percent-decodes `text` (with `plus_as_space`, "+" becomes a blank, as in a
// query string). None on a malformed escape or when the result is not UTF-8.
std::optional<std::string> percent_decode(std::string_view text, bool plus_as_space = false);

// A signed 64-bit decimal: an optional "+" or "-", then one or more ASCII
// digits, nothing else, in range.
std::optional<std::int64_t> parse_i64_decimal(std::string_view text);

// The path parameter `name` as a signed 64-bit decimal number.
Extracted<std::int64_t> path_i64(const PathParams& params, std::string_view name);

// The values of the keys in `keys`, in that order, from a query string
// ("a=1&b=2", "+" as blank). Other keys are ignored; a listed key given twice
// is refused.
Extracted<std::vector<std::optional<std::string>>> query_values(std::string_view query,
                                                                std::initializer_list<std::string_view> keys);

// How a key given twice in a body is refused: as unreadable text (400, the
// core and HomeKit routes) or as a body of the wrong shape (422, the Mi Home
// routes, whose records refuse a repeated field).
enum class RepeatedKey { Unreadable, WrongShape };

// A body text read as JSON of any shape by the shared reader
// (qarno-common/src/json_read.hpp: no doubled key, nesting bounded at
// `json_read::kMaxDepth`, nothing after the value): 400 "Failed to parse the
// request body as JSON: <the reader's text>", or with `WrongShape` a doubled
// key as a 422. Depends on the bytes alone.
Extracted<qarno::common::Json> parse_json_body(std::string_view body, RepeatedKey repeated = RepeatedKey::Unreadable);

// The body as JSON of any shape: content type application/json (or
// "+json"), then `parse_json_body`.
Extracted<qarno::common::Json> json_body(const Request& request, RepeatedKey repeated = RepeatedKey::Unreadable);

// The same, with an object at the top.
Extracted<qarno::common::Json> json_object_body(const Request& request,
                                                RepeatedKey repeated = RepeatedKey::Unreadable);

// The 422 refusal of a body whose shape is wrong.
Rejection body_shape_rejection(std::string_view what);

// The 422 refusal of a body record the shared reader refused, as the core
// and HomeKit routes word it: a refused value named by its kind, the path in
// backticks at the end ("invalid type: a string, expected u16 at `port`",
// "invalid length 2, expected struct AddAccessoryRequest with 3 elements").
Rejection body_shape_rejection(const qarno::common::json_read::DecodeError& error);

// A record read from a body, or its refusal worded as above.
template <class T>
Extracted<T> body_record(qarno::common::json_read::Decoded<T> read) {
  if (!read) return tl::unexpected(body_shape_rejection(read.error()));
  return std::move(*read);
}

}  // namespace qarno::core::http
