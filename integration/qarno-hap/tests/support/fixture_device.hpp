/*
 * Builds in-memory devices for the mapping tests. make_fixture_device creates a FixtureDevice,
 * then calls add once per attribute that the device kind offers. add numbers each attribute and
 * keeps it in a flat list for lookups by id. It also files the attribute under the service of the
 * given service type, creating that service when the type is first seen. So lookups by id and
 * lookups by (service type, attribute type) return the same shared attribute objects.
 */
#pragma once
// Core devices for the HomeKit mapping tests, shaped like the Mi Home
// devices: services of core service types holding typed attributes, looked
// up by (service type, attribute type).

#include "qarno-core/src/model/device/device.hpp"

#include <nlohmann/json.hpp>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace qarno::hap::test {

using core::model::attribute::AttributePtr;
using core::model::attribute::AttributeType;
using core::model::device::DeviceInfo;
using core::model::device::DeviceType;
using core::model::service::ServiceType;

// An attribute whose id and type are fixed at construction; its bounds stay empty until range is
// called.
class FixtureAttribute final : public core::model::attribute::Attribute {
 public:
  FixtureAttribute(std::string iid, AttributeType type) : iid_(std::move(iid)), type_(type) {}

  // Sets all three bounds at once and returns the attribute, so the call can be chained on the
  // result of FixtureDevice::add, as in add(...).range(1, 100, 1).
  FixtureAttribute& range(nlohmann::json min, nlohmann::json max, nlohmann::json step) {
    min_ = std::move(min);
    max_ = std::move(max);
    step_ = std::move(step);
    return *this;
  }

  const std::string& iid() const override { return iid_; }
  AttributeType attr_type() const override { return type_; }
  // Each bound is an empty optional unless range was called.
  std::optional<nlohmann::json> max_value() const override { return max_; }
  std::optional<nlohmann::json> min_value() const override { return min_; }
  std::optional<nlohmann::json> step_value() const override { return step_; }
  const std::vector<core::model::attribute::AttributeAccess>& access() const override { return access_; }

 private:
  std::string iid_;
  AttributeType type_;
  std::optional<nlohmann::json> min_, max_, step_;
  // Nothing in this class changes the list, so every fixture attribute offers only Read.
  std::vector<core::model::attribute::AttributeAccess> access_{core::model::attribute::AttributeAccess::Read};
};

class FixtureDevice final : public core::model::device::Device {
 public:
  // Manufacturer and model are the same for every fixture, and the serial number repeats the did;
  // mutable_info lets a test change them afterwards.
  FixtureDevice(std::string did, DeviceType type, std::string name) : did_(std::move(did)), type_(std::move(type)) {
    info_.name = std::move(name);
    info_.manufacturer = "Xiaomi";
    info_.model = "fixture.model.v1";
    info_.serial_number = did_;
  }

  // Adds an attribute "<did>.attr.<n>" of `type` to a service of
  // `service_type` (made on first use) and returns it for further set-up.
  FixtureAttribute& add(ServiceType service_type, AttributeType type) {
    // The number counts attributes across all services, plus one, so ids follow call order: the
    // third add on device "d1" yields "d1.attr.3".
    auto attr = std::make_shared<FixtureAttribute>(did_ + ".attr." + std::to_string(all_.size() + 1), type);
    all_.push_back(attr);
    ServiceInstanceData* service = nullptr;
    // If several services matched, the last would win, but add only ever creates one service per
    // type.
    for (auto& s : services_)
      if (s.type == service_type) service = &s;
    // The pointer is taken after emplace_back and is used only on the next line, so a reallocation
    // of services_ cannot leave it dangling.
    if (!service) service = &services_.emplace_back(ServiceInstanceData{service_type, {}});
    service->attributes.push_back(attr);
    return *attr;
  }

  DeviceInfo& mutable_info() { return info_; }

  DeviceType device_type() const override { return type_; }
  const std::string& did() const override { return did_; }
  const DeviceInfo& info() const override { return info_; }
  // Linear scan of every attribute; returns null for an unknown id.
  AttributePtr get_attribute(std::string_view iid) const override {
    for (const auto& a : all_)
      if (a->iid() == iid) return a;
    return nullptr;
  }
  // Collects matches from every service of that type, in service order and then in insertion
  // order; the result is empty when nothing matches.
  std::vector<AttributePtr> get_attributes_by_type(ServiceType service_type, AttributeType type) const override {
    std::vector<AttributePtr> out;
    for (const auto& s : services_)
      if (s.type == service_type)
        for (const auto& a : s.attributes)
          if (a->attr_type() == type) out.push_back(a);
    return out;
  }
  using core::model::device::Device::get_attributes_by_type;
  std::vector<core::model::service::ServiceInstance> services() const override {
    std::vector<core::model::service::ServiceInstance> out;
    for (const auto& s : services_)
      out.push_back({"svc", std::vector<AttributePtr>(s.attributes.begin(), s.attributes.end()), s.type});
    return out;
  }
  std::vector<AttributePtr> attributes() const override { return {all_.begin(), all_.end()}; }
  std::string_view domain() const override { return "mijia"; }

 private:
  // Holds the same shared attributes as all_, grouped by service type.
  struct ServiceInstanceData {
    ServiceType type;
    std::vector<std::shared_ptr<FixtureAttribute>> attributes;
  };
  std::string did_;
  DeviceType type_;
  DeviceInfo info_;
  std::vector<ServiceInstanceData> services_;
  std::vector<std::shared_ptr<FixtureAttribute>> all_;
};

// A device of `type` with the attributes a Mi Home device of that type maps
// through (every template characteristic that a device can offer), ids
// "<did>.attr.<n>"; Unknown for a type without a template.
inline std::shared_ptr<FixtureDevice> make_fixture_device(const std::string& did, const DeviceType& type,
                                                          const std::string& name) {
  using S = ServiceType;
  using A = AttributeType;
  using Kind = DeviceType::Kind;
  auto d = std::make_shared<FixtureDevice>(did, type, name);
  switch (type.kind()) {
    case Kind::Lightbulb:
      d->add(S::Lightbulb, A::PowerState);
      // The range values reach the mapping through min_value, max_value and step_value exactly as
      // written here.
      d->add(S::Lightbulb, A::Brightness).range(1, 100, 1);
      d->add(S::Lightbulb, A::ColorTemperature).range(153, 370, 1);
      break;
    case Kind::Outlet: d->add(S::Outlet, A::PowerState); break;
    case Kind::Fan:
      d->add(S::Fan, A::Active);
      d->add(S::Fan, A::RotationSpeed).range(0, 100, 1);
      break;
    case Kind::WindowCovering:
      d->add(S::WindowCovering, A::CurrentPosition).range(0, 100, 1);
      d->add(S::WindowCovering, A::TargetPosition).range(0, 100, 1);
      d->add(S::WindowCovering, A::PositionState);
      break;
    case Kind::AirPurifier:
      d->add(S::AirPurifier, A::Active);
      d->add(S::AirPurifier, A::RotationSpeed).range(0, 100, 1);
      d->add(S::AirPurifier, A::AirParticulateDensity);
      // An air purifier also files temperature and humidity under their own sensor services, so
      // services() returns three entries for it.
      d->add(S::TemperatureSensor, A::CurrentTemperature);
      d->add(S::HumiditySensor, A::CurrentRelativeHumidity);
      break;
    case Kind::AirConditioner:
      d->add(S::AirConditioner, A::Active);
      d->add(S::AirConditioner, A::CurrentTemperature);
      d->add(S::AirConditioner, A::RotationSpeed).range(0, 100, 1);
      break;
    case Kind::TemperatureHumiditySensor:
      d->add(S::TemperatureHumiditySensor, A::CurrentTemperature);
      d->add(S::TemperatureHumiditySensor, A::CurrentRelativeHumidity);
      break;
    // Any other kind gets a device with no services and no attributes.
    default: break;
  }
  return d;
}

}  // namespace qarno::hap::test
