/*
 * Builds and serves the core device of a virtual accessory. build_hap_virtual_device finds the
 * accessory's primary service and maps its HAP type to a device type. It then wraps each
 * characteristic that carries an attribute id as a HapVirtualAttribute, keyed by that id. The
 * helper mappers translate HAP types and permissions into core types, and HapVirtualDevice answers
 * attribute lookups and its single service from the resulting map.
 */
#include "integration/qarno-hap/src/device/virtual_accessory.hpp"

#include <algorithm>
#include <string>

namespace qarno::hap::device::virtual_accessory {

AttributePtr HapVirtualDevice::get_attribute(std::string_view iid) const {
  // The map's std::less<> comparator lets a string_view key be looked up without building a
  // std::string; an unknown id gives a null pointer.
  auto it = attributes_.find(iid);
  return it == attributes_.end() ? nullptr : it->second;
}

std::vector<core::model::service::ServiceInstance> HapVirtualDevice::services() const {
  return {core::model::service::ServiceInstance{"default", attributes(), service_type_of(device_type_)}};
}

std::vector<AttributePtr> HapVirtualDevice::attributes() const {
  std::vector<AttributePtr> out;
  out.reserve(attributes_.size());
  // Output follows the map's key order, so attributes come back sorted by id rather than in
  // characteristic order.
  for (const auto& [id, attr] : attributes_) out.push_back(attr);
  return out;
}

ServiceType service_type_of(const DeviceType& type) {
  using K = DeviceType::Kind;
  switch (type.kind()) {
    case K::Lightbulb: return ServiceType::Lightbulb;
    case K::Outlet: return ServiceType::Outlet;
    case K::WindowCovering: return ServiceType::WindowCovering;
    case K::Fan: return ServiceType::Fan;
    case K::AirPurifier: return ServiceType::AirPurifier;
    case K::AirConditioner: return ServiceType::AirConditioner;
    // Kinds with no service of their own (sensors, custom, unknown) fall through to the
    // temperature-humidity sensor service.
    case K::Sensor:
    case K::TemperatureHumiditySensor:
    case K::Custom:
    case K::Unknown: break;
  }
  return ServiceType::TemperatureHumiditySensor;
}

std::optional<DeviceType> device_type_of_primary(const types::HapType& service) {
  using H = types::HapType::Kind;
  using K = DeviceType::Kind;
  switch (service.kind()) {
    case H::AirPurifier: return DeviceType(K::AirPurifier);
    // Both fan service kinds map to the one Fan device type.
    case H::Fan:
    case H::FanV2: return DeviceType(K::Fan);
    case H::HeaterCooler: return DeviceType(K::AirConditioner);
    case H::Lightbulb: return DeviceType(K::Lightbulb);
    case H::Outlet: return DeviceType(K::Outlet);
    case H::TemperatureSensor: return DeviceType(K::TemperatureHumiditySensor);
    case H::WindowCovering: return DeviceType(K::WindowCovering);
    default: return std::nullopt;
  }
}

AttributeType attribute_type_of(const types::HapType& characteristic) {
  return core::model::attribute::from_str(characteristic.name()).value_or(AttributeType::Unknown);
}

std::vector<AttributeAccess> access_of(const std::vector<types::Perm>& perms) {
  std::vector<AttributeAccess> out;
  for (types::Perm p : perms) {
    switch (p) {
      case types::Perm::PairedRead: out.push_back(AttributeAccess::Read); break;
      case types::Perm::PairedWrite: out.push_back(AttributeAccess::Write); break;
      case types::Perm::Events: out.push_back(AttributeAccess::Notify); break;
      default: break;
    }
  }
  // Permissions with none of paired read, paired write or events still yield Read, so no attribute
  // ends up without access.
  if (out.empty()) out.push_back(AttributeAccess::Read);
  return out;
}

tl::expected<core::model::device::DevicePtr, HapError> build_hap_virtual_device(
    const accessory::Accessory& accessory, std::optional<std::int64_t> device_aid) {
  // The row id, when given, takes the place of the aid: device_aid 7 gives device id
  // "hap.virtual.7" and serial number "7".
  const std::int64_t id = device_aid.value_or(accessory.aid());
  const auto& services = accessory.object().services;
  // When several services are flagged primary, the first one in the list decides the device type.
  auto primary = std::find_if(services.begin(), services.end(), [](const auto& s) { return s.primary; });
  if (primary == services.end()) return tl::unexpected(HapError::anyhow("virtual accessory: no primary service"));
  auto type = device_type_of_primary(primary->hap_type);
  if (!type)
    return tl::unexpected(HapError::anyhow("unsupported virtual primary service " + primary->hap_type.debug_string()));

  DeviceInfo info;
  info.name = "Virtual " + type->to_string();
  info.manufacturer = "Qarno";
  info.model = "virtual";
  info.serial_number = std::to_string(id);

  std::map<std::string, AttributePtr, std::less<>> attributes;
  for (const auto& service : services) {
    for (const auto& c : service.characteristics) {
      // Characteristics without an attribute id are left out of the device; a repeated id
      // overwrites the earlier entry in the map.
      if (!c->attr_id) continue;
      attributes[*c->attr_id] = std::make_shared<HapVirtualAttribute>(*c->attr_id, attribute_type_of(c->hap_type),
                                                                      access_of(c->perms), c->default_value);
    }
  }
  return std::make_shared<HapVirtualDevice>("hap.virtual." + std::to_string(id), std::move(info), std::move(*type),
                                            std::move(attributes));
}

}  // namespace qarno::hap::device::virtual_accessory
