// The models of virtual accessories: every characteristic of the device
// type's template, its value kept in the core state under an attribute id
// of its own.

#include "integration/qarno-hap/src/mapper/mapper.hpp"
#include "integration/qarno-hap/src/mapper/service/information.hpp"
#include "integration/qarno-hap/src/types/hap_type.hpp"

#include <string>

namespace qarno::hap::mapper::mapper {
namespace {

using types::Format;

// The value a virtual characteristic starts with when its template gives
// neither a default nor a minimum.
nlohmann::json zero_of(Format format) {
  // Tlv8 and Data share an empty JSON array as their zero.
  switch (format) {
    case Format::Bool: return false;
    case Format::UInt8:
    case Format::UInt16:
    case Format::UInt32:
    case Format::UInt64:
    case Format::Int32: return 0;
    case Format::Float: return 0.0;
    case Format::String: return "";
    case Format::Tlv8:
    case Format::Data: return nlohmann::json::array();
  }
  // Reached only for a Format value outside the cases above.
  return nullptr;
}

}  // namespace

CharacteristicModel HapMapperInner::to_virtual_char(IidCounter& counter, MapperCharacteristicModel t,
                                                    std::int64_t aid) {
  // The iid is taken before `from_template` runs, and the same number goes into both the
  // characteristic and its attribute id.
  const std::int64_t iid = counter.next();
  CharacteristicModel c = from_template(std::move(t));
  c.iid = iid;
  // The starting value is the template's default, else its minimum, else the format's zero. For
  // example, a UInt8 template with min_value 10 and no default starts at 10.
  if (c.default_value.is_null()) c.default_value = c.min_value ? *c.min_value : zero_of(c.format);
  // Unique per accessory and characteristic: aid 3 with iid 12 gives "hap.virtual.3.12".
  c.attr_id = "hap.virtual." + std::to_string(aid) + "." + std::to_string(iid);
  return c;
}

tl::expected<ServiceModel, HapError> HapMapperInner::to_virtual_service(IidCounter& counter, MapperServiceModel s,
                                                                        std::int64_t aid) const {
  ServiceModel service;
  // Required characteristics take iids before optional ones, and all of them come before the
  // service itself, so the service's iid is the largest in its block.
  for (auto* list : {&s.required, &s.optional})
    for (auto& ch : *list) service.characteristics.push_back(to_virtual_char(counter, std::move(ch), aid));
  // The type is checked only after the characteristics have consumed iids; a failure here fails
  // the whole accessory build.
  if (!types::HapType::from_str(s.service_type)) return tl::unexpected(HapError::enum_parse_error());
  service.iid = counter.next();
  service.hap_type = std::move(s.service_type);
  service.hidden = false;
  service.primary = s.primary;
  return service;
}

tl::expected<AccessoryModel, HapError> HapMapperInner::build_virtual_accessory_model(
    const core::model::device::DeviceType& type, std::int64_t aid) const {
  core::model::device::DeviceInfo info;
  info.name = "Virtual " + type.to_string();
  info.manufacturer = "Qarno";
  info.model = "virtual";
  info.serial_number = std::to_string(aid);
  info.firmware_revision = "v1.0.0";

  IidCounter counter;
  AccessoryModel model;
  // The information service goes first on this fresh counter, so the template services start at
  // iid 11; Identify defaults to false.
  model.services.push_back(service::information::to_information_service_model(info, counter, false));
  auto tmpl = get_mapper_model(type);
  if (!tmpl) return tl::unexpected(tmpl.error());
  // Services follow template order, and the first one that fails ends the build with its error.
  for (auto& s : tmpl->service) {
    auto service = to_virtual_service(counter, std::move(s), aid);
    if (!service) return tl::unexpected(service.error());
    model.services.push_back(std::move(*service));
  }
  // Marks the model as keeping its values in the core state, under the attribute ids set in
  // `to_virtual_char`.
  model.value_mode = parser::model::ValueMode::State;
  return model;
}

}  // namespace qarno::hap::mapper::mapper
