/*
 * Converts a core device into a HomeKit accessory model, using the embedded mapping tables and the
 * per-type service templates. convert creates one iid counter and adds the information service.
 * to_services then resolves each template service through get_svc_type and each characteristic
 * through get_attr. Where no attribute fits, it falls back to a fixed unbound value if the
 * template gives one. Every piece draws its iid only after it has been built, so a dropped
 * optional characteristic leaves no gap in the ids.
 */
#include "integration/qarno-hap/src/mapper/mapper.hpp"

#include "integration/qarno-hap/src/mapper/asset.hpp"
#include "integration/qarno-hap/src/mapper/service/information.hpp"
#include "integration/qarno-hap/src/types/hap_type.hpp"
#include "qarno-common/src/log.hpp"

#include <algorithm>
#include <string>

namespace qarno::hap::mapper::mapper {
namespace {

constexpr const char* kLogTarget = "qarno_hap::mapper::mapper";

using core::model::attribute::AttributePtr;
using core::model::attribute::AttributeType;
using core::model::device::Device;
using core::model::device::DeviceType;
using core::model::service::ServiceType;

// A mapping entry for the template's service name wins: the first of its listed core types that
// the device has is used, in list order. Without an entry, the name itself must parse as a core
// service type present on the device. Example: the entry lists A then B and the device has only B,
// so B is returned.
tl::expected<ServiceType, HapError> get_svc_type(const mapping::HapMapping& mapping, std::string_view service_type,
                                                 const Device& device) {
  std::vector<ServiceType> present;
  for (const auto& s : device.services()) present.push_back(s.service_type);
  auto has = [&](ServiceType t) { return std::find(present.begin(), present.end(), t) != present.end(); };

  if (auto it = mapping.service_type.find(std::string(service_type)); it != mapping.service_type.end()) {
    for (ServiceType candidate : it->second)
      if (has(candidate)) return candidate;
    return tl::unexpected(HapError::anyhow("svc_list 中无匹配映射: " + std::string(service_type)));
  }
  auto same = core::model::service::from_str(service_type);
  if (!same) return tl::unexpected(HapError::anyhow("未找到可对应的服务:" + std::string(service_type)));
  if (!has(*same)) return tl::unexpected(HapError::anyhow("svc_list 中无同名映射: " + std::string(service_type)));
  return *same;
}

tl::expected<AttributePtr, HapError> get_attr(const mapping::HapMapping& mapping, const std::string& hap_type,
                                              ServiceType service_type, const Device& device) {
  // Uses the same two-step lookup for attributes, limited to the resolved service type. When
  // several attributes match, the first one the device returns is taken.
  if (auto it = mapping.attr_type.find(hap_type); it != mapping.attr_type.end()) {
    for (AttributeType candidate : it->second) {
      auto found = device.get_attributes_by_type(service_type, candidate);
      if (!found.empty()) return found.front();
    }
    return tl::unexpected(HapError::anyhow("设备上无匹配属性: " + hap_type));
  }
  auto same = core::model::attribute::from_str(hap_type);
  if (!same) return tl::unexpected(HapError::anyhow("Matching variant not found"));
  auto found = device.get_attributes_by_type(service_type, *same);
  if (found.empty()) return tl::unexpected(HapError::anyhow("Miss must attr " + hap_type));
  return found.front();
}

}  // namespace

// Copies every template field except unbound_value. iid, attr_id and event_notifications keep the
// values of a freshly built model.
CharacteristicModel from_template(MapperCharacteristicModel t) {
  CharacteristicModel c;
  c.hap_type = std::move(t.hap_type);
  c.format = t.format;
  c.perms = std::move(t.perms);
  c.default_value = std::move(t.default_value);
  c.max_len = t.max_len;
  c.max_value = std::move(t.max_value);
  c.min_value = std::move(t.min_value);
  c.step_value = std::move(t.step_value);
  c.unit = t.unit;
  c.valid_values = std::move(t.valid_values);
  c.valid_values_range = std::move(t.valid_values_range);
  c.max_data_len = t.max_data_len;
  c.ttl = t.ttl;
  c.pid = t.pid;
  return c;
}

CharacteristicModel unbound_char(IidCounter& counter, MapperCharacteristicModel tmpl) {
  // Read before tmpl is moved into from_template. The caller must pass a template whose
  // unbound_value is set.
  const nlohmann::json value = std::move(*tmpl.unbound_value);
  CharacteristicModel c = from_template(std::move(tmpl));
  // One value in every form a controller may look at, so that none offers
  // another: the valid values, and the range where the template gives one.
  c.default_value = value;
  c.valid_values = std::vector<nlohmann::json>{value};
  // Example: a template range of 0 to 100 with unbound value 50 gives min 50, max 50, valid values
  // [50] and default 50. A template without min or max gets none.
  if (c.min_value) c.min_value = value;
  if (c.max_value) c.max_value = value;
  c.iid = counter.next();
  return c;
}

tl::expected<HapMapper, HapError> HapMapper::create() {
  // A missing embedded file is an error, not an empty mapping.
  auto text = Asset::get("mapping.toml");
  if (!text) return tl::unexpected(HapError::anyhow("mapping.toml not found"));
  return from_mapping_text(*text);
}

tl::expected<HapMapper, HapError> HapMapper::from_mapping_text(std::string_view text) {
  auto mapping = mapping::read_hap_mapping(text);
  if (!mapping) return tl::unexpected(HapError::toml_parse(WrappedError::of(mapping.error())));
  return HapMapper(std::make_shared<const HapMapperInner>(std::move(*mapping)));
}

tl::expected<MapperModel, HapError> HapMapperInner::get_mapper_model(const DeviceType& type) const {
  const std::string name = type.to_string();
  auto text = Asset::get("services/" + name + ".toml");
  if (!text) return tl::unexpected(HapError::anyhow("该设备类型不支持:" + name));
  auto model = parser::mapper_model::read_mapper_model(*text);
  if (!model) return tl::unexpected(HapError::anyhow(model.error()));
  return std::move(*model);
}

tl::expected<CharacteristicModel, HapError> HapMapperInner::to_char(IidCounter& counter,
                                                                    std::string_view service_type,
                                                                    MapperCharacteristicModel tmpl,
                                                                    const Device& device) const {
  // A service that cannot be resolved fails here even when the template has an unbound_value; only
  // a missing attribute falls back.
  auto svc = get_svc_type(mapping_, service_type, device);
  if (!svc) return tl::unexpected(svc.error());
  auto attr = get_attr(mapping_, tmpl.hap_type, *svc, device);
  if (!attr) {
    if (!tmpl.unbound_value) return tl::unexpected(attr.error());
    return unbound_char(counter, std::move(tmpl));
  }
  const auto& a = **attr;

  CharacteristicModel c = from_template(std::move(tmpl));
  // Attribute limits override the template's. An attribute minimum also becomes the default, so
  // min 10 gives default 10.
  if (auto min = a.min_value()) {
    c.min_value = *min;
    c.default_value = *min;
  }
  if (auto max = a.max_value()) c.max_value = *max;
  if (auto step = a.step_value()) c.step_value = *step;
  c.attr_id = a.iid();
  c.iid = counter.next();
  return c;
}

tl::expected<std::vector<ServiceModel>, HapError> HapMapperInner::to_services(IidCounter& counter,
                                                                              const Device& device) const {
  auto tmpl = get_mapper_model(device.device_type());
  if (!tmpl) return tl::unexpected(tmpl.error());
  std::vector<ServiceModel> services;
  for (auto& s : tmpl->service) {
    ServiceModel service;
    for (auto& ch : s.required) {
      // Copied before ch is moved into to_char, so the error line can still name it.
      std::string hap_type = ch.hap_type;
      auto c = to_char(counter, s.service_type, std::move(ch), device);
      if (!c) {
        QLOG_ERROR(kLogTarget, "构建svc:{},必要属性{}失败:{}", s.service_type, hap_type, c.error().to_string());
        return tl::unexpected(c.error());
      }
      service.characteristics.push_back(std::move(*c));
    }
    // A failed optional characteristic is dropped without a log line.
    for (auto& ch : s.optional) {
      auto c = to_char(counter, s.service_type, std::move(ch), device);
      if (c) service.characteristics.push_back(std::move(*c));
    }
    // Checked only after the service's characteristics are built, so an unknown HAP service name
    // fails the whole list even though every characteristic succeeded.
    if (!types::HapType::from_str(s.service_type)) return tl::unexpected(HapError::anyhow("Matching variant not found"));
    // The service draws its iid after its characteristics, so its id is higher than each of
    // theirs.
    service.iid = counter.next();
    service.hap_type = s.service_type;
    service.hidden = false;
    service.primary = s.primary;
    services.push_back(std::move(service));
  }
  return services;
}

tl::expected<AccessoryModel, HapError> HapMapperInner::convert(const Device& device) const {
  IidCounter counter;
  AccessoryModel model;
  // The information service draws its ids from the counter before anything else. Custom and
  // Unknown device types are rejected only after this, and the model and counter are then
  // discarded.
  model.services.push_back(service::information::to_information_service_model(device.info(), counter, false));
  const DeviceType type = device.device_type();
  if (type.kind() == DeviceType::Kind::Custom || type.kind() == DeviceType::Kind::Unknown)
    return tl::unexpected(HapError::anyhow("Device type not supported " + type.to_string()));
  auto services = to_services(counter, device);
  if (!services) return tl::unexpected(services.error());
  for (auto& s : *services) model.services.push_back(std::move(s));
  model.value_mode = parser::model::ValueMode::SyncWrite;
  return model;
}

}  // namespace qarno::hap::mapper::mapper
