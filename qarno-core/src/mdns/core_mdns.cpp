/*
 * Builds the mDNS service over one shared daemon: create starts the libmdnsd daemon, the
 * discoverer and registration run over that same daemon, and resolve_hostname forwards to it,
 * wrapping any daemon error as a CoreError.
 */
#include "qarno-core/src/mdns/core_mdns.hpp"

#include "qarno-core/src/mdns/libmdnsd_daemon.hpp"

namespace qarno::core::mdns {

tl::expected<std::shared_ptr<CoreMdns>, CoreError> CoreMdns::create() {
  auto daemon = start_libmdnsd_daemon(list_interfaces);
  if (!daemon) return tl::unexpected(CoreError::mdns(daemon.error()));
  return std::make_shared<CoreMdns>(std::move(*daemon), list_interfaces);
}

// daemon is copied, not moved, into all three members, so each keeps its own reference.
CoreMdns::CoreMdns(std::shared_ptr<MdnsDaemon> daemon, InterfaceLister lister)
    : daemon_(daemon), discoverer_(daemon), registration_(daemon, std::move(lister)) {}

tl::expected<EventReceiver<HostnameResolutionEvent>, CoreError> CoreMdns::resolve_hostname(
    std::string_view host, std::optional<std::uint64_t> timeout_ms) const {
  auto receiver = daemon_->resolve_hostname(host, timeout_ms);
  if (!receiver) return tl::unexpected(CoreError::mdns(receiver.error()));
  return std::move(*receiver);
}

}  // namespace qarno::core::mdns
