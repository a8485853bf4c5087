#pragma once
// Virtual accessories as core devices: a light, outlet, fan, ... that exists
// only in the hub. Its values live in the core state under the attribute ids
// of its characteristics, so HomeKit controllers, the web front end and the
// voice assistant all see and change the same values.

#include "integration/qarno-hap/src/types/error.hpp"
#include "integration/qarno-hap/src/types/characteristic.hpp"
#include "integration/qarno-hap/src/types/hap_type.hpp"
#include "qarno-core/src/model/device/device.hpp"

#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "integration/qarno-hap/src/accessory/accessory.hpp"

namespace qarno::hap::device::virtual_accessory {

using core::model::attribute::AttributeAccess;
using core::model::attribute::AttributePtr;
using core::model::attribute::AttributeType;
using core::model::device::DeviceInfo;
using core::model::device::DeviceType;
using core::model::service::ServiceType;

// One characteristic of a virtual accessory. Immutable once built.
class HapVirtualAttribute final : public core::model::attribute::Attribute {
 public:
  HapVirtualAttribute(std::string iid, AttributeType attr_type, std::vector<AttributeAccess> access,
                      nlohmann::json default_value)
      : iid_(std::move(iid)),
        attr_type_(attr_type),
        access_(std::move(access)),
        default_value_(std::move(default_value)) {}

  const std::string& iid() const override { return iid_; }
  AttributeType attr_type() const override { return attr_type_; }
  nlohmann::json default_value() const override { return default_value_; }
  const std::vector<AttributeAccess>& access() const override { return access_; }

 private:
  std::string iid_;
  AttributeType attr_type_;
  std::vector<AttributeAccess> access_;
  nlohmann::json default_value_;
};

// A virtual accessory's core device. Immutable once built; offers no
// attributes by type, so the device-to-HomeKit mapper cannot map it again.
class HapVirtualDevice final : public core::model::device::Device {
 public:
  HapVirtualDevice(std::string did, DeviceInfo info, DeviceType device_type,
                   std::map<std::string, AttributePtr, std::less<>> attributes)
      : did_(std::move(did)),
        info_(std::move(info)),
        device_type_(std::move(device_type)),
        attributes_(std::move(attributes)) {}

  DeviceType device_type() const override { return device_type_; }
  const std::string& did() const override { return did_; }
  const DeviceInfo& info() const override { return info_; }
  AttributePtr get_attribute(std::string_view iid) const override;
  // One service, "default", holding every attribute.
  std::vector<core::model::service::ServiceInstance> services() const override;
  std::vector<AttributePtr> attributes() const override;
  std::string_view domain() const override { return "virtual"; }

 private:
  std::string did_;
  DeviceInfo info_;
  DeviceType device_type_;
  std::map<std::string, AttributePtr, std::less<>> attributes_;
};

// The core device of a virtual accessory that a bridge built from its model
// file: id "hap.virtual.<id>", where <id> is `device_aid` when given (the
// accessory row's own id, which the attribute ids of its model file carry)
// and the accessory's aid otherwise; its type from the first primary
// service; one attribute per characteristic that has an attribute id (a
// later one with the same id replaces the earlier). Fails when no service is
// primary or the primary one is no template's.
tl::expected<core::model::device::DevicePtr, HapError> build_hap_virtual_device(
    const accessory::Accessory& accessory, std::optional<std::int64_t> device_aid = std::nullopt);

// The service type of a virtual device's one service.
ServiceType service_type_of(const DeviceType& type);

// The device type a virtual accessory's primary service stands for, or
// nothing for a service no template has as its primary one.
std::optional<DeviceType> device_type_of_primary(const types::HapType& service);

// Attribute type and access of a virtual characteristic: the attribute type
// named like the HAP type (Unknown otherwise), the permissions reduced to
// read, write and notify (read alone when none of them is present).
AttributeType attribute_type_of(const types::HapType& characteristic);
std::vector<AttributeAccess> access_of(const std::vector<types::Perm>& perms);

}  // namespace qarno::hap::device::virtual_accessory
