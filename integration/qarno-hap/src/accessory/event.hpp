#pragma once
// A running bridge's own events and the broadcast bus that carries them: the
// server's start, pairing changes, mDNS refresh requests and characteristic
// changes. Any task may publish at any time; each subscriber receives in
// publication order.

#include "integration/qarno-hap/src/types/pairing.hpp"
#include "qarno-core/src/eventbus/broadcast.hpp"

#include <boost/asio/ip/address.hpp>
#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <string>
#include <variant>

namespace qarno::hap::accessory::event {

// The host and port of a started HAP server.
struct ServerInfo {
  boost::asio::ip::address host;
  std::uint16_t port = 0;

  friend bool operator==(const ServerInfo&, const ServerInfo&) = default;
};

struct TcpServerStarted {
  ServerInfo info;
};
struct ClientConnected {};
struct PairingCreated {
  types::pairing::Pairing pairing;
};
struct PairingRemoved {
  types::pairing::Uuid id;
  std::uint64_t pairings_remaining = 0;
};
struct MdnsRefreshCmd {};
struct CharValueChanged {
  std::int64_t cid = 0;  // characteristic iid
  std::int64_t aid = 0;
  nlohmann::json value;
};

using Event = std::variant<TcpServerStarted, ClientConnected, PairingCreated, PairingRemoved, MdnsRefreshCmd,
                           CharValueChanged>;

// The kind's name followed by its payload, e.g.
// `PairingRemoved { id: 0a1b..., pairings_remaining: 0 }`.
std::string debug_string(const Event& event);
std::string debug_string(const ServerInfo& info);

// Events a subscriber may fall behind by before it loses the oldest.
inline constexpr std::size_t kHapEventBusCapacity = 1024;

using EventReceiver = core::eventbus::broadcast::Receiver<Event>;

// Shared handle; copies publish on the same bus, which stays open while any
// handle exists.
class HapEventBus {
 public:
  HapEventBus() : sender_(kHapEventBusCapacity) {}

  // Never blocks and never fails: every subscriber gets the event; one more
  // than 1024 events behind loses the oldest.
  void publish(Event event) const { sender_.send(std::move(event)); }
  // Sees every event published after this returns.
  EventReceiver subscribe() const { return sender_.subscribe(); }

 private:
  core::eventbus::broadcast::Sender<Event> sender_;
};

}  // namespace qarno::hap::accessory::event

namespace qarno::hap::accessory {
using event::Event;
using event::HapEventBus;
}  // namespace qarno::hap::accessory
