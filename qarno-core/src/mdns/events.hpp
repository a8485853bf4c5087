#pragma once
// What browsing and host-name resolution report. Events are plain values; a
// receiver (receiver.hpp) hands them to the caller in the order they arose.

#include <boost/asio/ip/address.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace qarno::core::mdns {

// One entry of a DNS-SD TXT record: "key=value", or a bare "key" (no value).
struct TxtProperty {
  std::string key;
  std::optional<std::string> value;
  friend bool operator==(const TxtProperty&, const TxtProperty&) = default;
};

// A service instance whose SRV, TXT and at least one address are known.
struct ResolvedService {
  std::string service_type;  // "_miot-central._tcp.local."
  std::string fullname;      // "<instance>.<service type>"
  std::string host;          // SRV target, "<name>.local."
  std::uint16_t port = 0;
  std::vector<boost::asio::ip::address> addresses;  // ascending, no repeats
  std::vector<TxtProperty> txt;                     // in record order

  // The value of the first entry whose key matches `key` (ASCII case
  // ignored, as DNS-SD keys are); nullopt when absent or without a value.
  std::optional<std::string_view> txt_value(std::string_view key) const;
  friend bool operator==(const ResolvedService&, const ResolvedService&) = default;
};

struct ServiceSearchStarted {
  std::string service_type;
  friend bool operator==(const ServiceSearchStarted&, const ServiceSearchStarted&) = default;
};
struct ServiceFound {
  std::string service_type;
  std::string fullname;
  friend bool operator==(const ServiceFound&, const ServiceFound&) = default;
};
struct ServiceResolved {
  ResolvedService service;
  friend bool operator==(const ServiceResolved&, const ServiceResolved&) = default;
};
struct ServiceRemoved {
  std::string service_type;
  std::string fullname;
  friend bool operator==(const ServiceRemoved&, const ServiceRemoved&) = default;
};
struct ServiceSearchStopped {
  std::string service_type;
  friend bool operator==(const ServiceSearchStopped&, const ServiceSearchStopped&) = default;
};

// A browse reports `ServiceResolved` again whenever what it knows of an
// instance changes (a new TXT record, a new address).
using ServiceEvent =
    std::variant<ServiceSearchStarted, ServiceFound, ServiceResolved, ServiceRemoved, ServiceSearchStopped>;

struct HostnameSearchStarted {
  std::string host;
  friend bool operator==(const HostnameSearchStarted&, const HostnameSearchStarted&) = default;
};
struct HostnameAddressesFound {
  std::string host;
  std::vector<boost::asio::ip::address> addresses;  // the addresses of one answer, ascending
  friend bool operator==(const HostnameAddressesFound&, const HostnameAddressesFound&) = default;
};
struct HostnameAddressesRemoved {
  std::string host;
  std::vector<boost::asio::ip::address> addresses;
  friend bool operator==(const HostnameAddressesRemoved&, const HostnameAddressesRemoved&) = default;
};
struct HostnameSearchTimeout {
  std::string host;
  friend bool operator==(const HostnameSearchTimeout&, const HostnameSearchTimeout&) = default;
};
struct HostnameSearchStopped {
  std::string host;
  friend bool operator==(const HostnameSearchStopped&, const HostnameSearchStopped&) = default;
};

using HostnameResolutionEvent = std::variant<HostnameSearchStarted, HostnameAddressesFound, HostnameAddressesRemoved,
                                             HostnameSearchTimeout, HostnameSearchStopped>;

// Debug forms for log lines, e.g. ServiceFound("_x._tcp.local.", "a._x._tcp.local.").
std::string debug_string(const ServiceEvent& event);
std::string debug_string(const HostnameResolutionEvent& event);

}  // namespace qarno::core::mdns
