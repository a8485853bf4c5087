#pragma once
// Announcing service instances through the shared mDNS daemon.

#include "qarno-core/src/error.hpp"
#include "qarno-core/src/mdns/daemon.hpp"
#include "qarno-core/src/mdns/interfaces.hpp"

#include <tl/expected.hpp>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace qarno::core::mdns {

class Registration {
 public:
  Registration(std::shared_ptr<MdnsDaemon> daemon, InterfaceLister lister);

  // Registers (or, for an instance already registered, re-describes) the
  // instance `instance_name` of `service_type` ("_hap._tcp.local.") on
  // `host_name` ("qarno.local.") and `port` with the TXT `properties`. The
  // announced addresses are those of the host's interfaces at this moment
  // (announced_addresses); an unreadable interface list means none. With
  // `only` (a service bound to one address), that address alone, announced
  // on the interface that holds it; an unspecified `only` counts as none.
  // Returns at once; a refused description is an MdnsError with the reason.
  tl::expected<void, CoreError> register_service(
      std::string_view service_type, std::string_view instance_name, std::string_view host_name, std::uint16_t port,
      const std::map<std::string, std::string>& properties,
      const std::optional<boost::asio::ip::address>& only = std::nullopt) const;

 private:
  std::shared_ptr<MdnsDaemon> daemon_;
  InterfaceLister lister_;
};

}  // namespace qarno::core::mdns
