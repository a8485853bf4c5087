#pragma once
// The JSON hygiene of the Mi Home side: token-bearing members are removed
// before a body from outside is logged or shown. JSON from outside is read
// by the shared reader (qarno-common/src/json_read.hpp).

#include "qarno-common/src/json.hpp"

#include <cstddef>
#include <string>
#include <string_view>

namespace qarno::mijia::utils::json_redact {

using Json = qarno::common::Json;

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

}  // namespace qarno::mijia::utils::json_redact
