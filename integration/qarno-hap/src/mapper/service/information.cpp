/*
 * Builds the accessory-information service that heads every accessory model, drawing its iids from
 * the caller's counter in a fixed order. Each characteristic builder is handed an iid even when it
 * returns none, so the iids after this service do not depend on which device-information values
 * exist.
 */
#include "integration/qarno-hap/src/mapper/service/information.hpp"

#include "integration/qarno-hap/src/mapper/characteristic.hpp"

namespace qarno::hap::mapper::service::information {

parser::model::ServiceModel to_information_service_model(const core::model::device::DeviceInfo& info,
                                                         IidCounter& counter, bool identify_default) {
  namespace c = characteristic;
  parser::model::ServiceModel service;
  // The service takes its iid before any of its characteristics, so its iid is the lowest in this
  // block.
  service.iid = counter.next();
  service.hap_type = "AccessoryInformation";
  service.hidden = false;
  service.primary = false;

  auto add = [&](std::optional<parser::model::CharacteristicModel> ch) {
    if (ch) service.characteristics.push_back(std::move(*ch));
  };
  // `counter.next()` runs before each builder is called, so a builder that returns none still uses
  // up its iid; `add` simply drops the empty result.
  add(c::identify::to_identify_model(counter.next(), identify_default));
  add(c::manufacturer::to_manufacturer_model(counter.next(), info));
  add(c::model::to_model_model(counter.next(), info));
  add(c::name::to_name_model(counter.next(), info));
  add(c::serial_number::to_serial_number_model(counter.next(), info));
  add(c::firmware_revision::to_firmware_revision_model(counter.next(), info));
  add(c::hardware_revision::to_hardware_revision_model(counter.next(), info));
  add(c::product_data::to_product_data_model(counter.next(), info));
  add(c::software_revision::to_software_revision_model(counter.next(), info));
  return service;
}

}  // namespace qarno::hap::mapper::service::information
