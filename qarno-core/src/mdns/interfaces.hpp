#pragma once
// The host's network interfaces, and the choice of the addresses a service
// registration announces.

#include <boost/asio/ip/address.hpp>
#include <tl/expected.hpp>

#include <functional>
#include <span>
#include <string>
#include <vector>

namespace qarno::core::mdns {

// One address of one interface (an interface with three addresses appears
// three times).
struct InterfaceAddress {
  std::string name;
  unsigned index = 0;
  bool is_up = false;
  bool is_loopback = false;
  bool is_multicast = false;
  boost::asio::ip::address address;
  unsigned prefix_length = 0;
};

// Reads the interface list; the error is the system's text.
using InterfaceLister = std::function<tl::expected<std::vector<InterfaceAddress>, std::string>()>;
tl::expected<std::vector<InterfaceAddress>, std::string> list_interfaces();

// The addresses a registration announces: those of every interface that is
// not a loopback interface, IPv4 and IPv6, without unspecified and multicast
// addresses, IPv4 before IPv6, each family ascending, each address once
// (IPv6 scope ids are dropped, so fe80::1 on two links counts once).
std::vector<boost::asio::ip::address> announced_addresses(std::span<const InterfaceAddress> interfaces);

// "192.168.1.20,fe80::1": usual text forms joined by "," without spaces.
std::string join_addresses(std::span<const boost::asio::ip::address> addresses);

}  // namespace qarno::core::mdns
