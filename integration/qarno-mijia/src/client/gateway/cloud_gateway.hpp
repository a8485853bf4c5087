#pragma once
// MipsCloudGatewayClient: the gateway client of a Cloud (or Auto) gateway.
// Property notifications come from the Xiaomi cloud MQTT broker (its
// MipsCloudMqtt); reads and writes go through the cloud HTTP API (the
// gateway's MiotCloudClient) and do not depend on the MQTT connection.
//
// Shared by handle with the gateway; `stop` ends its MQTT client (see
// MipsCloudMqtt::stop).

#include "integration/qarno-mijia/src/client/gateway/gateway_client.hpp"
#include "integration/qarno-mijia/src/client/mqtt/mips_cloud_client.hpp"
#include "integration/qarno-mijia/src/cloud/miot_http_client.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace qarno::mijia::client::gateway::cloud_gateway {

using mqtt::mips_cloud_client::CloudBrokerSettings;
using mqtt::mips_cloud_client::MipsCloudMqtt;
using qarno::mijia::cloud::miot_http_client::MiotCloudClient;

class MipsCloudGatewayClient final : public MipsGatewayClient {
 public:
  // Builds (does not connect) the cloud MQTT client from the row's `uuid`
  // and `cloud_server`, the OAuth client id and the settings, and keeps a
  // second handle to the gateway's cloud HTTP client.
  static std::shared_ptr<MipsCloudGatewayClient> create(std::string uuid, std::string cloud_server,
                                                        std::uint64_t client_id,
                                                        std::shared_ptr<const MiotCloudClient> cloud,
                                                        event::MiotEventSender events,
                                                        CloudBrokerSettings settings = CloudBrokerSettings::from_config());

  // Subscribes at QoS 0 (not awaiting the broker) and logs "Cloud MQTT
  // 已订阅 property: <topic>". `MqttNotConnected` while there is no
  // connection, `MqttError` when the request is refused.
  Result<void> sub_property(std::string did, std::optional<std::uint16_t> siid,
                            std::optional<std::uint16_t> piid) override;
  // `MiotCloudClient::miotspec_prop_get` / `miotspec_prop_set`.
  Result<std::vector<MiotProperty>> get_properties(std::string did, std::vector<PropertyAddress> props,
                                                   ReadDeadlinePtr deadline) override;
  using MipsGatewayClient::get_properties;
  Result<void> set_properties(std::string did, std::vector<MiotProperty> props) override;

  // Ends the MQTT client; completes once its connection is closed.
  boost::asio::awaitable<void> stop() const;
  // The MQTT client, which the MIoT client starts.
  const std::shared_ptr<MipsCloudMqtt>& mqtt() const { return mqtt_; }
  const std::shared_ptr<const MiotCloudClient>& cloud() const { return cloud_; }

 private:
  MipsCloudGatewayClient(std::shared_ptr<MipsCloudMqtt> mqtt, std::shared_ptr<const MiotCloudClient> cloud)
      : mqtt_(std::move(mqtt)), cloud_(std::move(cloud)) {}

  std::shared_ptr<MipsCloudMqtt> mqtt_;
  std::shared_ptr<const MiotCloudClient> cloud_;
};

}  // namespace qarno::mijia::client::gateway::cloud_gateway
