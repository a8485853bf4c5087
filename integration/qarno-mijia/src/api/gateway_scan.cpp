/*
 * Runs the central-gateway scan. scan_central_gateways starts one mDNS browse and waits on its
 * event stream until a single deadline. It passes each resolved instance to to_entry, which keeps
 * the instance only when its "profile" TXT value is base64 that decode_gateway_profile can read.
 * Each call owns its own receiver and result list, so scans share no state.
 */
#include "integration/qarno-mijia/src/api/gateway_scan.hpp"

#include "qarno-common/src/log.hpp"
#include "qarno-common/src/utils/base64.hpp"

#include <algorithm>

namespace qarno::mijia::api::gateway {
namespace {

constexpr std::string_view kScanLogTarget = "qarno_mijia::api::gateway";
constexpr std::uint64_t kDefaultSeconds = 10;
constexpr std::uint64_t kMaxSeconds = 300;
namespace mdns = core::mdns;

// The entry of a resolved instance, or nullopt (and a warning) when its
// profile cannot be used.
std::optional<response::ScannedGatewayResponse> to_entry(const mdns::ResolvedService& service) {
  // Addresses and TXT pairs are filled first, but the whole entry is dropped if any profile check
  // below fails.
  response::ScannedGatewayResponse entry;
  for (const auto& address : service.addresses) entry.addresses.push_back(address.to_string());
  if (!service.txt.empty()) {
    // txt is set only when the instance has TXT pairs, so an instance without any keeps it unset
    // rather than an empty map.
    entry.txt.emplace();
    // A bare key (no value) is listed with an empty value; the first of a
    // repeated key wins, as DNS-SD readers take it.
    for (const auto& property : service.txt) entry.txt->emplace(property.key, property.value.value_or(""));
  }
  const auto profile_text = service.txt_value("profile");
  if (!profile_text) {
    QLOG_WARN(kScanLogTarget, "mDNS 扫描: 设备 {} 无 txt profile 属性", service.fullname);
    return std::nullopt;
  }
  auto bytes = qarno::common::utils::base64::base64_decode(*profile_text);
  if (!bytes) {
    QLOG_WARN(kScanLogTarget, "mDNS 扫描: 设备 {} profile base64 解析失败 — {}", service.fullname, bytes.error().to_string());
    return std::nullopt;
  }
  auto profile = decode_gateway_profile(*bytes);
  if (!profile) {
    QLOG_WARN(kScanLogTarget, "mDNS 扫描: 设备 {} profile 长度不足", service.fullname);
    return std::nullopt;
  }
  entry.profile = std::move(*profile);
  entry.fullname = service.fullname;
  entry.host = service.host;
  entry.port = service.port;
  return entry;
}

}  // namespace

std::chrono::seconds scan_duration(std::uint64_t requested_seconds) {
  // Example: 0 becomes 10 s, 45 stays 45 s, and 500 is cut to 300 s.
  if (requested_seconds == 0) requested_seconds = kDefaultSeconds;
  return std::chrono::seconds(std::min(requested_seconds, kMaxSeconds));
}

std::optional<response::GatewayProfile> decode_gateway_profile(std::span<const std::uint8_t> bytes) {
  // The minimum is 23 bytes because byte 22 is the highest index read; byte 0 is never read.
  if (bytes.size() < 23) return std::nullopt;
  std::uint64_t did = 0;
  // Bytes 1 to 8 are folded most significant first. If they are 00 00 00 00 00 00 01 02, the did
  // is 0x0102, written as "258".
  for (std::size_t i = 1; i <= 8; ++i) did = (did << 8) | bytes[i];
  static constexpr char kHex[] = "0123456789abcdef";
  std::string group_id;
  // Walks from byte 16 down to byte 9, high nibble first. If byte 16 is 0x0a and byte 15 is 0x3f,
  // the text starts "0a3f".
  for (std::size_t i = 16; i >= 9; --i) {
    group_id += kHex[bytes[i] >> 4];
    group_id += kHex[bytes[i] & 0xF];
  }
  return response::GatewayProfile{.did = std::to_string(did),
                                  .group_id = std::move(group_id),
                                  .role = static_cast<std::uint8_t>(bytes[20] >> 4),
                                  .suite_mqtt = (bytes[22] & 0x02) != 0};
}

boost::asio::awaitable<tl::expected<std::vector<response::ScannedGatewayResponse>, MIoTError>> scan_central_gateways(
    const mdns::CoreMdns& mdns, std::chrono::seconds duration) {
  // A browse that cannot start ends the scan at once, before any waiting.
  auto receiver = mdns.discoverer().browse(kCentralGatewayService);
  if (!receiver) co_return tl::unexpected(MIoTError::api_error(receiver.error().to_string()));

  std::vector<response::ScannedGatewayResponse> found;
  // The deadline is fixed once and each wait is given only the time left, so a busy event stream
  // cannot stretch the scan.
  const auto deadline = std::chrono::steady_clock::now() + duration;
  for (;;) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) {
      QLOG_WARN(kScanLogTarget, "mDNS 扫描: 总超时 ({}s)", duration.count());
      break;
    }
    auto event = co_await receiver->recv_for(deadline - now);
    if (!event) {
      // A timeout and any other receive error both end the scan with what was found so far, not as
      // a failure.
      if (event.error() == mdns::RecvError::Timeout) {
        QLOG_WARN(kScanLogTarget, "mDNS 扫描: 总超时 ({}s)", duration.count());
      } else {
        QLOG_WARN(kScanLogTarget, "mDNS 扫描: 接收事件失败 — {}", mdns::to_string(event.error()));
      }
      break;
    }
    const auto* resolved = std::get_if<mdns::ServiceResolved>(&*event);
    // Only resolved events carry addresses and TXT; other browse events are logged and skipped.
    if (resolved == nullptr) {
      QLOG_WARN(kScanLogTarget, "mDNS 扫描: 收到非解析事件, 忽略 — {}", mdns::debug_string(*event));
      continue;
    }
    if (auto entry = to_entry(resolved->service)) found.push_back(std::move(*entry));
  }
  co_return found;
}

}  // namespace qarno::mijia::api::gateway
