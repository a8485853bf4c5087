#pragma once
// The JSON writer of the management API: compact text, raw UTF-8, and only
// what JSON requires escaped (quotation mark, reverse solidus, control
// characters: \b \t \n \f \r, else \u00xx in lower-case hex).

#include "qarno-common/src/json.hpp"

#include <tl/expected.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qarno::core::http::json {

// The writer's refusal (an input/output error); its display text is the
// writer's own message (a string that is not UTF-8, for one).
struct JsonWriteError {
  std::string message;
  const std::string& to_string() const { return message; }
};

// A streaming writer of compact JSON into one buffer, with the same text as
// `to_json_string` (the escaping above; strings must be UTF-8). Hot answers
// write through it instead of building a JSON tree. The caller keeps the
// structure well-formed; commas are placed by the writer.
class JsonWriter {
 public:
  void reserve(std::size_t bytes) { out_.reserve(bytes); }

  JsonWriter& begin_object();
  JsonWriter& end_object();
  JsonWriter& begin_array();
  JsonWriter& end_array();
  JsonWriter& key(std::string_view name);  // a literal key: no escaping needed
  JsonWriter& string(std::string_view text);
  JsonWriter& optional_string(const std::optional<std::string>& text);
  JsonWriter& integer(std::int64_t value);
  JsonWriter& unsigned_integer(std::uint64_t value);
  JsonWriter& null();
  JsonWriter& boolean(bool v);
  // A value from a JSON tree, written by nlohmann's serializer.
  JsonWriter& value(const qarno::common::Json& v);
  // The same for a tree that keeps its keys in insertion order.
  JsonWriter& value(const qarno::common::OrderedJson& v);

  // The text, or the first refusal (a string that is not UTF-8).
  tl::expected<std::string, JsonWriteError> finish() &&;

 private:
  void separate();
  template <class J>
  JsonWriter& tree(const J& v);
  std::string out_;
  std::optional<JsonWriteError> error_;
  bool need_comma_ = false;
};

tl::expected<std::string, JsonWriteError> to_json_string(const qarno::common::OrderedJson& value);
tl::expected<std::string, JsonWriteError> to_json_string(const qarno::common::Json& value);

}  // namespace qarno::core::http::json
