#pragma once
// Vocabulary of service kinds.

#include <nlohmann/json.hpp>

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace qarno::core::model::service {

enum class ServiceType : std::uint8_t {
  AirConditioner,
  Outlet,
  Lightbulb,
  TemperatureSensor,
  HumiditySensor,
  TemperatureHumiditySensor,
  BatteryLevel,
  WindowCovering,
  Fan,
  AirPurifier,
};

// Variant names, indexed by the enumerator's value.
inline constexpr std::array<std::string_view, 10> kServiceTypeNames = {
    "AirConditioner", "Outlet",       "Lightbulb",      "TemperatureSensor", "HumiditySensor",
    "TemperatureHumiditySensor", "BatteryLevel", "WindowCovering", "Fan", "AirPurifier",
};

std::string_view to_string(ServiceType type);
// The exact, case-sensitive variant name gives the variant; any other text
// gives nothing.
std::optional<ServiceType> from_str(std::string_view text);

void to_json(nlohmann::json& j, ServiceType type);
void to_json(nlohmann::ordered_json& j, ServiceType type);

}  // namespace qarno::core::model::service
