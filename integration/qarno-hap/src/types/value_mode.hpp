#pragma once
// How the HAP endpoints reach the core for one accessory's characteristics.
// Read from and written to the accessory model file (`value_mode`) by its
// text form, exactly.

#include <tl/expected.hpp>

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace qarno::hap::types::value_mode {

enum class ValueMode : std::uint8_t {
  Sync,       // reads ask the device (the state machine's own time-out); writes are device commands
  SyncWrite,  // reads ask the device with a 100 ms time-out; writes are device commands
  State,      // reads give the core's stored values; writes change only the stored value
};

inline constexpr std::array<std::string_view, 3> kValueModeTexts = {"Sync", "SyncWrite", "State"};

constexpr std::string_view as_str(ValueMode m) noexcept { return kValueModeTexts[static_cast<std::size_t>(m)]; }

}  // namespace qarno::hap::types::value_mode
