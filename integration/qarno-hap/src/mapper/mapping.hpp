#pragma once
// The mapping file (mapping.toml): which core services and attributes may
// stand in for a HomeKit service or characteristic.

#include "qarno-core/src/model/attribute/types.hpp"
#include "qarno-core/src/model/service/types.hpp"

#include <tl/expected.hpp>

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace qarno::hap::mapper::mapping {

struct HapMapping {
  // Core device type name -> HomeKit service type name. Loaded, not used.
  std::map<std::string, std::string> device_type;
  // HomeKit characteristic type name -> core attribute types, tried in order.
  std::map<std::string, std::vector<core::model::attribute::AttributeType>> attr_type;
  // Loaded, not used; empty in the shipped file.
  std::map<std::string, std::map<std::string, std::vector<std::string>>> service_attr_type;
  // HomeKit service type name -> core service types, tried in order.
  std::map<std::string, std::vector<core::model::service::ServiceType>> service_type;
};

// Reads the mapping file. Every core type name (the keys of `device_type`,
// the lists of `attr_type` and `service_type`) must be known; the HomeKit
// names are plain text. The error is the reader's message.
tl::expected<HapMapping, std::string> read_hap_mapping(std::string_view text);

}  // namespace qarno::hap::mapper::mapping
