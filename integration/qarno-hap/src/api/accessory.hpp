#pragma once
// Adding accessories to bridges, and the accessory model files behind them
// (accessory/model_<aid>.toml in the "hap" file storage).

#include "integration/qarno-hap/src/api/context.hpp"
#include "integration/qarno-hap/src/api/request.hpp"
#include "integration/qarno-hap/src/error.hpp"
#include "integration/qarno-hap/src/mapper/parser/model.hpp"
#include "qarno-core/src/http/output.hpp"

#include <tl/expected.hpp>

#include <cstdint>
#include <string_view>

namespace qarno::hap::api::accessory {

using core::http::output::ApiResp;
using core::http::output::Unit;

// Adds the core device `did`, or for `did` "0" a new virtual accessory of
// `virtual_device_type`, to the bridge: writes the model file, inserts the
// row, raises the bridge's configuration number. Answers code 200 with an
// empty message. Everything that can be checked (the integration, the
// device or virtual type, the model, the bridge's row) is checked before
// anything is written, so a refused request leaves no file and no row.
// `ctx` is null until the integration has started.
tl::expected<ApiResp<Unit>, HapError> add_accessory(const AccessoryApiContext* ctx,
                                                    const request::AddAccessoryRequest& req);

// Converts `device` and writes its model as accessory `aid`'s file; nothing
// is written when the conversion fails.
tl::expected<void, HapError> save_model_file(const AccessoryApiContext& ctx,
                                             const core::model::device::Device& device, std::int64_t aid);

// Writes `model` as accessory `aid`'s file in the compact layout, replacing
// an existing one.
tl::expected<void, HapError> save_accessory_toml(const AccessoryApiContext& ctx,
                                                 const mapper::parser::model::AccessoryModel& model, std::int64_t aid);

// The device type of a virtual accessory kind: one of the seven names with a
// template, white space around it ignored.
tl::expected<core::model::device::DeviceType, HapError> parse_virtual_device_type(std::string_view text);

}  // namespace qarno::hap::api::accessory
