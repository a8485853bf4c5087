#pragma once
// MipsLocalGatewayClient: the gateway client of a Local or Auto gateway. It
// talks to the Xiaomi central gateway over the local MIPS MQTT connection:
// `start` checks the account's token, renews the client certificate when
// needed and connects; reads and writes are JSON-RPC calls on the gateway's
// proxy topic "proxy/rpcReq":
//   {"did":"<did>","rpc":{"id":<u32>,"method":"get_properties",
//    "params":[{"did":"<did>","piid":1,"siid":2}, ...]}}
// (compact, keys in alphabetical order), answered with
//   {"id":..,"result":[{"siid":2,"piid":1,"value":..,"code":0}, ...]}.
// A read leaves out the items the gateway reports as failed; a write
// succeeds only when the reply is a result list none of whose items failed
// (a refusal may also come as {"id":..,"error":{"code":..,"message":..}}).
//
// Shared by handle with the gateway and the requests in flight; `stop` ends
// its MQTT client (see LocalMipsMqttClient::stop).

#include "integration/qarno-mijia/src/cert/miot_cert.hpp"
#include "integration/qarno-mijia/src/client/gateway/gateway_client.hpp"
#include "integration/qarno-mijia/src/client/mqtt/mips_local_client.hpp"
#include "integration/qarno-mijia/src/cloud/miot_http_client.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace qarno::mijia::client::gateway::local {

using cert::miot_cert::MiotCert;
using cloud::miot_http_client::MiotCloudClient;
using mqtt::mips_local_client::LocalMipsMqttClient;

class MipsLocalGatewayClient final : public MipsGatewayClient {
 public:
  // `group_id` is the local information's group id of the gateway (kept for
  // the MIoT client's maps; no operation here reads it).
  static std::shared_ptr<MipsLocalGatewayClient> create(std::shared_ptr<LocalMipsMqttClient> mqtt,
                                                        std::shared_ptr<const MiotCloudClient> cloud,
                                                        std::shared_ptr<const MiotCert> cert, std::string group_id);

  // Token check (a failure is logged "检测token失败,请重新授权..." and start
  // goes on), certificate renewal (its failure ends start), then the MQTT
  // client's start.
  Result<void> start();
  // Ends the MQTT client: requests in flight are answered at once, and the
  // call completes once the connection is closed.
  boost::asio::awaitable<void> stop() const;
  // The certificate renewal of the start and of the daily check, and the
  // management API's forced one.
  Result<void> refresh_user_cert() const;
  Result<void> refresh_user_cert_always() const;

  // Subscribes "master/appMsg/notify/iot/<did>/property/#" at QoS 0, whatever
  // `siid` and `piid` say.
  Result<void> sub_property(std::string did, std::optional<std::uint16_t> siid,
                            std::optional<std::uint16_t> piid) override;
  Result<std::vector<MiotProperty>> get_properties(std::string did, std::vector<PropertyAddress> props,
                                                   ReadDeadlinePtr deadline) override;
  using MipsGatewayClient::get_properties;
  Result<void> set_properties(std::string did, std::vector<MiotProperty> props) override;

  const std::shared_ptr<LocalMipsMqttClient>& mqtt() const { return mqtt_; }
  const std::shared_ptr<const MiotCert>& cert() const { return cert_; }
  const std::string& group_id() const { return group_id_; }
  const std::string& virtual_did() const { return mqtt_->id(); }

 private:
  MipsLocalGatewayClient(std::shared_ptr<LocalMipsMqttClient> mqtt, std::shared_ptr<const MiotCloudClient> cloud,
                         std::shared_ptr<const MiotCert> cert, std::string group_id)
      : mqtt_(std::move(mqtt)), cloud_(std::move(cloud)), cert_(std::move(cert)), group_id_(std::move(group_id)) {}

  std::shared_ptr<LocalMipsMqttClient> mqtt_;
  std::shared_ptr<const MiotCloudClient> cloud_;
  std::shared_ptr<const MiotCert> cert_;
  std::string group_id_;
};

// The RPC texts, for the client and its tests.
// Pairs after the first occurrence of the same (siid, piid) are left out.
std::string get_properties_request(const std::string& did, std::uint32_t rpc_id,
                                   const std::vector<PropertyAddress>& props);
std::string set_properties_request(const std::string& did, std::uint32_t rpc_id,
                                   const std::vector<MiotProperty>& props);

}  // namespace qarno::mijia::client::gateway::local
