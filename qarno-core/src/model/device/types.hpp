#pragma once
// Vocabulary of device kinds and the accessory-information record that every
// device carries.

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qarno::core::model::device {

// The kind of a device. Nine kinds carry no data; `Custom` carries a name.
class DeviceType {
 public:
  enum class Kind : std::uint8_t {
    Lightbulb,
    Sensor,
    TemperatureHumiditySensor,
    Outlet,
    WindowCovering,
    Fan,
    AirPurifier,
    AirConditioner,
    Custom,
    Unknown,
  };

  // A data-less kind. `Kind::Custom` through this constructor has an empty
  // name; use `custom` to give it one.
  constexpr DeviceType(Kind kind) : kind_(kind) {}  // NOLINT(google-explicit-constructor)
  static DeviceType custom(std::string name) {
    DeviceType t(Kind::Custom);
    t.name_ = std::move(name);
    return t;
  }

  Kind kind() const { return kind_; }
  // The name of a `Custom` type; empty for every other kind.
  const std::string& custom_name() const { return name_; }

  // Text for people and logs: the variant name, or a `Custom` type's own name.
  std::string to_string() const;
  // Name text: the variant name, "Custom" for every custom type.
  std::string_view as_ref() const;

  friend bool operator==(const DeviceType&, const DeviceType&) = default;

 private:
  Kind kind_;
  std::string name_;  // only for Kind::Custom
};

// Accessory-information record of a device. Written to JSON with all twelve
// keys in field order, absent optionals as null.
struct DeviceInfo {
  std::string name{};
  std::string manufacturer{};
  std::string model{};
  std::string serial_number{};
  std::optional<std::uint32_t> accessory_flags{};
  std::optional<std::string> application_matching_identifier{};
  std::optional<std::string> configured_name{};
  std::optional<std::string> firmware_revision{};
  std::optional<std::string> hardware_finish{};
  std::optional<std::string> hardware_revision{};
  std::optional<std::string> product_data{};
  std::optional<std::string> software_revision{};

  friend bool operator==(const DeviceInfo&, const DeviceInfo&) = default;
};

void to_json(nlohmann::ordered_json& j, const DeviceInfo& info);
void to_json(nlohmann::json& j, const DeviceInfo& info);

}  // namespace qarno::core::model::device
