#pragma once
// Hands out TCP ports to the running HomeKit bridges: one port per bridge,
// the lowest free one from 21064 upward.

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <utility>

namespace qarno::hap::integration::port_picker {

// Says whether `port` is free on the host right now. Production code uses
// port_is_free_on_host; tests inject their own.
using PortProbe = std::function<bool(std::uint16_t port)>;

inline constexpr std::uint16_t kFirstBridgePort = 21064;
// Exclusive end of the bridge range: 65535 is never handed out.
inline constexpr std::uint16_t kBridgePortEnd = 65535;

// True when a TCP and a UDP socket can each be bound to `port` on the
// unspecified IPv4 address and on the unspecified IPv6 address (skipped when
// the host has no IPv6). The sockets are closed at once. Port 0 is never free
// (binding it would pick an arbitrary port).
bool port_is_free_on_host(std::uint16_t port);

// The first port in [start, end) that is not in `in_use` and that `probe`
// calls free; nothing when there is none (also when start >= end). Port 0 is
// never returned.
std::optional<std::uint16_t> pick_port_in_range(std::uint16_t start, std::uint16_t end,
                                                std::span<const std::uint16_t> in_use,
                                                const PortProbe& probe = port_is_free_on_host);

// The port reservations of the running bridges. One picker serves the whole
// HomeKit integration; it is safe to call from any thread.
class PortPicker {
 public:
  PortPicker() : PortPicker(port_is_free_on_host) {}
  explicit PortPicker(PortProbe probe) : probe_(std::move(probe)) {}
  PortPicker(const PortPicker&) = delete;
  PortPicker& operator=(const PortPicker&) = delete;

  // Drops `bridge_id`'s reservation, then reserves for it the lowest port
  // from 21064 that is neither in `stored_ports` (the ports of every bridge
  // row, zeros and repeats allowed) nor reserved for another bridge, and that
  // the probe calls free. Nothing when none qualifies; the bridge then holds
  // no reservation. The lock is held across the probing, so two bridges
  // starting at once never get the same port.
  std::optional<std::uint16_t> pick_for_bridge(std::int64_t bridge_id, std::span<const std::uint16_t> stored_ports);

  // Drops `bridge_id`'s reservation, if any.
  void release(std::int64_t bridge_id);

 private:
  const PortProbe probe_;
  std::mutex mutex_;
  std::map<std::int64_t, std::uint16_t> reservations_;  // guarded by mutex_
};

}  // namespace qarno::hap::integration::port_picker
