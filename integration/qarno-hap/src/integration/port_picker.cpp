/*
 * Probes host ports by briefly binding sockets, and hands out bridge ports from a reservation map
 * guarded by a mutex. pick_port_in_range walks a range upward, skips ports already known to be in
 * use and asks the probe about the rest. PortPicker feeds it the stored ports plus every other
 * bridge's reservation, then records the winner, so no two bridges hold the same port.
 */
#include "integration/qarno-hap/src/integration/port_picker.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

namespace qarno::hap::integration::port_picker {
namespace {

enum class BindResult { Bound, Busy, NoFamily };

BindResult try_bind(int family, int type, std::uint16_t port) {
  const int fd = ::socket(family, type | SOCK_CLOEXEC, 0);
  // NoFamily is returned only when socket creation fails for lack of the address family; any other
  // socket or bind failure counts as Busy.
  if (fd < 0) return errno == EAFNOSUPPORT ? BindResult::NoFamily : BindResult::Busy;
  if (type == SOCK_STREAM) {
    // Listeners bound through Asio's acceptor set SO_REUSEADDR, which lets
    // them take a port held only by TIME_WAIT connections (a bridge just
    // stopped); probe the same way so such a port counts as free.
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  }
  int rc = -1;
  if (family == AF_INET) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    addr.sin_port = htons(port);
    rc = ::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
  } else {
    sockaddr_in6 addr{};
    addr.sin6_family = AF_INET6;
    addr.sin6_addr = in6addr_any;
    addr.sin6_port = htons(port);
    rc = ::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
  }
  ::close(fd);
  return rc == 0 ? BindResult::Bound : BindResult::Busy;
}

}  // namespace

bool port_is_free_on_host(std::uint16_t port) {
  if (port == 0) return false;
  for (int type : {SOCK_STREAM, SOCK_DGRAM}) {
    // An IPv4 NoFamily counts like Busy, so the port must bind on IPv4 for both TCP and UDP.
    if (try_bind(AF_INET, type, port) != BindResult::Bound) return false;
    // A host without IPv6 cannot have the port taken there.
    if (try_bind(AF_INET6, type, port) == BindResult::Busy) return false;
  }
  return true;
}

std::optional<std::uint16_t> pick_port_in_range(std::uint16_t start, std::uint16_t end,
                                                std::span<const std::uint16_t> in_use, const PortProbe& probe) {
  // The sorted copy allows a binary search per candidate; ports in the list are never probed.
  std::vector<std::uint16_t> taken(in_use.begin(), in_use.end());
  std::sort(taken.begin(), taken.end());
  // max(start, 1) skips port 0, so start 0 begins at 1; end is exclusive, so start >= end runs no
  // iteration.
  for (std::uint32_t port = std::max<std::uint32_t>(start, 1); port < end; ++port) {
    const auto p = static_cast<std::uint16_t>(port);
    if (std::binary_search(taken.begin(), taken.end(), p)) continue;
    if (probe(p)) return p;
  }
  return std::nullopt;
}

std::optional<std::uint16_t> PortPicker::pick_for_bridge(std::int64_t bridge_id,
                                                         std::span<const std::uint16_t> stored_ports) {
  std::lock_guard lock(mutex_);
  // The bridge's own old reservation is dropped first, so its previous port can be picked again
  // unless stored_ports lists it. If no port is found, the bridge ends with none. Example:
  // reservations {1: 21064}, stored {21065}, bridge 2: 21064 and 21065 count as in use, so probing
  // starts at 21066.
  reservations_.erase(bridge_id);
  std::vector<std::uint16_t> in_use(stored_ports.begin(), stored_ports.end());
  for (const auto& [id, port] : reservations_) in_use.push_back(port);
  auto port = pick_port_in_range(kFirstBridgePort, kBridgePortEnd, in_use, probe_);
  if (port) reservations_.emplace(bridge_id, *port);
  return port;
}

void PortPicker::release(std::int64_t bridge_id) {
  std::lock_guard lock(mutex_);
  // Erasing an id that has no reservation does nothing.
  reservations_.erase(bridge_id);
}

}  // namespace qarno::hap::integration::port_picker
