#pragma once
// The abstract device every integration registers with the core.

#include "qarno-core/src/model/attribute/attribute.hpp"
#include "qarno-core/src/model/device/types.hpp"
#include "qarno-core/src/model/service/service.hpp"

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace qarno::core::model::device {

// Held through shared handles: a device object is shared by its integration,
// the device registry and every event that carries it. Every operation
// answers at once and cannot fail; implementations must be safe to call from
// any thread. Downcast with dynamic_cast / std::dynamic_pointer_cast.
class Device {
 public:
  virtual ~Device() = default;

  virtual DeviceType device_type() const = 0;
  // The device id; identifies one device in the registry.
  virtual const std::string& did() const = 0;
  virtual const DeviceInfo& info() const = 0;
  virtual attribute::AttributePtr get_attribute(std::string_view iid) const = 0;
  virtual std::vector<attribute::AttributePtr> get_attributes_by_type(attribute::AttributeType type) const {
    (void)type;
    return {};
  }
  // The attributes of type `type` within the device's services of type
  // `service_type` (what the HomeKit mapping asks); empty by default.
  virtual std::vector<attribute::AttributePtr> get_attributes_by_type(service::ServiceType service_type,
                                                                      attribute::AttributeType type) const {
    (void)service_type;
    (void)type;
    return {};
  }
  virtual std::vector<service::ServiceInstance> services() const = 0;
  virtual std::vector<attribute::AttributePtr> attributes() const = 0;
  // Family of the implementation: "mijia", "virtual".
  virtual std::string_view domain() const = 0;
};

using DevicePtr = std::shared_ptr<Device>;

}  // namespace qarno::core::model::device
