#pragma once
// Vocabularies of attributes: their kinds, value modes and kinds of access.

#include <nlohmann/json.hpp>

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace qarno::core::model::attribute {

enum class AttributeType : std::uint8_t {
  Info,
  PowerState,
  Brightness,
  ColorTemperature,
  Temperature,
  RelativeHumidity,
  Active,
  CurrentTemperature,
  CurrentRelativeHumidity,
  TargetHumidity,
  CurrentHumidity,
  TargetTemperature,
  CurrentHeaterCoolerState,
  TargetHeaterCoolerState,
  CurrentPosition,
  TargetPosition,
  PositionState,
  RotationSpeed,
  AirParticulateDensity,
  Unknown,
};

// Variant names, indexed by the enumerator's value.
inline constexpr std::array<std::string_view, 20> kAttributeTypeNames = {
    "Info",
    "PowerState",
    "Brightness",
    "ColorTemperature",
    "Temperature",
    "RelativeHumidity",
    "Active",
    "CurrentTemperature",
    "CurrentRelativeHumidity",
    "TargetHumidity",
    "CurrentHumidity",
    "TargetTemperature",
    "CurrentHeaterCoolerState",
    "TargetHeaterCoolerState",
    "CurrentPosition",
    "TargetPosition",
    "PositionState",
    "RotationSpeed",
    "AirParticulateDensity",
    "Unknown",
};

std::string_view to_string(AttributeType type);
// The exact, case-sensitive variant name gives the variant ("Unknown" is an
// ordinary name); any other text gives nothing.
std::optional<AttributeType> from_str(std::string_view text);

void to_json(nlohmann::json& j, AttributeType type);
void to_json(nlohmann::ordered_json& j, AttributeType type);

// How an attribute's value is kept: synchronously with the device, written
// through to it, or only as stored state (the default).
enum class AttributeValueMode : std::uint8_t { Sync, SyncWrite, State };

std::string_view to_string(AttributeValueMode mode);

enum class AttributeAccess : std::uint8_t { Read, Write, Notify };

std::string_view to_string(AttributeAccess access);
void to_json(nlohmann::json& j, AttributeAccess access);
void to_json(nlohmann::ordered_json& j, AttributeAccess access);

}  // namespace qarno::core::model::attribute
