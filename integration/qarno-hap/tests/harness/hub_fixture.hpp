#pragma once
// Test fixtures of a hub's HomeKit store: bridge rows with a fresh identity,
// accessory rows with their model files, as the management API would have
// written them. Used by the in-process integration tests, by the tool that
// prepares a data directory for the process-level tests, and by benchmarks.

#include "integration/qarno-hap/src/db/entity/hap_bridge.hpp"
#include "integration/qarno-hap/src/db/repository.hpp"
#include "integration/qarno-hap/src/mapper/mapper.hpp"
#include "integration/qarno-hap/src/mapper/parser/model.hpp"
#include "qarno-core/src/component/file_storage.hpp"
#include "qarno-core/src/model/device/device.hpp"

#include <cstdint>
#include <string>

namespace qarno::hap::test {

// A bridge row (not saved) with a new setup code, device id, setup id and
// Ed25519 key pair; configuration number 1, status flag 1 (unpaired).
db::entity::hap_bridge::Model new_bridge_row(std::int64_t bridge_id, std::uint16_t port, std::string name,
                                             db::types::BridgeCategory category = db::types::BridgeCategory::Bridge);

// The public half of a row's key pair (64 hex digits).
std::string public_key_hex(const db::entity::hap_bridge::Model& row);

// The mapper of the embedded mapping table, made once.
const mapper::mapper::HapMapper& fixture_mapper();

// The model of a new virtual accessory of `kind` whose row id is `row_aid`.
mapper::parser::model::AccessoryModel virtual_model(const core::model::device::DeviceType& kind,
                                                    std::int64_t row_aid);
// The model the mapper makes of `device`.
mapper::parser::model::AccessoryModel mapped_model(const core::model::device::Device& device);

// Writes `model` as the model file of `row_aid` and inserts the accessory
// row. Throws when either fails.
void add_accessory(const db::HapRepository& repository, const core::component::FileStorage& files,
                   std::int64_t bridge_id, std::int64_t row_aid, std::string device_id,
                   const mapper::parser::model::AccessoryModel& model, bool disabled = false);

}  // namespace qarno::hap::test
