/*
 * Names device kinds and writes DeviceInfo to JSON. The single write_info template serves both the
 * ordered and the plain nlohmann JSON types, so both forms carry the same twelve keys, with null
 * for absent optionals.
 */
#include "qarno-core/src/model/device/types.hpp"

namespace qarno::core::model::device {

std::string_view DeviceType::as_ref() const {
  switch (kind_) {
    case Kind::Lightbulb: return "Lightbulb";
    case Kind::Sensor: return "Sensor";
    case Kind::TemperatureHumiditySensor: return "TemperatureHumiditySensor";
    case Kind::Outlet: return "Outlet";
    case Kind::WindowCovering: return "WindowCovering";
    case Kind::Fan: return "Fan";
    case Kind::AirPurifier: return "AirPurifier";
    case Kind::AirConditioner: return "AirConditioner";
    case Kind::Custom: return "Custom";
    case Kind::Unknown: return "Unknown";
  }
  return "Unknown";
}

std::string DeviceType::to_string() const {
  // A custom kind shows its own name, for example "Heater", where as_ref would give "Custom".
  if (kind_ == Kind::Custom) return name_;
  return std::string(as_ref());
}

namespace {

template <class BasicJson>
void write_info(BasicJson& j, const DeviceInfo& info) {
  // Turns an engaged optional into its value and an empty one into JSON null, so every key is
  // present either way.
  auto opt = [](const auto& v) -> BasicJson {
    if (v) return BasicJson(*v);
    return BasicJson(nullptr);
  };
  // Reset to an empty object first, which drops any earlier content of j. With ordered_json, the
  // keys then keep this insertion order.
  j = BasicJson::object();
  j["name"] = info.name;
  j["manufacturer"] = info.manufacturer;
  j["model"] = info.model;
  j["serial_number"] = info.serial_number;
  j["accessory_flags"] = opt(info.accessory_flags);
  j["application_matching_identifier"] = opt(info.application_matching_identifier);
  j["configured_name"] = opt(info.configured_name);
  j["firmware_revision"] = opt(info.firmware_revision);
  j["hardware_finish"] = opt(info.hardware_finish);
  j["hardware_revision"] = opt(info.hardware_revision);
  j["product_data"] = opt(info.product_data);
  j["software_revision"] = opt(info.software_revision);
}

}  // namespace

void to_json(nlohmann::ordered_json& j, const DeviceInfo& info) { write_info(j, info); }
void to_json(nlohmann::json& j, const DeviceInfo& info) { write_info(j, info); }

}  // namespace qarno::core::model::device
