/*
 * Reads the host's interface addresses with getifaddrs into InterfaceAddress entries, then derives
 * the sorted, de-duplicated list a registration announces and its comma-joined text.
 * list_interfaces keeps only IPv4 and IPv6 entries and copies every field it needs before the
 * system list is freed.
 */
#include "qarno-core/src/mdns/interfaces.hpp"

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>
#include <system_error>

namespace qarno::core::mdns {

namespace ip = boost::asio::ip;

namespace {

unsigned prefix_of(const sockaddr* mask) {
  if (mask == nullptr) return 0;
  unsigned bits = 0;
  if (mask->sa_family == AF_INET) {
    const auto* m = reinterpret_cast<const sockaddr_in*>(mask);
    bits = static_cast<unsigned>(std::popcount(static_cast<std::uint32_t>(m->sin_addr.s_addr)));
  } else if (mask->sa_family == AF_INET6) {
    const auto* m = reinterpret_cast<const sockaddr_in6*>(mask);
    for (unsigned char b : m->sin6_addr.s6_addr) bits += static_cast<unsigned>(std::popcount(b));
  }
  return bits;
}

// IPv4 before IPv6, then numeric order; IPv6 compares without scope.
bool address_less(const ip::address& a, const ip::address& b) {
  // With mixed families the IPv4 address sorts first.
  if (a.is_v4() != b.is_v4()) return a.is_v4();
  if (a.is_v4()) return a.to_v4().to_uint() < b.to_v4().to_uint();
  return a.to_v6().to_bytes() < b.to_v6().to_bytes();
}

}  // namespace

tl::expected<std::vector<InterfaceAddress>, std::string> list_interfaces() {
  ifaddrs* head = nullptr;
  // errno is read straight after the failing call, before anything else can change it.
  if (getifaddrs(&head) != 0) return tl::unexpected(std::error_code(errno, std::generic_category()).message());
  std::vector<InterfaceAddress> out;
  for (const ifaddrs* ifa = head; ifa != nullptr; ifa = ifa->ifa_next) {
    if (ifa->ifa_addr == nullptr || ifa->ifa_name == nullptr) continue;
    InterfaceAddress entry;
    if (ifa->ifa_addr->sa_family == AF_INET) {
      const auto* sin = reinterpret_cast<const sockaddr_in*>(ifa->ifa_addr);
      entry.address = ip::address_v4(ntohl(sin->sin_addr.s_addr));
    } else if (ifa->ifa_addr->sa_family == AF_INET6) {
      const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(ifa->ifa_addr);
      ip::address_v6::bytes_type bytes;
      // The bytes are copied in network order, as boost's bytes_type holds them; the scope id
      // keeps a link-local address tied to its interface.
      std::memcpy(bytes.data(), sin6->sin6_addr.s6_addr, bytes.size());
      entry.address = ip::address_v6(bytes, sin6->sin6_scope_id);
    } else {
      continue;
    }
    entry.name = ifa->ifa_name;
    entry.index = if_nametoindex(ifa->ifa_name);
    entry.is_up = (ifa->ifa_flags & IFF_UP) != 0;
    entry.is_loopback = (ifa->ifa_flags & IFF_LOOPBACK) != 0;
    entry.is_multicast = (ifa->ifa_flags & IFF_MULTICAST) != 0;
    entry.prefix_length = prefix_of(ifa->ifa_netmask);
    out.push_back(std::move(entry));
  }
  freeifaddrs(head);
  return out;
}

std::vector<ip::address> announced_addresses(std::span<const InterfaceAddress> interfaces) {
  std::vector<ip::address> out;
  for (const auto& entry : interfaces) {
    if (entry.is_loopback) continue;
    const auto& a = entry.address;
    if (a.is_unspecified() || a.is_multicast()) continue;
    if (a.is_v6()) {
      // Rebuilt from its bytes alone, which drops the scope id, so fe80::1 seen on two interfaces
      // becomes two equal values.
      out.emplace_back(ip::address_v6(a.to_v6().to_bytes()));
    } else {
      out.push_back(a);
    }
  }
  std::sort(out.begin(), out.end(), address_less);
  // unique removes only adjacent duplicates; the sort above puts equal addresses next to each
  // other.
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

std::string join_addresses(std::span<const ip::address> addresses) {
  std::string out;
  for (const auto& a : addresses) {
    if (!out.empty()) out += ',';
    out += a.to_string();
  }
  return out;
}

}  // namespace qarno::core::mdns
