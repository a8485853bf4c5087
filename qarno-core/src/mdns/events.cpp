/*
 * Renders service and host-name events as one-line debug text and looks up TXT values by key. Each
 * debug_string visits its variant with one formatter per alternative and quotes strings with fmt's
 * debug form, so embedded quotes and control bytes stay visible in logs; address lists share one
 * brace-list helper.
 */
#include "qarno-core/src/mdns/events.hpp"

#include "qarno-core/src/mdns/dns_wire.hpp"

#include <fmt/format.h>

namespace qarno::core::mdns {

namespace {

std::string addresses_debug(const std::vector<boost::asio::ip::address>& addresses) {
  std::string out = "{";
  for (std::size_t i = 0; i < addresses.size(); ++i) {
    if (i > 0) out += ", ";
    out += addresses[i].to_string();
  }
  return out + "}";
}

}  // namespace

// Lowers both sides on each call; the first matching key decides even when a later duplicate has a
// value, e.g. entries "id" and "ID=7" with key "id" give nullopt.
std::optional<std::string_view> ResolvedService::txt_value(std::string_view key) const {
  const std::string wanted = lower_ascii(key);
  for (const auto& property : txt) {
    if (lower_ascii(property.key) != wanted) continue;
    if (!property.value) return std::nullopt;
    return std::string_view(*property.value);
  }
  return std::nullopt;
}

std::string debug_string(const ServiceEvent& event) {
  struct Visitor {
    std::string operator()(const ServiceSearchStarted& e) const {
      return fmt::format("SearchStarted({:?})", e.service_type);
    }
    std::string operator()(const ServiceFound& e) const {
      return fmt::format("ServiceFound({:?}, {:?})", e.service_type, e.fullname);
    }
    std::string operator()(const ServiceResolved& e) const {
      std::string txt;
      for (const auto& p : e.service.txt) {
        if (!txt.empty()) txt += ", ";
        // A bare key prints without '=', so a key without value and a key with an empty value stay
        // distinguishable.
        txt += p.value ? fmt::format("{:?}={:?}", p.key, *p.value) : fmt::format("{:?}", p.key);
      }
      return fmt::format("ServiceResolved {{ fullname: {:?}, host: {:?}, port: {}, addresses: {}, txt: [{}] }}",
                         e.service.fullname, e.service.host, e.service.port, addresses_debug(e.service.addresses),
                         txt);
    }
    std::string operator()(const ServiceRemoved& e) const {
      return fmt::format("ServiceRemoved({:?}, {:?})", e.service_type, e.fullname);
    }
    std::string operator()(const ServiceSearchStopped& e) const {
      return fmt::format("SearchStopped({:?})", e.service_type);
    }
  };
  // The visitor has no catch-all, so a new ServiceEvent alternative fails to compile here until it
  // gets its own operator().
  return std::visit(Visitor{}, event);
}

std::string debug_string(const HostnameResolutionEvent& event) {
  struct Visitor {
    std::string operator()(const HostnameSearchStarted& e) const { return fmt::format("SearchStarted({:?})", e.host); }
    std::string operator()(const HostnameAddressesFound& e) const {
      return fmt::format("AddressesFound({:?}, {})", e.host, addresses_debug(e.addresses));
    }
    std::string operator()(const HostnameAddressesRemoved& e) const {
      return fmt::format("AddressesRemoved({:?}, {})", e.host, addresses_debug(e.addresses));
    }
    std::string operator()(const HostnameSearchTimeout& e) const { return fmt::format("SearchTimeout({:?})", e.host); }
    std::string operator()(const HostnameSearchStopped& e) const { return fmt::format("SearchStopped({:?})", e.host); }
  };
  return std::visit(Visitor{}, event);
}

}  // namespace qarno::core::mdns
