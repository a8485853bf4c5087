/*
 * Checks and normalizes the parts of a service instance and assembles its published description.
 * Each name goes through normalize_name before the module's own shape rules. create checks the
 * parts in order (type, instance, full name, host, addresses, TXT) and returns the first refusal
 * as text. The addresses come from comma-separated text, and the properties are encoded into TXT
 * rdata within kMaxTxtBytes.
 */
#include "qarno-core/src/mdns/service_info.hpp"

#include "qarno-core/src/mdns/dns_wire.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace qarno::core::mdns {

namespace {

bool ends_with_local(const std::string& name) {
  const std::string lower = lower_ascii(name);
  // Compares lowercased, so ".LOCAL." passes too; size > 7 refuses ".local." alone (7 bytes),
  // requiring a label before it.
  return lower.size() > 7 && lower.ends_with(".local.");
}

}  // namespace

tl::expected<std::string, std::string> normalize_service_type(std::string_view service_type) {
  auto name = normalize_name(service_type);
  if (!name) return tl::unexpected("service type " + name.error());
  // The shape rules run on a lowercased copy. "_x._tcp.local." (14 bytes) is the shortest
  // accepted. lower[1] != '.' refuses an empty service label. Three dots refuses extra labels such
  // as "_a._b._tcp.local.".
  const std::string lower = lower_ascii(*name);
  // Exactly three labels: "_<service>", "_tcp" or "_udp", "local".
  const bool shape = lower.size() > 13 && lower.starts_with('_') && lower[1] != '.' &&
                     (lower.ends_with("._tcp.local.") || lower.ends_with("._udp.local.")) &&
                     std::count(lower.begin(), lower.end(), '.') == 3;
  if (!shape)
    return tl::unexpected(
        fmt::format("service type {:?} is not \"_<service>._tcp.local.\" or \"_<service>._udp.local.\"", service_type));
  // The accepted name is returned with its original case, not the lowercased copy.
  return *name;
}

tl::expected<std::string, std::string> normalize_local_host(std::string_view host) {
  auto name = normalize_name(host);
  if (!name) return tl::unexpected("host name " + name.error());
  if (!ends_with_local(*name)) return tl::unexpected(fmt::format("host name {:?} is not under \".local.\"", host));
  return *name;
}

tl::expected<ServiceInfo, std::string> ServiceInfo::create(std::string_view service_type,
                                                           std::string_view instance_name, std::string_view host,
                                                           std::string_view address_text, std::uint16_t port,
                                                           const std::map<std::string, std::string>& properties) {
  ServiceInfo info;
  auto type = normalize_service_type(service_type);
  if (!type) return tl::unexpected(type.error());
  info.service_type = std::move(*type);

  // 63 bytes is the DNS limit for one label, and the instance name must be a single label.
  if (instance_name.empty() || instance_name.size() > 63)
    return tl::unexpected(fmt::format("instance name {:?} is not 1 to 63 bytes long", instance_name));
  // Reads bytes as unsigned, so UTF-8 bytes (0x80 and up) are allowed; only control bytes, DEL and
  // '.' are refused.
  for (unsigned char c : instance_name) {
    if (c < 0x20 || c == 0x7F) return tl::unexpected(fmt::format("instance name {:?} has a control byte", instance_name));
    if (c == '.') return tl::unexpected(fmt::format("instance name {:?} contains '.'", instance_name));
  }
  info.instance_name = std::string(instance_name);
  auto fullname = normalize_name(info.instance_name + "." + info.service_type);
  if (!fullname) return tl::unexpected("service " + fullname.error());
  info.fullname = std::move(*fullname);

  auto host_name = normalize_local_host(host);
  if (!host_name) return tl::unexpected(host_name.error());
  info.host = std::move(*host_name);

  std::size_t start = 0;
  while (start < address_text.size()) {
    std::size_t comma = address_text.find(',', start);
    if (comma == std::string_view::npos) comma = address_text.size();
    const std::string item(address_text.substr(start, comma - start));
    boost::system::error_code ec;
    auto address = boost::asio::ip::make_address(item, ec);
    if (ec) return tl::unexpected(fmt::format("address {:?} is not an IP address", item));
    info.addresses.push_back(address);
    start = comma + 1;
  }

  info.port = port;
  info.properties = properties;
  // Encoding fails when the properties would exceed kMaxTxtBytes; that error is returned as is.
  auto txt = encode_txt(properties, kMaxTxtBytes);
  if (!txt) return tl::unexpected(txt.error());
  info.txt = std::move(*txt);
  return info;
}

}  // namespace qarno::core::mdns
