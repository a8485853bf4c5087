#pragma once
// The HomeKit accessory category of a bridge: stored in `hap_bridge.category`
// and written in JSON by its name; advertised ("ci") and put into the setup
// URI as its HAP category identifier.

#include <nlohmann/json_fwd.hpp>
#include <tl/expected.hpp>

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace qarno::hap::db::types::bridge_category {

enum class BridgeCategory : std::uint8_t {
  Other,
  Bridge,
  Fan,
  GarageDoorOpener,
  Lightbulb,
  DoorLock,
  Outlet,
  Switch,
  Thermostat,
  Sensor,
  SecuritySystem,
  Door,
  Window,
  WindowCovering,
  ProgrammableSwitch,
  RangeExtender,
  IpCamera,
  VideoDoorbell,
  AirPurifier,
  AirHeater,
  AirConditioner,
  AirHumidifier,
  AirDehumidifier,
  AppleTv,
  Speaker,
  Airport,
  Sprinkler,
  Faucet,
  ShowerHead,
  Television,
  TargetController,
  WiFiRouter,
  AudioReceiver,
  TelevisionSetTopBox,
  TelevisionStreamingStick,
};

inline constexpr std::size_t kBridgeCategoryCount = 35;

// Names, indexed by the enumeration's value.
inline constexpr std::array<std::string_view, kBridgeCategoryCount> kBridgeCategoryNames = {
    "Other",          "Bridge",           "Fan",
    "GarageDoorOpener", "Lightbulb",      "DoorLock",
    "Outlet",         "Switch",           "Thermostat",
    "Sensor",         "SecuritySystem",   "Door",
    "Window",         "WindowCovering",   "ProgrammableSwitch",
    "RangeExtender",  "IpCamera",         "VideoDoorbell",
    "AirPurifier",    "AirHeater",        "AirConditioner",
    "AirHumidifier",  "AirDehumidifier",  "AppleTv",
    "Speaker",        "Airport",          "Sprinkler",
    "Faucet",         "ShowerHead",       "Television",
    "TargetController", "WiFiRouter",     "AudioReceiver",
    "TelevisionSetTopBox", "TelevisionStreamingStick",
};

// HAP category identifiers, indexed by the enumeration's value (HAP leaves
// 25 unused).
inline constexpr std::array<std::uint8_t, kBridgeCategoryCount> kHapCategoryIds = {
    1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15, 16, 17, 18,
    19, 20, 21, 22, 23, 24, 26, 27, 28, 29, 30, 31, 32, 33, 34, 35, 36,
};

constexpr std::string_view name(BridgeCategory c) noexcept { return kBridgeCategoryNames[static_cast<std::size_t>(c)]; }
constexpr std::uint8_t hap_category_id(BridgeCategory c) noexcept {
  return kHapCategoryIds[static_cast<std::size_t>(c)];
}

// Exact name (case-sensitive, whole text); none for any other text.
tl::expected<BridgeCategory, std::string> parse_bridge_category(std::string_view text);

// JSON form: the name as a string. Reading throws nlohmann's type error for
// a value that is not one of the names (the HTTP body readers turn it into a
// client error).
void to_json(nlohmann::json& j, BridgeCategory c);
void from_json(const nlohmann::json& j, BridgeCategory& c);

}  // namespace qarno::hap::db::types::bridge_category

namespace qarno::hap::db::types {
using bridge_category::BridgeCategory;
}  // namespace qarno::hap::db::types
