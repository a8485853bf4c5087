#pragma once
// The process's one mDNS service: registration of service instances (the
// HomeKit bridges), browsing (the Mi Home gateway scan) and ".local" host-name
// resolution (the Mi Home local gateway), all over one daemon that runs on its
// own thread. Shared through std::shared_ptr; every member function may be
// called from any thread.

#include "qarno-core/src/error.hpp"
#include "qarno-core/src/mdns/daemon.hpp"
#include "qarno-core/src/mdns/discoverer.hpp"
#include "qarno-core/src/mdns/interfaces.hpp"
#include "qarno-core/src/mdns/registration.hpp"

#include <tl/expected.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

namespace qarno::core::mdns {

class CoreMdns {
 public:
  // Starts the libmdnsd daemon on the host's interfaces; MdnsError with the
  // daemon's text when it cannot start.
  static tl::expected<std::shared_ptr<CoreMdns>, CoreError> create();

  // Over a daemon of the caller's (tests use a stand-in); `lister` supplies
  // the interface list registrations read.
  explicit CoreMdns(std::shared_ptr<MdnsDaemon> daemon, InterfaceLister lister = list_interfaces);

  const MdnsDiscoverer& discoverer() const { return discoverer_; }
  const Registration& registration() const { return registration_; }

  // Starts resolving `host` ("gateway.local" or "gateway.local."); events
  // arrive on the receiver: SearchStarted, AddressesFound / AddressesRemoved
  // as answers come, and, when `timeout_ms` is given and passes,
  // SearchTimeout followed by the end of the stream.
  tl::expected<EventReceiver<HostnameResolutionEvent>, CoreError> resolve_hostname(
      std::string_view host, std::optional<std::uint64_t> timeout_ms) const;

 private:
  std::shared_ptr<MdnsDaemon> daemon_;
  MdnsDiscoverer discoverer_;
  Registration registration_;
};

}  // namespace qarno::core::mdns
