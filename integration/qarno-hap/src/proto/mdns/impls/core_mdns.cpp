/*
 * Forwards a HomeKit service registration to the shared core mDNS registrar, appending ".local."
 * to the service type and publishing it under kHapHostName; a refused registration is only logged
 * and never reaches the caller.
 */
#include "integration/qarno-hap/src/proto/mdns/impls/core_mdns.hpp"

#include "qarno-common/src/log.hpp"
#include "qarno-core/src/mdns/core_mdns.hpp"

namespace qarno::hap::proto::mdns::impls::core_mdns {
namespace {
constexpr std::string_view kLogTarget = "qarno_hap::proto::mdns::impls::core_mdns";
}  // namespace

void HapCoreMdnsRegister::register_service(std::string_view service_type, std::string_view name, std::uint16_t port,
                                           const std::map<std::string, std::string>& txt) {
  // For example, "_hap._tcp" becomes "_hap._tcp.local.".
  const std::string full_type = std::string(service_type) + ".local.";
  auto registered = mdns_->registration().register_service(full_type, name, kHapHostName, port, txt);
  if (!registered) QLOG_ERROR(kLogTarget, "Failed to register service: {}", registered.error().to_string());
}

}  // namespace qarno::hap::proto::mdns::impls::core_mdns
