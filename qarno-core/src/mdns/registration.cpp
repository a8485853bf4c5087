/*
 * Builds one service description and hands it to the shared daemon. The description takes the
 * caller's names, port and TXT properties, plus either the one address given or the interface
 * addresses listed at call time. A refusal from ServiceInfo::create or from the daemon comes back
 * as CoreError::mdns with its reason text.
 */
#include "qarno-core/src/mdns/registration.hpp"

#include "qarno-common/src/log.hpp"

namespace qarno::core::mdns {

namespace {
constexpr std::string_view kRegistrationLogTarget = "qarno_core::mdns::registration";
}  // namespace

Registration::Registration(std::shared_ptr<MdnsDaemon> daemon, InterfaceLister lister)
    : daemon_(std::move(daemon)), lister_(std::move(lister)) {}

tl::expected<void, CoreError> Registration::register_service(
    std::string_view service_type, std::string_view instance_name, std::string_view host_name, std::uint16_t port,
    const std::map<std::string, std::string>& properties, const std::optional<boost::asio::ip::address>& only) const {
  const std::map<std::string, std::string> txt = properties;
  std::vector<boost::asio::ip::address> addresses;
  if (only && !only->is_unspecified()) {
    addresses.push_back(*only);
  } else {
    std::vector<InterfaceAddress> interfaces;
    // A failed interface listing leaves the list empty, so the service is still registered, with
    // no addresses.
    if (auto listed = lister_()) interfaces = std::move(*listed);
    addresses = announced_addresses(interfaces);
  }
  const std::string joined = join_addresses(addresses);
  QLOG_INFO(kRegistrationLogTarget, "mdns注册ip: {}", joined);

  auto info = ServiceInfo::create(service_type, instance_name, host_name, joined, port, txt);
  if (!info) return tl::unexpected(CoreError::mdns(info.error()));
  if (auto registered = daemon_->register_service(std::move(*info)); !registered)
    return tl::unexpected(CoreError::mdns(registered.error()));
  return {};
}

}  // namespace qarno::core::mdns
