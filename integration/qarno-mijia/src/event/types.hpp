#pragma once
// Event payloads of the miIO LAN transport.

#include <cstdint>
#include <string>

namespace qarno::mijia::event::types {

// The LAN transport saw a device (it sends online true, subscribed false).
struct LanDeviceStatusEvent {
  std::uint32_t m_did = 0;  // miIO device id
  bool online = false;
  bool subscribed = false;

  // "LanDeviceStatusEvent { m_did: 1, online: true, subscribed: false }".
  std::string debug_string() const;
  friend bool operator==(const LanDeviceStatusEvent&, const LanDeviceStatusEvent&) = default;
};

}  // namespace qarno::mijia::event::types
