/*
 * Implements the gateway's start, stop and property routing. `start` first runs the local client's
 * own start (token check, certificate renewal, connect) and then starts the cloud client's MQTT
 * connection directly. `stop` raises the stopped flag before either connection is closed.
 * Subscriptions, reads and writes all go through `selected`, which picks one client from the
 * connection type alone and never falls back to the other.
 */
#include "integration/qarno-mijia/src/client/gateway/mips_gateway.hpp"

#include "qarno-common/src/log.hpp"

namespace qarno::mijia::client::gateway {

namespace {
constexpr std::string_view kLogTarget = "qarno_mijia::client::gateway";
}  // namespace

MipsGatewayInner::MipsGatewayInner(std::shared_ptr<const std::string> virtual_did,
                                   db::entity::mijia_gateway::ConnectType connect_type,
                                   std::shared_ptr<const cloud::miot_http_client::MiotCloudClient> cloud_client,
                                   std::shared_ptr<MipsCloudGatewayClient> cloud,
                                   std::shared_ptr<MipsLocalGatewayClient> local, std::uint64_t instance)
    : virtual_did_(std::move(virtual_did)),
      connect_type_(connect_type),
      cloud_client_(std::move(cloud_client)),
      cloud_(std::move(cloud)),
      local_(std::move(local)),
      instance_(instance) {}

MipsGatewayClient::Result<void> MipsGatewayInner::start() {
  // Copies the handle, so the client's reference is held by this coroutine for as long as its
  // start is awaited.
  if (auto local = local_) {
    QLOG_INFO(kLogTarget, "开始启动本地连接:{}", *virtual_did_);
    auto started = co_await local->start();
    if (!started) co_return started;
  }
  if (auto cloud = cloud_) {
    QLOG_INFO(kLogTarget, "开始启动云端连接:{}", *virtual_did_);
    auto mqtt = cloud->mqtt();
    auto started = co_await mqtt->start();
    if (!started) co_return started;
  }
  co_return tl::expected<void, MIoTError>{};
}

boost::asio::awaitable<void> MipsGatewayInner::stop() {
  // The release store comes before either close. Anything that checks `stopped()` (acquire) after
  // a subscription completes during the close sees true.
  stopped_.store(true, std::memory_order_release);
  if (auto local = local_) co_await local->stop();
  if (auto cloud = cloud_) co_await cloud->stop();
}

std::shared_ptr<MipsGatewayClient> MipsGatewayInner::selected() const {
  // Local and Auto both return `local_`. An Auto or Local gateway built without local information
  // therefore has a null client here, and every call below gives NotInitError.
  if (is_cloud()) return cloud_;
  return local_;
}

MipsGatewayClient::Result<void> MipsGatewayInner::sub_property(std::string did, std::optional<std::uint16_t> siid,
                                                               std::optional<std::uint16_t> piid) {
  auto client = selected();
  // `selected()` is read once per call, so the whole request is served by the one client picked at
  // its start.
  if (!client) co_return tl::unexpected(MIoTError::not_init_error());
  co_return co_await client->sub_property(std::move(did), siid, piid);
}

MipsGatewayClient::Result<std::vector<MiotProperty>> MipsGatewayInner::get_properties(
    std::string did, std::vector<PropertyAddress> props, ReadDeadlinePtr deadline) {
  auto client = selected();
  if (!client) co_return tl::unexpected(MIoTError::not_init_error());
  co_return co_await client->get_properties(std::move(did), std::move(props), std::move(deadline));
}

MipsGatewayClient::Result<void> MipsGatewayInner::set_properties(std::string did, std::vector<MiotProperty> props) {
  auto client = selected();
  if (!client) co_return tl::unexpected(MIoTError::not_init_error());
  co_return co_await client->set_properties(std::move(did), std::move(props));
}

}  // namespace qarno::mijia::client::gateway
