#pragma once
// The JSON writer of the management API: compact text, raw UTF-8, and only
// what JSON requires escaped (quotation mark, reverse solidus, control
// characters: \b \t \n \f \r, else \u00xx in lower-case hex).

#include "qarno-common/src/json.hpp"

#include <tl/expected.hpp>

#include <string>

namespace qarno::core::http::json {

// The writer's refusal (an input/output error); its display text is the
// writer's own message (a string that is not UTF-8, for one).
struct JsonWriteError {
  std::string message;
  const std::string& to_string() const { return message; }
};

tl::expected<std::string, JsonWriteError> to_json_string(const qarno::common::OrderedJson& value);
tl::expected<std::string, JsonWriteError> to_json_string(const qarno::common::Json& value);

}  // namespace qarno::core::http::json
