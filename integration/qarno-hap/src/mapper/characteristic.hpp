#pragma once
// The characteristics of the accessory-information service, one builder per
// kind. Each takes the iid the caller drew for it and yields nothing when the
// device information lacks the value.

#include "integration/qarno-hap/src/mapper/parser/model.hpp"
#include "qarno-core/src/model/device/types.hpp"

#include <cstdint>
#include <optional>

namespace qarno::hap::mapper::characteristic {

using core::model::device::DeviceInfo;
using parser::model::CharacteristicModel;

namespace identify {
std::optional<CharacteristicModel> to_identify_model(std::int64_t iid, bool identify_default);
}
namespace manufacturer {
std::optional<CharacteristicModel> to_manufacturer_model(std::int64_t iid, const DeviceInfo& info);
}
namespace model {
std::optional<CharacteristicModel> to_model_model(std::int64_t iid, const DeviceInfo& info);
}
namespace name {
std::optional<CharacteristicModel> to_name_model(std::int64_t iid, const DeviceInfo& info);
}
namespace serial_number {
std::optional<CharacteristicModel> to_serial_number_model(std::int64_t iid, const DeviceInfo& info);
}
namespace firmware_revision {
std::optional<CharacteristicModel> to_firmware_revision_model(std::int64_t iid, const DeviceInfo& info);
}
namespace hardware_revision {
std::optional<CharacteristicModel> to_hardware_revision_model(std::int64_t iid, const DeviceInfo& info);
}
namespace product_data {
std::optional<CharacteristicModel> to_product_data_model(std::int64_t iid, const DeviceInfo& info);
}
namespace software_revision {
std::optional<CharacteristicModel> to_software_revision_model(std::int64_t iid, const DeviceInfo& info);
}

}  // namespace qarno::hap::mapper::characteristic
