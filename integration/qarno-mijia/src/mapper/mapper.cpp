/*
 * Builds core attributes for one device from its MIoT specification and a mapping rule.
 * `attrs_from_device_mapping` first parses the short name of every spec service and property once.
 * It then matches each rule attribute against them and builds a `MiotAttribute` with access codes,
 * bounds and a converter, grouped by core service type. `services_from_mapping` then turns each
 * group into one `ServiceInstance` that holds the attributes through shared pointers.
 */
#include "integration/qarno-mijia/src/mapper/mapper.hpp"

#include "integration/qarno-mijia/src/mapper/convert.hpp"

#include <memory>
#include <optional>

namespace qarno::mijia::mapper {
namespace {

using qarno::core::model::attribute::AttributeAccess;
using qarno::core::unit::UnitConverter;
using Json = nlohmann::json;

// Access strings other than "read", "write" and "notify" are skipped; repeated ones are kept, in
// order.
std::vector<AttributeAccess> access_codes(const std::vector<std::string>& access) {
  std::vector<AttributeAccess> out;
  for (const auto& a : access) {
    if (a == "read") out.push_back(AttributeAccess::Read);
    else if (a == "write") out.push_back(AttributeAccess::Write);
    else if (a == "notify") out.push_back(AttributeAccess::Notify);
  }
  return out;
}

// 1,000,000 / kelvin, or none for a bound that is not a non-zero integer.
std::optional<Json> mired_of(const Json& kelvin) {
  auto m = convert::kelvin_to_mired()->to(kelvin);
  // A conversion refusal becomes an empty bound rather than an error.
  if (!m) return std::nullopt;
  return std::move(*m);
}

MiotAttribute build_attribute(const spec::SpecService& service, const spec::SpecProperty& property,
                              std::string_view did, const spec::ServiceAttributeMapping& mapping,
                              const std::string& short_name) {
  std::optional<Json> min_value, max_value, step_value;
  // Bounds are taken only from a range of exactly three entries [min, max, step]; any other shape
  // leaves all three empty.
  if (property.value_range && property.value_range->size() == 3) {
    min_value = (*property.value_range)[0];
    max_value = (*property.value_range)[1];
    step_value = (*property.value_range)[2];
  }
  bool kelvin = false;
  // Applies only to a kelvin property that has both bounds. For a range of [2700, 6500, 1], the
  // new minimum comes from 6500 and the new maximum from 2700, because mired falls as kelvin
  // rises. A bound that cannot be converted becomes empty.
  if (property.unit && *property.unit == "kelvin" && min_value && max_value) {
    // The larger kelvin bound is the smaller mired one; the step stays.
    auto new_min = mired_of(*max_value);
    auto new_max = mired_of(*min_value);
    min_value = std::move(new_min);
    max_value = std::move(new_max);
    kelvin = true;
  }
  std::shared_ptr<const UnitConverter> converter;
  // An `Active` attribute gets `bool_to_int` only when the property's short name is "on"; any
  // other `Active` property and any unlisted type get no converter here.
  switch (mapping.attribute_type) {
    case AttributeType::Active:
      if (short_name == "on") converter = convert::bool_to_int();
      break;
    case AttributeType::CurrentHeaterCoolerState: converter = convert::heater_cooler_state(); break;
    case AttributeType::PositionState: converter = convert::curtain_position_state(); break;
    case AttributeType::RotationSpeed: converter = convert::fan_level_rotation_speed(); break;
    default: break;
  }
  // The kelvin converter is used only when the switch chose none, so a type-specific converter
  // wins.
  if (!converter && kelvin) converter = convert::kelvin_to_mired();
  return MiotAttribute(device::attribute_id_of(did, service.iid, property.iid), access_codes(property.access),
                       std::move(max_value), std::move(min_value), std::move(step_value), service.iid, property.iid,
                       std::move(converter), mapping.attribute_type);
}

}  // namespace

MappedAttributes attrs_from_device_mapping(const spec::SpecInfo& spec, std::string_view did,
                                           const spec::DeviceMappingModel& rule) {
  // Short names are computed once per specification entry.
  std::vector<std::optional<std::string>> service_names;
  std::vector<std::vector<std::optional<std::string>>> property_names;
  for (const auto& service : spec.services) {
    service_names.push_back(spec::SpecType::parse(service.type));
    auto& names = property_names.emplace_back();
    for (const auto& property : service.properties) names.push_back(spec::SpecType::parse(property.type));
  }
  MappedAttributes out;
  for (const auto& s : rule.services) {
    for (const auto& a : s.attributes) {
      for (std::size_t v = 0; v < spec.services.size(); ++v) {
        if (service_names[v] != s.mi_service_spec_type) continue;
        const auto& service = spec.services[v];
        for (std::size_t p = 0; p < service.properties.size(); ++p) {
          if (property_names[v][p] != a.mi_property_spec_type) continue;
          // Every match is appended, so one rule attribute yields several attributes when several
          // spec properties under matching services share its short name.
          out[s.service_type].push_back(build_attribute(service, service.properties[p], did, a, *property_names[v][p]));
        }
      }
    }
  }
  return out;
}

std::vector<ServiceInstance> services_from_mapping(MappedAttributes mapped) {
  std::vector<ServiceInstance> out;
  for (auto& [service_type, attrs] : mapped) {
    // The name is built from the numeric service type, e.g. "svc-3". Output order follows the
    // iteration order of `MappedAttributes`.
    ServiceInstance instance{.name = "svc-" + std::to_string(static_cast<int>(service_type)), .attributes = {},
                             .service_type = service_type};
    // The map is taken by value, so moving each attribute into its shared pointer leaves the
    // caller's map untouched.
    for (auto& attr : attrs) instance.attributes.push_back(std::make_shared<MiotAttribute>(std::move(attr)));
    out.push_back(std::move(instance));
  }
  return out;
}

}  // namespace qarno::mijia::mapper
