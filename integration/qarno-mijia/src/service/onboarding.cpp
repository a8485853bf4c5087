/*
 * Drives the steps after a Mi Home gateway's OAuth callback, along with the related service entry
 * points. complete_gateway_oauth finds the gateway row by state, trades the code for a token and
 * stores it. Unless re-authorising, it then restarts the gateway under its lock, copies out its
 * cloud client and loads the account profile. When only one gateway row exists, it also runs
 * first_set_up. The other functions wrap single steps, and each overload without a client first
 * fetches one through get_client and returns that error unchanged.
 */
#include "integration/qarno-mijia/src/service/onboarding.hpp"

#include "integration/qarno-mijia/src/service/client_access.hpp"
#include "integration/qarno-mijia/src/client/auth.hpp"
#include "integration/qarno-mijia/src/service/qarno_area_match.hpp"
#include "integration/qarno-mijia/src/cloud/gateway_user_info.hpp"
#include "integration/qarno-mijia/src/service/rooms_to_areas.hpp"
#include "qarno-common/src/config.hpp"
#include "qarno-common/src/log.hpp"

namespace qarno::mijia::service {
namespace {

constexpr std::string_view kOnboardingLogTarget = "qarno_mijia::service";
constexpr std::string_view kRulesTarget = "qarno_mijia::api::mijia_mapping_rules";

// The first set-up of an account, each step whatever the one before did.
boost::asio::awaitable<void> first_set_up(ClientPtr client, std::string virtual_did, OnboardingSettings settings) {
  QLOG_INFO(kOnboardingLogTarget, "只存在一个设备开始初始化");
  QLOG_INFO(kOnboardingLogTarget, "加载设备");
  // Each step logs its own failure and the next still runs, so a failed import does not stop the
  // mapping sync or the room sync.
  auto imported = co_await load_gateway_devices(client, virtual_did, settings.import);
  if (!imported) QLOG_WARN(kOnboardingLogTarget, "单网关自动加载设备失败: {}", imported.error().debug_string());

  QLOG_INFO(kOnboardingLogTarget, "同步映射");
  // The mapping settings are moved in; settings.import was copied into the import call above.
  auto synced = co_await mijia_mapping_rules::sync_remote_mapping_rules(client->repository(),
                                                                            std::move(settings.mapping_sync));
  if (synced) {
    QLOG_INFO(kOnboardingLogTarget, "同步米家映射完成: 新增 {} 条, 更新 {} 条", synced->inserted, synced->updated);
  } else {
    QLOG_WARN(kOnboardingLogTarget, "同步米家映射失败: {}", synced.error().debug_string());
  }

  QLOG_INFO(kOnboardingLogTarget, "同步房间到区域");
  if (auto areas = sync_mijia_rooms_to_qarno_areas(client, virtual_did); !areas)
    QLOG_WARN(kOnboardingLogTarget, "同步米家房间到 Qarno 区域失败: {}", areas.error().debug_string());
}

}  // namespace

// Only the mapping-sync fields are read from the server configuration; the import options keep
// their defaults.
OnboardingSettings OnboardingSettings::from_config() {
  const auto& server = qarno::common::config::cfg().server;
  OnboardingSettings s;
  s.mapping_sync.management_server_host = server.management_server_host;
  s.mapping_sync.mapping_sync_token = server.mapping_sync_token;
  return s;
}

Result<OAuthOutcome> complete_gateway_oauth(ClientPtr client, std::string code, std::string state, bool reauthorize,
                                            OnboardingSettings settings) {
  const auto& gateways = client->repository()->gateway;
  auto found = gateways.find_by_state(state);
  // A failed lookup is a repository error, while a lookup that finds no row is not an error but
  // the NoGateway outcome.
  if (!found) co_return tl::unexpected(MIoTError(std::move(found.error())));
  if (!*found) co_return OAuthOutcome::NoGateway;
  const auto row = std::move(**found);
  // The row's debug form shows the token redacted.
  QLOG_INFO(kOnboardingLogTarget, "网关授权回调: state={}, gateway={}", state, row.debug_string());

  // The code is exchanged using "ha." plus the row's uuid and the current UTC time; a failure here
  // returns before anything is stored.
  auto token = co_await client::auth::get_token(client->http_client(), *client->cloud_config(), std::move(code),
                                                "ha." + row.uuid, qarno::common::time::now_utc());
  if (!token) co_return tl::unexpected(std::move(token.error()));
  // The token is stored with status Success before the restart, so a restart failure below leaves
  // the token saved.
  if (auto stored = gateways.update_token(row.virtual_did, *token, db::entity::mijia_gateway::GatewayStatus::Success);
      !stored)
    co_return tl::unexpected(MIoTError(std::move(stored.error())));
  // Re-authorisation stops after storing: the gateway is not restarted and no set-up runs.
  if (reauthorize) co_return OAuthOutcome::Completed;

  // Declared outside the block so the cloud client outlives the lock, which is released before the
  // profile load waits.
  std::shared_ptr<const cloud::miot_http_client::MiotCloudClient> cloud;
  {
    // Held until the started gateway is taken: a stop or delete of the
    // gateway waits for it, and one that came first has ended.
    auto lock = co_await client->lock_gateway(row.virtual_did);
    if (auto restarted = co_await client->restart_gateway(lock); !restarted) {
      QLOG_WARN(kOnboardingLogTarget, "授权后启动网关失败{}", restarted.error().to_string());
      co_return tl::unexpected(std::move(restarted.error()));
    }
    // The started gateway is looked up again under the same lock, and only its cloud client is
    // kept.
    auto gateway = client->get_gateway(row.virtual_did);
    if (!gateway) co_return tl::unexpected(MIoTError(mijia::types::error::GeneralError("网关启动失败")));
    cloud = gateway->cloud_client();
  }

  if (auto loaded = co_await cloud::gateway_user_info::load_gateway_user_info(std::move(cloud), row, client->repository()); !loaded)
    QLOG_WARN(kOnboardingLogTarget, "授权后加载网关用户信息失败: {}", loaded.error().debug_string());

  // A failure to count the rows only skips the first set-up; the callback still completes.
  auto rows = gateways.count_all();
  if (!rows) {
    QLOG_WARN(kOnboardingLogTarget, "枚举网关列表失败（跳过自动加载设备）: {}", rows.error().debug_string());
    co_return OAuthOutcome::Completed;
  }
  // Counts rows, not running gateways: a second account, even one never
  // authorised or one whose row cannot be read, means the user arranges
  // devices and areas by hand.
  if (*rows != 1) co_return OAuthOutcome::Completed;
  // Failures inside the set-up are logged there and never change the outcome.
  co_await first_set_up(std::move(client), row.virtual_did, std::move(settings));
  co_return OAuthOutcome::Completed;
}

Result<OAuthOutcome> complete_gateway_oauth(std::string code, std::string state, bool reauthorize) {
  auto client = get_client();
  if (!client) co_return tl::unexpected(std::move(client.error()));
  co_return co_await complete_gateway_oauth(std::move(*client), std::move(code), std::move(state), reauthorize,
                                            OnboardingSettings::from_config());
}

Result<LoadDeviceResp> load_gateway_devices(ClientPtr client, std::string gateway_id, ImportOptions options) {
  auto gateway = client->get_gateway(gateway_id);
  if (!gateway) co_return tl::unexpected(MIoTError::api_error("网关不存在: " + gateway_id));
  auto cloud = gateway->cloud_client();
  // The gateway handle is dropped once its cloud client is copied, so only the cloud client is
  // held across the import's wait.
  gateway.reset();
  co_return co_await import_gateway_devices(std::move(cloud), client->repository(), std::move(gateway_id),
                                            std::move(options));
}

Result<LoadDeviceResp> load_gateway_devices(std::string gateway_id) {
  auto client = get_client();
  if (!client) co_return tl::unexpected(std::move(client.error()));
  co_return co_await load_gateway_devices(std::move(*client), std::move(gateway_id));
}

tl::expected<void, MIoTError> sync_mijia_rooms_to_qarno_areas(const ClientPtr& client, std::string_view virtual_did) {
  auto created = rooms_to_areas(client->repository(), client->ctx().repositories()->qarno_area_repository, virtual_did);
  if (!created) return tl::unexpected(std::move(created.error()));
  // The count of areas made is discarded; only errors are passed on.
  return {};
}

tl::expected<void, MIoTError> sync_mijia_rooms_to_qarno_areas(std::string_view virtual_did) {
  auto client = get_client();
  if (!client) return tl::unexpected(std::move(client.error()));
  return sync_mijia_rooms_to_qarno_areas(*client, virtual_did);
}

Result<mijia_mapping_rules::SyncRemoteMappingResult> run_sync_remote_mapping_rules() {
  auto client = get_client();
  if (!client) {
    // Unlike the other wrappers, this one logs a missing client under the rules target before
    // returning the error.
    QLOG_ERROR(kRulesTarget, "获取客户端失败: {}", client.error().debug_string());
    co_return tl::unexpected(std::move(client.error()));
  }
  co_return co_await mijia_mapping_rules::sync_remote_mapping_rules(
      (*client)->repository(), OnboardingSettings::from_config().mapping_sync);
}

}  // namespace qarno::mijia::service

namespace qarno::mijia::service::qarno_area_match {

boost::asio::awaitable<void> try_auto_assign_qarno_area_for_miot_device(std::shared_ptr<client::MIoTClient> client,
                                                                        std::string miot_did, std::string qarno_did) {
  // The work is synchronous and nothing is passed back, so the coroutine always completes.
  auto_assign_area(client->repository(), client->ctx().repositories()->qarno_area_repository, miot_did, qarno_did);
  co_return;
}

}  // namespace qarno::mijia::service::qarno_area_match
