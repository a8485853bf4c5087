#pragma once
// MipsGateway: the transport of one gateway row (one linked Xiaomi account):
// its cloud HTTP client, and the local and/or cloud gateway client that its
// connection type calls for. Reads and writes go to exactly one of the two
// clients, chosen by the connection type when the gateway was built; there is
// no fallback from one to the other.
//
// Shared by handle (the MIoT client's maps and the tasks that use the
// gateway). Everything but the two connection flags is fixed when the
// gateway is built; the flags are written by the MIoT event loop and read by
// the management API. `stop` ends the MQTT clients (a request in flight may
// hold the gateway long after it left the MIoT client's maps, so dropping
// the last handle is no way to end them).

#include "integration/qarno-mijia/src/client/gateway/cloud_gateway.hpp"
#include "integration/qarno-mijia/src/client/gateway/gateway_client.hpp"
#include "integration/qarno-mijia/src/client/gateway/local.hpp"
#include "integration/qarno-mijia/src/cloud/miot_http_client.hpp"
#include "integration/qarno-mijia/src/db/entity/mijia_gateway.hpp"

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace qarno::mijia::client::gateway {

using cloud_gateway::MipsCloudGatewayClient;
using local::MipsLocalGatewayClient;

class MipsGatewayInner final : public MipsGatewayClient {
 public:
  MipsGatewayInner(std::shared_ptr<const std::string> virtual_did, db::entity::mijia_gateway::ConnectType connect_type,
                   std::shared_ptr<const cloud::miot_http_client::MiotCloudClient> cloud_client,
                   std::shared_ptr<MipsCloudGatewayClient> cloud, std::shared_ptr<MipsLocalGatewayClient> local,
                   std::uint64_t instance);

  // The local connection first (its failure ends the start and the cloud is
  // not tried), then the cloud connection. A gateway with neither client
  // starts and does nothing.
  Result<void> start();

  // Marks the gateway stopped, then ends its local and its cloud MQTT
  // client; completes once both connections are closed. Requests in flight
  // on the local client are answered at once.
  boost::asio::awaitable<void> stop();
  // Set (before the connections close) by `stop`. A subscription made on a
  // stopped gateway's connection says nothing of the connection that
  // serves next, so its flag is not set.
  bool stopped() const { return stopped_.load(std::memory_order_acquire); }

  // Forwarded to the local client for Local and Auto gateways, to the cloud
  // client for Cloud ones; `NotInitError` when that client is absent.
  Result<void> sub_property(std::string did, std::optional<std::uint16_t> siid,
                            std::optional<std::uint16_t> piid) override;
  Result<std::vector<MiotProperty>> get_properties(std::string did, std::vector<PropertyAddress> props,
                                                   ReadDeadlinePtr deadline) override;
  using MipsGatewayClient::get_properties;
  Result<void> set_properties(std::string did, std::vector<MiotProperty> props) override;

  const std::shared_ptr<const std::string>& virtual_did() const { return virtual_did_; }
  // Unique among the gateways one MIoT client builds; its connections' events
  // carry it as their origin. The event loop acts on an event only when the
  // gateway its id names is this very instance.
  std::uint64_t instance() const { return instance_; }
  db::entity::mijia_gateway::ConnectType connect_type() const { return connect_type_; }
  // 0 Cloud, 1 Local, 2 Auto.
  std::uint8_t connect_type_flag() const { return static_cast<std::uint8_t>(connect_type_); }
  bool is_cloud() const { return connect_type_ == db::entity::mijia_gateway::ConnectType::Cloud; }
  const std::shared_ptr<const cloud::miot_http_client::MiotCloudClient>& cloud_client() const {
    return cloud_client_;
  }
  const std::shared_ptr<MipsCloudGatewayClient>& cloud() const { return cloud_; }
  const std::shared_ptr<MipsLocalGatewayClient>& local() const { return local_; }

  // Written with release ordering by the MIoT event loop only.
  std::atomic<bool> local_connected{false};
  std::atomic<bool> cloud_connected{false};

 private:
  // The client that serves property access, or null.
  std::shared_ptr<MipsGatewayClient> selected() const;

  std::shared_ptr<const std::string> virtual_did_;
  db::entity::mijia_gateway::ConnectType connect_type_;
  std::shared_ptr<const cloud::miot_http_client::MiotCloudClient> cloud_client_;
  std::shared_ptr<MipsCloudGatewayClient> cloud_;
  std::shared_ptr<MipsLocalGatewayClient> local_;
  std::uint64_t instance_;
  std::atomic<bool> stopped_{false};
};

using MipsGateway = std::shared_ptr<MipsGatewayInner>;

}  // namespace qarno::mijia::client::gateway
