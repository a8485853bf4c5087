/*
 * Builds the cloud gateway client and forwards its operations: subscriptions go to the MQTT
 * client, and reads and writes go straight to the cloud HTTP client. Each coroutine copies the
 * handle it needs into its frame before awaiting, so that client stays alive until the call
 * completes.
 */
#include "integration/qarno-mijia/src/client/gateway/cloud_gateway.hpp"

#include "qarno-common/src/log.hpp"

namespace qarno::mijia::client::gateway::cloud_gateway {

namespace {
constexpr std::string_view kLogTarget = "qarno_mijia::client::mqtt::mips_cloud_client";
}  // namespace

std::shared_ptr<MipsCloudGatewayClient> MipsCloudGatewayClient::create(std::string uuid, std::string cloud_server,
                                                                       std::uint64_t client_id,
                                                                       std::shared_ptr<const MiotCloudClient> cloud,
                                                                       event::MiotEventSender events,
                                                                       CloudBrokerSettings settings) {
  // `cloud` is needed again below, so the MQTT client gets a copy of the handle here and only the
  // second use moves it.
  auto mqtt = MipsCloudMqtt::create(std::move(uuid), std::move(cloud_server), client_id, cloud, std::nullopt,
                                    std::move(events), std::move(settings));
  return std::shared_ptr<MipsCloudGatewayClient>(new MipsCloudGatewayClient(std::move(mqtt), std::move(cloud)));
}

boost::asio::awaitable<void> MipsCloudGatewayClient::stop() const {
  auto mqtt = mqtt_;
  co_await mqtt->stop();
}

MipsGatewayClient::Result<void> MipsCloudGatewayClient::sub_property(std::string did,
                                                                     std::optional<std::uint16_t> siid,
                                                                     std::optional<std::uint16_t> piid) {
  auto mqtt = mqtt_;
  // The topic is built before `did` is moved into the call because it is logged only after a
  // successful subscription; a failure is returned without a log line.
  const std::string topic = MipsCloudMqtt::property_notify_topic(did, siid, piid);
  auto done = co_await mqtt->sub_property(std::move(did), siid, piid);
  if (!done) co_return done;
  QLOG_INFO(kLogTarget, "Cloud MQTT 已订阅 property: {}", topic);
  co_return done;
}

MipsGatewayClient::Result<std::vector<MiotProperty>> MipsCloudGatewayClient::get_properties(
    std::string did, std::vector<PropertyAddress> props, ReadDeadlinePtr) {
  // An HTTP call runs to its own time-out; the cap on a gateway's
  // outstanding reads bounds what a hung cloud holds.
  auto cloud = cloud_;
  co_return co_await cloud->miotspec_prop_get(std::move(did), std::move(props));
}

MipsGatewayClient::Result<void> MipsCloudGatewayClient::set_properties(std::string did,
                                                                       std::vector<MiotProperty> props) {
  auto cloud = cloud_;
  // Writes go through the same HTTP client, and its result is returned as is with no log line
  // here.
  co_return co_await cloud->miotspec_prop_set(std::move(did), std::move(props));
}

}  // namespace qarno::mijia::client::gateway::cloud_gateway
