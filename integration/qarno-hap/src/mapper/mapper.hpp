#pragma once
// The device-to-HomeKit mapper: turns a core device into the accessory model
// that a bridge serves (the accessory-information service, then the services
// of the device type's template, each characteristic bound to one core
// attribute chosen through the mapping tables), and builds the models of
// virtual accessories from the same templates.

#include "integration/qarno-hap/src/types/error.hpp"
#include "integration/qarno-hap/src/mapper/iid_counter.hpp"
#include "integration/qarno-hap/src/mapper/mapping.hpp"
#include "integration/qarno-hap/src/mapper/parser/mapper_model.hpp"
#include "integration/qarno-hap/src/mapper/parser/model.hpp"
#include "qarno-core/src/model/device/device.hpp"

#include <tl/expected.hpp>

#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

namespace qarno::hap::mapper::mapper {

using parser::mapper_model::MapperCharacteristicModel;
using parser::mapper_model::MapperModel;
using parser::mapper_model::MapperServiceModel;
using parser::model::AccessoryModel;
using parser::model::CharacteristicModel;
using parser::model::ServiceModel;

// A model characteristic with the fields it takes over from its template
// (everything but iid, attr_id and event_notifications).
CharacteristicModel from_template(MapperCharacteristicModel tmpl);

// A characteristic the device has no attribute for, kept unbound at its
// template's `unbound_value`: no attr_id (reads give the default, writes are
// dropped), that value its default, its only valid value and, where the
// template gives a range, both ends of it.
CharacteristicModel unbound_char(IidCounter& counter, MapperCharacteristicModel tmpl);

// The mapping tables, read once and never changed: shared by every caller
// without locking. Conversions keep no state; each has its own counter.
class HapMapperInner {
 public:
  explicit HapMapperInner(mapping::HapMapping mapping) : mapping_(std::move(mapping)) {}

  const mapping::HapMapping& mapping() const { return mapping_; }

  // The embedded template "services/<type>.toml" of a device type.
  tl::expected<MapperModel, HapError> get_mapper_model(const core::model::device::DeviceType& type) const;

  // One characteristic of the template service `service_type`, bound to an
  // attribute of `device`; when no attribute fits and the template names an
  // `unbound_value`, kept unbound at that value instead (`unbound_char`).
  // Takes its iid only when everything else worked.
  tl::expected<CharacteristicModel, HapError> to_char(IidCounter& counter, std::string_view service_type,
                                                      MapperCharacteristicModel tmpl,
                                                      const core::model::device::Device& device) const;

  // The template services of the device: a required characteristic that
  // cannot be bound fails the whole list (after an error log line); an
  // optional one is left out.
  tl::expected<std::vector<ServiceModel>, HapError> to_services(IidCounter& counter,
                                                                const core::model::device::Device& device) const;

  // The whole model of a device, value mode `SyncWrite`.
  tl::expected<AccessoryModel, HapError> convert(const core::model::device::Device& device) const;

  // The model of a new virtual accessory `aid` of `type`: every template
  // characteristic, bound to "hap.virtual.<aid>.<iid>", value mode `State`.
  tl::expected<AccessoryModel, HapError> build_virtual_accessory_model(const core::model::device::DeviceType& type,
                                                                       std::int64_t aid) const;
  tl::expected<ServiceModel, HapError> to_virtual_service(IidCounter& counter, MapperServiceModel tmpl,
                                                          std::int64_t aid) const;
  static CharacteristicModel to_virtual_char(IidCounter& counter, MapperCharacteristicModel tmpl, std::int64_t aid);

 private:
  mapping::HapMapping mapping_;
};

// Shared handle; copies share one mapper.
class HapMapper {
 public:
  // Reads the embedded mapping.toml.
  static tl::expected<HapMapper, HapError> create();
  // Reads the given mapping text instead.
  static tl::expected<HapMapper, HapError> from_mapping_text(std::string_view text);

  const HapMapperInner& operator*() const { return *inner_; }
  const HapMapperInner* operator->() const { return inner_.get(); }

 private:
  explicit HapMapper(std::shared_ptr<const HapMapperInner> inner) : inner_(std::move(inner)) {}
  std::shared_ptr<const HapMapperInner> inner_;
};

}  // namespace qarno::hap::mapper::mapper
