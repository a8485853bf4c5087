/*
 * Builds the token exchange's query value from the cloud config and the redirect's code, sends it
 * as one GET, and decodes the reply into a token config. Every step stops at its first error and
 * passes it on unchanged, except a decode failure, which is wrapped into MIoTError.
 */
#include "integration/qarno-mijia/src/client/auth.hpp"

#include "integration/qarno-mijia/src/cloud/miot_http_client.hpp"

namespace qarno::mijia::client::auth {

using qarno::common::Json;

tl::expected<std::string, MIoTError> token_request_data(const cloud::types::CloudConfig& config, std::string_view code,
                                                        std::string_view device_id) {
  auto client_id = cloud::miot_http_client::oauth_client_id(config);
  // Without a client id the call ends here, before any request is built or sent.
  if (!client_id) return tl::unexpected(std::move(client_id.error()));
  // nlohmann::json keeps keys sorted, which is the order the cloud expects.
  Json data = Json::object();
  data["client_id"] = *client_id;
  data["code"] = std::string(code);
  data["device_id"] = std::string(device_id);
  data["redirect_uri"] = config.redirect_uri;
  return qarno::common::dump_compact(data);
}

boost::asio::awaitable<tl::expected<cloud::types::TokenConfig, MIoTError>> get_token(
    std::shared_ptr<const core::http::client::HttpClient> http, cloud::types::CloudConfig config,
    std::string code, std::string device_id, qarno::common::time::UtcTime now) {
  auto data = token_request_data(config, code, device_id);
  if (!data) co_return tl::unexpected(std::move(data.error()));
  std::vector<std::pair<std::string, std::string>> query;
  // The whole JSON travels as the single query parameter "data".
  query.emplace_back("data", std::move(*data));
  auto payload = co_await cloud::miot_http_client::MiotCloudClient::get(
      std::move(http), "https://" + config.host + "/app/v2/ha/oauth/get_token", std::move(query));
  if (!payload) co_return tl::unexpected(std::move(payload.error()));
  auto reply = cloud::types::GetTokenRespDTO::decode(*payload);
  if (!reply) co_return tl::unexpected(MIoTError(std::move(reply.error())));
  // The caller's now is passed in, so the expiry is counted from the moment it chose rather than
  // from when the reply arrived.
  co_return std::move(*reply).into_token_config(now);
}

}  // namespace qarno::mijia::client::auth
