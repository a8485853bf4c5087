#pragma once
// The OAuth code exchange: the authorisation code from Xiaomi's redirect is
// traded for the account's tokens.

#include "integration/qarno-mijia/src/cloud/types.hpp"
#include "integration/qarno-mijia/src/types/error.hpp"
#include "qarno-common/src/time.hpp"
#include "qarno-core/src/http/client/client.hpp"

#include <boost/asio/awaitable.hpp>
#include <tl/expected.hpp>

#include <memory>
#include <string>
#include <string_view>

namespace qarno::mijia::client::auth {

// The query value sent: compact JSON {"client_id":<number>,"code":..,
// "device_id":..,"redirect_uri":..}, keys in this order.
tl::expected<std::string, MIoTError> token_request_data(const cloud::types::CloudConfig& config, std::string_view code,
                                                        std::string_view device_id);

// GET https://<cloud host>/app/v2/ha/oauth/get_token?data=<that JSON,
// form-encoded>. Failures: `ApiError` without a configured client id (nothing
// sent), `HttpError` (no answer), the reply check's error, `DecodeError` (not
// a token reply). The token expires `expires_in` seconds after `now`.
boost::asio::awaitable<tl::expected<cloud::types::TokenConfig, MIoTError>> get_token(
    std::shared_ptr<const core::http::client::HttpClient> http, cloud::types::CloudConfig config,
    std::string code, std::string device_id, qarno::common::time::UtcTime now);

}  // namespace qarno::mijia::client::auth
