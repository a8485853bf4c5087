#pragma once
// The accessory-information service of every accessory model.

#include "integration/qarno-hap/src/mapper/iid_counter.hpp"
#include "integration/qarno-hap/src/mapper/parser/model.hpp"
#include "qarno-core/src/model/device/types.hpp"

namespace qarno::hap::mapper::service::information {

// Takes the service's iid first, then one iid for each of the nine
// characteristic kinds (Identify, Manufacturer, Model, Name, SerialNumber,
// FirmwareRevision, HardwareRevision, ProductData, SoftwareRevision) whether
// or not the device information has that value, so that with a fresh counter
// the template services always start at iid 11.
parser::model::ServiceModel to_information_service_model(const core::model::device::DeviceInfo& info,
                                                         IidCounter& counter, bool identify_default);

}  // namespace qarno::hap::mapper::service::information
