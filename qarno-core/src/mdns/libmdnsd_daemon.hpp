#pragma once
// The process's mDNS daemon: one libmdnsd instance per usable IPv4 interface
// (up, multicast-capable, not loopback), each with its own UDP socket on port
// 5353 joined to 224.0.0.251 on that interface, all driven by one background
// thread. See docs/architecture.md ("mDNS").

#include "qarno-core/src/mdns/daemon.hpp"
#include "qarno-core/src/mdns/interfaces.hpp"

#include <tl/expected.hpp>

#include <memory>
#include <string>

namespace qarno::core::mdns {

// Starts the daemon on the interfaces `lister` reports. With no usable
// interface it runs and sends nothing. Fails, with the system's text, when
// the interface list cannot be read, when no usable interface could be
// opened, or when the thread cannot start.
tl::expected<std::shared_ptr<MdnsDaemon>, std::string> start_libmdnsd_daemon(InterfaceLister lister = list_interfaces);

}  // namespace qarno::core::mdns
