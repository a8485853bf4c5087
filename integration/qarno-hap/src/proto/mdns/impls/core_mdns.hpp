#pragma once
// The `Mdns` registrar of the HomeKit side over the process's one mDNS
// service; one registrar may serve every bridge.

#include "integration/qarno-hap/src/proto/mdns/hap_responder.hpp"

#include <boost/asio/ip/address.hpp>

#include <memory>
#include <optional>
#include <string_view>

namespace qarno::core::mdns {
class CoreMdns;
}  // namespace qarno::core::mdns

namespace qarno::hap::proto::mdns::impls::core_mdns {

// The host name every bridge registers under.
inline constexpr std::string_view kHapHostName = "qarno.local.";

class HapCoreMdnsRegister final : public Mdns {
 public:
  // `address`: the one address the bridges are bound to ([hap].host), the
  // only one announced; none (or 0.0.0.0): every interface's.
  explicit HapCoreMdnsRegister(std::shared_ptr<qarno::core::mdns::CoreMdns> mdns,
                               std::optional<boost::asio::ip::address> address = std::nullopt)
      : mdns_(std::move(mdns)), address_(std::move(address)) {}

  // Registers `<service_type>.local.` on kHapHostName; a refusal of the core
  // service is logged "Failed to register service: <reason>".
  void register_service(std::string_view service_type, std::string_view name, std::uint16_t port,
                        const std::map<std::string, std::string>& txt) override;

 private:
  std::shared_ptr<qarno::core::mdns::CoreMdns> mdns_;
  std::optional<boost::asio::ip::address> address_;
};

}  // namespace qarno::hap::proto::mdns::impls::core_mdns

namespace qarno::hap::proto::mdns {
using impls::core_mdns::HapCoreMdnsRegister;
}  // namespace qarno::hap::proto::mdns
