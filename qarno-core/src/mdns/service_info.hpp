#pragma once
// The description of one service instance as the daemon publishes it.

#include <boost/asio/ip/address.hpp>
#include <tl/expected.hpp>

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace qarno::core::mdns {

// A TXT record must fit one outgoing message with the other records of the
// instance; HomeKit's nine keys take about 100 bytes.
inline constexpr std::size_t kMaxTxtBytes = 1300;

struct ServiceInfo {
  std::string service_type;  // "_hap._tcp.local."
  std::string instance_name;  // one DNS label, e.g. "Qarno Bridge"
  std::string fullname;       // "<instance>.<service type>"
  std::string host;           // "<name>.local."
  std::vector<boost::asio::ip::address> addresses;
  std::uint16_t port = 0;
  std::map<std::string, std::string> properties;
  std::vector<std::uint8_t> txt;  // the encoded TXT rdata of `properties`

  // Checks and builds a description; `address_text` is the joined list of
  // interfaces.hpp ("" for none). The error says what was refused. Names
  // missing their trailing dot get one. The instance name may not contain
  // '.': libmdnsd writes names label by label and cannot escape it.
  static tl::expected<ServiceInfo, std::string> create(std::string_view service_type, std::string_view instance_name,
                                                       std::string_view host, std::string_view address_text,
                                                       std::uint16_t port,
                                                       const std::map<std::string, std::string>& properties);
};

// `service_type` as "_<service>._tcp.local." or "_<service>._udp.local." with
// the trailing dot ensured, or the reason it is refused.
tl::expected<std::string, std::string> normalize_service_type(std::string_view service_type);

// A host name under ".local." with the trailing dot ensured, or the reason it
// is refused.
tl::expected<std::string, std::string> normalize_local_host(std::string_view host);

}  // namespace qarno::core::mdns
