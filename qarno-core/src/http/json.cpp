#include "qarno-core/src/http/json.hpp"

namespace qarno::core::http::json {
namespace {

template <class J>
tl::expected<std::string, JsonWriteError> write(const J& value) {
  try {
    // nlohmann's escaping is the rule above; strict refuses bad UTF-8
    // instead of passing it on.
    return value.dump(-1, ' ', false, J::error_handler_t::strict);
  } catch (const typename J::exception& e) {
    return tl::unexpected(JsonWriteError{e.what()});
  }
}

}  // namespace

tl::expected<std::string, JsonWriteError> to_json_string(const qarno::common::OrderedJson& value) {
  return write(value);
}

tl::expected<std::string, JsonWriteError> to_json_string(const qarno::common::Json& value) { return write(value); }

}  // namespace qarno::core::http::json
