#pragma once
// The accessory database of a bridge, built afresh at every start of the
// bridge from its row, its enabled accessory rows and their model files.
//
// HAP accessory ids are positions: 1 is the bridge's own accessory when its
// category is Bridge, then the enabled rows in ascending row id, one number
// each (a row that fails still uses its number). The row's own id only
// names the model file and, for a virtual accessory, its core device
// "hap.virtual.<row id>", so renumbering never changes a virtual device's
// id or its attribute ids.

#include "integration/qarno-hap/src/accessory/accessory.hpp"
#include "integration/qarno-hap/src/db/entity/hap_bridge.hpp"
#include "integration/qarno-hap/src/types/error.hpp"
#include "integration/qarno-hap/src/mapper/parser/model.hpp"
#include "integration/qarno-hap/src/integration/hap_integration.hpp"
#include "qarno-core/src/context.hpp"

#include <boost/asio/awaitable.hpp>
#include <tl/expected.hpp>

#include <cstdint>
#include <string>

namespace qarno::hap::integration {

// The bridge's accessories. Fails with `DatabaseError` when the rows cannot
// be read, with the general error "No accessories found" when the bridge
// has no enabled row (whatever its category), or with the gateway
// accessory's error. A row whose model file cannot be read or converted is
// left out with the error line "Failed to mapper accessor: <error>". For a
// virtual row ("0" as device id) the core device is registered, its
// attributes without a stored value starting from the model's defaults;
// when it cannot be built, "virtual device build aid <row id>: <error>" is
// logged and the accessory is served without it.
boost::asio::awaitable<tl::expected<accessory::Accessories, HapError>> init_accessories(
    db::entity::hap_bridge::Model row, core::context::CoreContext ctx, const HapContext& hap_ctx);

// The bridge's own accessory under `aid`: the information service (iids 1 to
// 10; name, serial number the bridge id, manufacturer "Qarno", model
// "qarno.bridge", firmware and hardware revision "v1.0.0"), value mode State.
tl::expected<accessory::Accessory, HapError> build_gateway_bridge(std::int64_t aid, std::int64_t bridge_id,
                                                                  std::string name);

// One served characteristic; an unknown type name is the general error
// "parse hap_type error Matching variant not found,<name>".
tl::expected<accessory::objects::CharacteristicsObject, HapError> characteristic_model_to_object(
    mapper::parser::model::CharacteristicModel model);

}  // namespace qarno::hap::integration
