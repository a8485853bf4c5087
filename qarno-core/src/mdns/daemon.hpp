#pragma once
// The mDNS responder, browser and resolver behind CoreMdns. The process runs
// the libmdnsd-based one (libmdnsd_daemon.hpp); tests may stand in their own.
// Every operation returns at once; the network work happens on the daemon's
// own thread. Implementations are safe to call from any thread.

#include "qarno-core/src/mdns/events.hpp"
#include "qarno-core/src/mdns/receiver.hpp"
#include "qarno-core/src/mdns/service_info.hpp"

#include <tl/expected.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qarno::core::mdns {

// Events a receiver holds before newer ones are dropped.
inline constexpr std::size_t kReceiverCapacity = 1024;

class MdnsDaemon {
 public:
  virtual ~MdnsDaemon() = default;

  // Announces `info`, or announces its new description when an instance of
  // the same full name is already registered. Errors are refusals.
  virtual tl::expected<void, std::string> register_service(ServiceInfo info) = 0;

  // Browses for `service_type` ("_x._tcp.local.") until the receiver is
  // dropped. When the daemon itself stops, every open browse and resolution
  // gets SearchStopped and the end of its stream.
  virtual tl::expected<EventReceiver<ServiceEvent>, std::string> browse(std::string_view service_type) = 0;

  // Resolves `host` ("name.local.") until the receiver is dropped or, when
  // given, `timeout_ms` passes: then HostnameSearchTimeout and the end of the
  // stream.
  virtual tl::expected<EventReceiver<HostnameResolutionEvent>, std::string> resolve_hostname(
      std::string_view host, std::optional<std::uint64_t> timeout_ms) = 0;
};

}  // namespace qarno::core::mdns
