#pragma once
// Reading the model vocabularies from TOML documents (mapping files, accessory
// model files). Data-less variants are their name as a string; a custom
// device type is a table with the single key "Custom" and a name string.
// Error texts name the problem and, for an unknown name, list the expected
// names.

#include "qarno-core/src/model/attribute/types.hpp"
#include "qarno-core/src/model/device/types.hpp"
#include "qarno-core/src/model/service/types.hpp"

#include <tl/expected.hpp>
#include <toml++/toml.h>

#include <string>
#include <string_view>

namespace qarno::core::model {

tl::expected<device::DeviceType, std::string> device_type_from_toml(const toml::node& node);
tl::expected<service::ServiceType, std::string> service_type_from_toml(const toml::node& node);
tl::expected<attribute::AttributeType, std::string> attribute_type_from_toml(const toml::node& node);

// The name error texts give a TOML value's kind: "string", "integer",
// "floating point", "boolean", "date", "time", "date-time", "sequence", "map".
std::string_view toml_kind_name(const toml::node& node);

}  // namespace qarno::core::model
