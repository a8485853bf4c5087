/*
 * Fills in the account behind a gateway row from the cloud. It takes the user id from the home
 * list, fetches the nickname only when the row has none, and writes both with status Success. The
 * home list must succeed and be non-empty, while a failed profile call only leaves the nickname
 * out.
 */
#include "integration/qarno-mijia/src/cloud/gateway_user_info.hpp"

#include "qarno-common/src/log.hpp"

namespace qarno::mijia::cloud::gateway_user_info {
namespace {
constexpr std::string_view kLogTarget = "qarno_mijia::service";
}  // namespace

boost::asio::awaitable<tl::expected<void, MIoTError>> load_gateway_user_info(
    std::shared_ptr<const cloud::miot_http_client::MiotCloudClient> client, db::entity::mijia_gateway::Model gateway,
    db::MijiaRepository repositories) {
  auto homes = co_await client->get_home_infos();
  if (!homes) co_return tl::unexpected(MIoTError::api_error("初始化网关获取家庭信息失败: " + homes.error().debug_string()));
  if (homes->homelist.empty()) {
    QLOG_ERROR(kLogTarget, "初始化网关获取家庭信息失败: {}", homes->debug_string());
    co_return tl::unexpected(MIoTError::api_error("家庭列表为空"));
  }
  // Only the first home's uid is used; any later homes are ignored.
  const std::int64_t uid = homes->homelist.front().uid;

  std::optional<std::string> nickname;
  // When the row already has a nickname, the profile is not requested and nullopt is passed to the
  // update.
  if (!gateway.nickname) {
    auto nick = co_await client->get_user_info();
    if (nick) nickname = std::move(*nick);
  }

  auto written = repositories->gateway.update_user_info(gateway.virtual_did, uid, std::move(nickname),
                                                        db::entity::mijia_gateway::GatewayStatus::Success);
  if (!written) co_return tl::unexpected(MIoTError::api_error("初始化网关更新用户信息失败: " + written.error().to_string()));
  co_return tl::expected<void, MIoTError>{};
}

}  // namespace qarno::mijia::cloud::gateway_user_info
