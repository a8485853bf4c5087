#pragma once
// The status flags a bridge advertises in its TXT record ("sf").

#include <cstdint>
#include <string_view>

namespace qarno::hap::proto::mdns::bonjour_types {

enum class BonjourStatusFlag : std::uint8_t {
  Zero = 0,       // paired
  NotPaired = 1,
  WifiNotConfigured = 2,
  ProblemDetected = 4,
};

constexpr std::string_view debug_name(BonjourStatusFlag f) noexcept {
  switch (f) {
    case BonjourStatusFlag::Zero: return "Zero";
    case BonjourStatusFlag::NotPaired: return "NotPaired";
    case BonjourStatusFlag::WifiNotConfigured: return "WifiNotConfigured";
    case BonjourStatusFlag::ProblemDetected: return "ProblemDetected";
  }
  return "Zero";
}

}  // namespace qarno::hap::proto::mdns::bonjour_types

namespace qarno::hap::proto::mdns {
using bonjour_types::BonjourStatusFlag;
}  // namespace qarno::hap::proto::mdns
