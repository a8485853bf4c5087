#pragma once
// The check of a Xiaomi cloud reply, shared by every cloud call (the JSON
// API, the OAuth code exchange, the account profile).

#include "integration/qarno-mijia/src/types/error.hpp"
#include "qarno-common/src/json.hpp"
#include "qarno-core/src/http/client/client.hpp"

#include <tl/expected.hpp>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qarno::mijia::cloud::http_utils {

// The payload of a reply: status exactly 200, a JSON body, then either the
// value of a top-level "data" key (whatever it is) or, from the envelope
// {code, message, result}, the result when code is 0. Refusals are
// `HttpClientError` (the body text, the parser's or decoder's text, or the
// envelope's message) and are logged at error level with the body cut and
// its token-bearing members removed.
tl::expected<qarno::common::Json, MIoTError> get_data(const core::http::client::Response& response);

// The body as UTF-8 text, decoded by the charset its Content-Type names
// (UTF-8 when none or an unknown one is named); malformed bytes become
// U+FFFD.
std::string response_text(const core::http::client::Response& response);

// application/x-www-form-urlencoded: alphanumerics and "*-._" as they are, a
// blank as "+", every other byte as %XX.
std::string form_urlencode(const std::vector<std::pair<std::string, std::string>>& pairs);

}  // namespace qarno::mijia::cloud::http_utils
