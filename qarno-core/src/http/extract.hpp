#pragma once
// Readers of what a request carries (path parameters, query string, JSON
// body). A request they cannot read is refused before any handler runs, with
// a client-error status and a plain-text message (no envelope):
//
//   415  the body is not sent as JSON (content type)
//   400  the body is not JSON, or a key appears twice in it; a query string
//        or path parameter that cannot be decoded or read
//   422  the JSON has the wrong shape: not an object, a missing key, a value
//        of the wrong type

#include "qarno-common/src/json.hpp"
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
// core routes) or as a body of the wrong shape (422, the routes whose records
// refuse a repeated field while reading them).
enum class RepeatedKey { Unreadable, WrongShape };

// The body as a JSON object: content type application/json (or "+json"),
// strict syntax (no doubled key), an object at the top.
Extracted<qarno::common::Json> json_object_body(const Request& request,
                                                RepeatedKey repeated = RepeatedKey::Unreadable);

// Typed reads of one key of a JSON object, for the body records. "Optional"
// reads treat null and absence alike.
class JsonFields {
 public:
  explicit JsonFields(const qarno::common::Json& object) : object_(object) {}

  Extracted<std::string> required_string(std::string_view key) const;
  Extracted<std::optional<std::string>> optional_string(std::string_view key) const;
  Extracted<std::vector<std::string>> required_string_array(std::string_view key) const;
  Extracted<std::optional<std::vector<std::string>>> optional_string_array(std::string_view key) const;

 private:
  const qarno::common::Json* find(std::string_view key) const;
  const qarno::common::Json& object_;
};

// The 422 refusal of a body whose shape is wrong.
Rejection body_shape_rejection(std::string_view what);

}  // namespace qarno::core::http
