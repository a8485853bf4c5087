#pragma once
// Records the intents give back to the assistant.

#include <nlohmann/json.hpp>

#include <string>

namespace qarno::ai::types {

// One device of the inventory, as QarnoListDevices lists it.
struct DeviceItem {
  std::string did;
  std::string name;         // the display name as stored, not trimmed or normalised
  std::string device_type;  // DeviceType::as_ref: "Lightbulb", ..., "Custom", "Unknown"
};

// {"device_type":...,"did":...,"name":...}
void to_json(nlohmann::json& j, const DeviceItem& item);

}  // namespace qarno::ai::types
