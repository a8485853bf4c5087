#include "integration/qarno-hap/src/device/virtual_accessory.hpp"

namespace qarno::hap::device::virtual_accessory {

AttributePtr HapVirtualDevice::get_attribute(std::string_view iid) const {
  auto it = attributes_.find(iid);
  return it == attributes_.end() ? nullptr : it->second;
}

std::vector<core::model::service::ServiceInstance> HapVirtualDevice::services() const {
  return {core::model::service::ServiceInstance{"default", attributes(), service_type_of(device_type_)}};
}

std::vector<AttributePtr> HapVirtualDevice::attributes() const {
  std::vector<AttributePtr> out;
  out.reserve(attributes_.size());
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
  if (out.empty()) out.push_back(AttributeAccess::Read);
  return out;
}

}  // namespace qarno::hap::device::virtual_accessory
