#pragma once
// Browsing for service instances through the shared mDNS daemon.

#include "qarno-core/src/error.hpp"
#include "qarno-core/src/mdns/daemon.hpp"

#include <tl/expected.hpp>

#include <memory>
#include <string_view>

namespace qarno::core::mdns {

class MdnsDiscoverer {
 public:
  explicit MdnsDiscoverer(std::shared_ptr<MdnsDaemon> daemon);

  // Starts browsing for `service_type` ("_miot-central._tcp.local."). Events
  // arrive on the receiver until it is dropped: SearchStarted first, then
  // ServiceFound / ServiceResolved / ServiceRemoved as the network answers.
  // A browse does not see the instances this process registers itself.
  tl::expected<EventReceiver<ServiceEvent>, CoreError> browse(std::string_view service_type) const;

 private:
  std::shared_ptr<MdnsDaemon> daemon_;
};

}  // namespace qarno::core::mdns
