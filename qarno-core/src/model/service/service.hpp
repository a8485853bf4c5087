#pragma once
// One service of a device: a named group of its attributes.

#include "qarno-core/src/model/attribute/attribute.hpp"
#include "qarno-core/src/model/service/types.hpp"

#include <string>
#include <vector>

namespace qarno::core::model::service {

// Returned by value from Device::services; the attributes are shared with the
// device.
struct ServiceInstance {
  std::string name;
  std::vector<attribute::AttributePtr> attributes;
  ServiceType service_type;
};

}  // namespace qarno::core::model::service
