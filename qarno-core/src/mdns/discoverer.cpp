/*
 * Adapts the daemon's browse to the core's error type: a refusal text from the daemon becomes
 * CoreError::mdns, and a receiver passes through unchanged.
 */
#include "qarno-core/src/mdns/discoverer.hpp"

namespace qarno::core::mdns {

MdnsDiscoverer::MdnsDiscoverer(std::shared_ptr<MdnsDaemon> daemon) : daemon_(std::move(daemon)) {}

tl::expected<EventReceiver<ServiceEvent>, CoreError> MdnsDiscoverer::browse(std::string_view service_type) const {
  auto receiver = daemon_->browse(service_type);
  if (!receiver) return tl::unexpected(CoreError::mdns(receiver.error()));
  return std::move(*receiver);
}

}  // namespace qarno::core::mdns
