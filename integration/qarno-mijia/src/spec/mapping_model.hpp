#pragma once
// A mapping rule (`DeviceMappingModel`): which MIoT services and properties
// of a kind of device become which core services and attributes, and which
// core device type the device becomes. Kept as TOML text in
// mijia_mapping_rule.rule_context:
//
//   [device]
//   spec_type = "light"
//   device_type = "Lightbulb"
//   [[services]]
//   mi_service_spec_type = "light"
//   service_type = "Lightbulb"
//   [[services.attributes]]
//   mi_property_spec_type = "on"
//   attribute_type = "PowerState"
//
// Other keys are ignored; types are written by their variant names.

#include "qarno-core/src/model/attribute/types.hpp"
#include "qarno-core/src/model/device/types.hpp"
#include "qarno-core/src/model/service/types.hpp"

#include <tl/expected.hpp>

#include <string>
#include <string_view>
#include <vector>

namespace qarno::mijia::spec {

using qarno::core::model::attribute::AttributeType;
using qarno::core::model::device::DeviceType;
using qarno::core::model::service::ServiceType;

struct ServiceAttributeMapping {
  std::string mi_property_spec_type;  // short name of a MIoT property type
  AttributeType attribute_type = AttributeType::Unknown;
};

struct DeviceServiceMapping {
  std::string mi_service_spec_type;  // short name of a MIoT service type
  ServiceType service_type = ServiceType::AirConditioner;
  std::vector<ServiceAttributeMapping> attributes;  // none when the key is missing
};

struct DeviceSection {
  std::string spec_type;  // the MIoT device type the rule is written for; not used to map
  DeviceType device_type = DeviceType::Kind::Unknown;
};

// Why a rule text cannot be read: a TOML syntax error (with its line and
// column) or a key that is missing or of the wrong kind (with its path).
class MappingParseError {
 public:
  explicit MappingParseError(std::string message) : message_(std::move(message)) {}
  const std::string& message() const { return message_; }
  std::string to_string() const { return message_; }
  // TOML parse error { message: "..." }.
  std::string debug_string() const;

 private:
  std::string message_;
};

struct DeviceMappingModel {
  DeviceSection device;
  std::vector<DeviceServiceMapping> services;  // none when the key is missing

  static tl::expected<DeviceMappingModel, MappingParseError> from_toml(std::string_view text);
};

}  // namespace qarno::mijia::spec
