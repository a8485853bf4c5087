#pragma once
// MiotCloudClient: the Xiaomi MIoT cloud HTTP API for one gateway (one
// linked account). It keeps the account's OAuth token, refreshes it when it
// is within five hours of expiry, writes a refreshed token to the gateway
// row, and sends every JSON call with the fixed client headers.
//
// Ownership: shared (std::shared_ptr); every asynchronous operation keeps
// the client alive until it finishes. Any task may use a client at once.
// Locks: `token_mutex_` (reader-writer) guards the token cache and is held
// only to copy the token in or out, never across a wait; `store_mutex_`
// serialises storing a refreshed token (cache and row, a short synchronous
// database write) so the token that stays is the one received last.

#include "integration/qarno-mijia/src/types/property.hpp"
#include "integration/qarno-mijia/src/cloud/types.hpp"
#include "integration/qarno-mijia/src/db/entity/mijia_gateway.hpp"
#include "integration/qarno-mijia/src/db/repository/mijia_gateway_repository.hpp"
#include "integration/qarno-mijia/src/types/error.hpp"
#include "qarno-common/src/json.hpp"
#include "qarno-core/src/http/client/client.hpp"
#include "qarno-repository/src/db.hpp"

#include <boost/asio/awaitable.hpp>
#include <tl/expected.hpp>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qarno::mijia::cloud::miot_http_client {

using qarno::common::Json;
using types::CloudConfig;
using types::TokenConfig;
using HttpClient = core::http::client::HttpClient;

// A token expiring sooner than this is refreshed before use.
inline constexpr std::chrono::seconds kRefreshMargin{18000};

// The most device pages one listing asks for (200 devices each): far beyond
// any real account, and an end for a cloud that keeps answering "has_more".
inline constexpr std::size_t kMaxDeviceListPages = 1000;

// The configured OAuth client id as a number; `ApiError` naming the setting
// when none (or no number) is configured, so that nothing reaches the cloud.
tl::expected<std::uint64_t, MIoTError> oauth_client_id(const CloudConfig& config);

class MiotCloudClient : public std::enable_shared_from_this<MiotCloudClient> {
 public:
  using Clock = std::function<qarno::common::time::UtcTime()>;
  template <class T>
  using Result = boost::asio::awaitable<tl::expected<T, MIoTError>>;

  // Keeps the row's virtual_did and a copy of its token; no input or output.
  // `clock` is the UTC clock of expiry checks (the system clock when empty).
  static std::shared_ptr<MiotCloudClient> create(std::shared_ptr<const HttpClient> http,
                                                 std::shared_ptr<const CloudConfig> config,
                                                 const db::entity::mijia_gateway::Model& gateway,
                                                 qarno::repository::db::DbConnection conn, Clock clock = {});

  // The access token to use now, refreshed (and stored) first when it
  // expires within `kRefreshMargin`. `TokenNotInit` without a token.
  Result<std::string> get_or_refresh_token() const;
  // A new token for the cached refresh token, not stored.
  Result<TokenConfig> refresh_token() const;
  // `refresh_token`, then stores the result in the cache and the row.
  Result<TokenConfig> refresh_token_and_persist() const;

  // One JSON call: POST https://<host><path> with the client headers and
  // `body` as compact JSON (keys in byte order); the reply's payload.
  Result<Json> api_post(std::string path, Json body, std::optional<std::string> token) const;

  // One page of at most 150 homes.
  Result<types::GetHomeInfosRespDTO> get_home_infos() const;
  // One page of at most 200 devices, from `start_did` when given.
  Result<types::DeviceListResponse> get_device_list_page(std::vector<std::string> dids,
                                                         std::optional<std::string> start_did) const;
  // Every device of the account, page after page, in the order received.
  // The paging ends when a page says it is the last, or, with an error line
  // and the devices gathered so far, when a page says there is more but names
  // no start id, names a start id already asked for, or `max_pages` pages
  // have been read. A failing page fails the whole listing.
  Result<std::vector<types::DeviceDetail>> get_device_list(std::size_t max_pages = kMaxDeviceListPages) const;
  // Sends the signing request (bytes, sent in standard Base64) and answers
  // the signed certificate text.
  Result<std::string> get_central_cert(std::string csr) const;
  // Reads properties of one device (POST /app/v2/miotspec/prop/get with
  // "datasource" 1 and one {did, siid, piid} per pair, duplicates kept).
  // Items of the reply with a non-zero integer "code" are left out; the
  // rest come in reply order (nothing is matched against the request). An
  // empty request answers an empty list without fetching a token.
  Result<std::vector<mijia::types::MiotProperty>> miotspec_prop_get(
      std::string did, std::vector<mijia::types::PropertyAddress> pairs) const;
  // Writes properties (POST /app/v2/miotspec/prop/set, one {did, siid, piid,
  // value} per item). The first reply item whose "code" is not 0 or 1 fails
  // the call (`ApiError` "code=<code> message=<message>"). An empty request
  // succeeds without fetching a token.
  Result<void> miotspec_prop_set(std::string did, std::vector<mijia::types::MiotProperty> items) const;

  // The account's nickname from the account profile endpoint. Its URL
  // carries the access token (the vendor's form) and is never logged.
  Result<std::string> get_user_info() const;

  // An unsigned GET of `url` with the pairs appended as a form-encoded
  // query, through `get_data`. Needs no gateway and no token.
  static Result<Json> get(std::shared_ptr<const HttpClient> http, std::string url,
                          std::vector<std::pair<std::string, std::string>> query);

  const std::shared_ptr<const std::string>& virtual_did() const { return virtual_did_; }
  // The configured OAuth client id as a number; `ApiError` when none is
  // configured.
  tl::expected<std::uint64_t, MIoTError> client_id_number() const;
  // A copy of the cached token.
  std::optional<TokenConfig> cached_token() const;

 private:
  MiotCloudClient(std::shared_ptr<const HttpClient> http, std::shared_ptr<const CloudConfig> config,
                  const db::entity::mijia_gateway::Model& gateway, qarno::repository::db::DbConnection conn,
                  Clock clock);

  qarno::common::time::UtcTime now() const;
  // `refresh_token` plus the order in which its reply was received.
  Result<std::pair<TokenConfig, std::uint64_t>> refresh_numbered() const;
  // Puts a refreshed token into the cache and the row unless a token
  // received later is stored already.
  tl::expected<void, MIoTError> store_token(const TokenConfig& token, std::uint64_t received) const;
  // `api_post` with the current token, decoded by `decode`.
  template <class T>
  Result<T> call(std::string path, Json body,
                 qarno::common::json_read::Decoded<T> (*decode)(const Json&)) const;

  std::shared_ptr<const HttpClient> http_;
  std::shared_ptr<const CloudConfig> config_;
  std::shared_ptr<const std::string> virtual_did_;
  db::repository::MijiaGatewayRepository gateways_;
  Clock clock_;

  mutable std::shared_mutex token_mutex_;
  mutable std::optional<TokenConfig> token_;  // guarded by token_mutex_

  mutable std::atomic<std::uint64_t> received_{0};
  mutable std::mutex store_mutex_;
  mutable std::uint64_t stored_ = 0;  // guarded by store_mutex_: order number of the stored refresh
};

}  // namespace qarno::mijia::cloud::miot_http_client
