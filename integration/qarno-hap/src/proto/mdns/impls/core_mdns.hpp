#pragma once
// The `Mdns` registrar of the HomeKit side over the process's one mDNS
// service; one registrar may serve every bridge.

#include "integration/qarno-hap/src/proto/mdns/hap_responder.hpp"

#include <memory>
#include <string_view>

namespace qarno::core::mdns {
class CoreMdns;
}  // namespace qarno::core::mdns

namespace qarno::hap::proto::mdns::impls::core_mdns {

// The host name every bridge registers under.
inline constexpr std::string_view kHapHostName = "qarno.local.";

class HapCoreMdnsRegister final : public Mdns {
 public:
  explicit HapCoreMdnsRegister(std::shared_ptr<qarno::core::mdns::CoreMdns> mdns) : mdns_(std::move(mdns)) {}

  // Registers `<service_type>.local.` on kHapHostName; a refusal of the core
  // service is logged "Failed to register service: <reason>".
  void register_service(std::string_view service_type, std::string_view name, std::uint16_t port,
                        const std::map<std::string, std::string>& txt) override;

 private:
  std::shared_ptr<qarno::core::mdns::CoreMdns> mdns_;
};

}  // namespace qarno::hap::proto::mdns::impls::core_mdns

namespace qarno::hap::proto::mdns {
using impls::core_mdns::HapCoreMdnsRegister;
}  // namespace qarno::hap::proto::mdns
