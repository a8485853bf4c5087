#pragma once
// The scan for Xiaomi central gateways on the local network: a browse for
// "_miot-central._tcp.local." through the process's mDNS service for a given
// time, each resolved instance's "profile" TXT entry decoded.

#include "integration/qarno-mijia/src/api/response.hpp"
#include "integration/qarno-mijia/src/types/error.hpp"
#include "qarno-core/src/mdns/core_mdns.hpp"

#include <boost/asio/awaitable.hpp>
#include <tl/expected.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace qarno::mijia::api::gateway {

inline constexpr std::string_view kCentralGatewayService = "_miot-central._tcp.local.";

// The scan's length for a requested number of seconds: 0 means 10, and
// anything beyond 300 is 300 (a longer scan only holds a connection open).
std::chrono::seconds scan_duration(std::uint64_t requested_seconds);

// The profile of the decoded "profile" bytes (at least 23): did from bytes 1
// to 8 (big-endian), group id from bytes 9 to 16 (little-endian, 16 hex
// digits), role from the upper four bits of byte 20, suite_mqtt from bit 1 of
// byte 22. None when there are fewer than 23 bytes.
std::optional<response::GatewayProfile> decode_gateway_profile(std::span<const std::uint8_t> bytes);

// Browses for `duration` and answers every resolved instance with a usable
// profile, in the order resolved (an instance resolved twice is listed
// twice). It answers only when the time is over or the browse's event stream
// ends. A browse that cannot start is an `ApiError` with the mDNS error's
// text. Warnings (target qarno_mijia::api::gateway) name dropped instances.
boost::asio::awaitable<tl::expected<std::vector<response::ScannedGatewayResponse>, MIoTError>> scan_central_gateways(
    const core::mdns::CoreMdns& mdns, std::chrono::seconds duration);

}  // namespace qarno::mijia::api::gateway
