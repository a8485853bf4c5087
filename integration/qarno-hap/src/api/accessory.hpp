#pragma once
// The accessory requests of the HomeKit management API: adding accessories
// to bridges, changing, listing and deleting them, and the accessory model
// files behind them (accessory/model_<aid>.toml in the "hap" file storage).
//
// Every request but the two that need no store (`check_config`,
// `list_virtual_accessory_types`) takes the started integration's context;
// null (the integration has not started) answers `NotInit`. A `HapError`
// answer is turned into the failure envelope by the route (the general
// error's own text, "服务器异常" for every other kind). A running bridge
// keeps serving the accessories it started with until its next start.

#include "integration/qarno-hap/src/api/context.hpp"
#include "integration/qarno-hap/src/api/request.hpp"
#include "integration/qarno-hap/src/api/response.hpp"
#include "integration/qarno-hap/src/types/error.hpp"
#include "integration/qarno-hap/src/mapper/parser/model.hpp"
#include "qarno-core/src/http/output.hpp"

#include <boost/asio/awaitable.hpp>
#include <tl/expected.hpp>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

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

// The memo, trimmed of white space (NULL when nothing is left), and the
// change time: code 200 with an empty message.
tl::expected<ApiResp<Unit>, HapError> update_accessory_memo(const AccessoryApiContext* ctx,
                                                            const request::UpdateAccessoryMemoRequest& req);

// Only looks the accessory up: code 200 with an empty message when it
// exists. Nothing of an accessory besides its memo and its model is
// changeable.
tl::expected<ApiResp<Unit>, HapError> update_accessory(const AccessoryApiContext* ctx,
                                                       const request::UpdateAccessoryRequest& req);

// Removes the accessory's row and model file (a missing file counts as
// removed), then brings its bridge up to date: restarted while other
// accessories of the bridge remain ("删除成功", or code -1
// "配件已删除，但桥重启失败：<restart's message>"); stopped, with its
// configuration number raised, when none remains, since a bridge without
// accessories does not run.
boost::asio::awaitable<tl::expected<ApiResp<Unit>, HapError>> delete_accessory(const AccessoryApiContext* ctx,
                                                                              std::int64_t aid);

// The accessories of one bridge, or all; each with its model (null when its
// file is missing or does not parse). Total: their count.
tl::expected<ApiResp<std::vector<response::AccessoryListItem>>, HapError> list_accessory(
    const AccessoryApiContext* ctx, const request::ListAccessoryQuery& query);

// For every device id that has accessories, the bridges carrying them (each
// once, in order of first appearance), sorted by device id. A bridge without
// a row is named "桥 <id>".
tl::expected<ApiResp<std::vector<response::QarnoDeviceAccessoryLinkItem>>, HapError> list_qarno_accessory_links(
    const AccessoryApiContext* ctx);

// The seven virtual kinds, in the order the front end shows them.
ApiResp<std::vector<std::string>> list_virtual_accessory_types();

// The accessory's model file as stored, unparsed; the empty text when it is
// missing or unreadable.
tl::expected<ApiResp<response::AccessoryConfigItem>, HapError> get_accessory_config(const AccessoryApiContext* ctx,
                                                                                    std::int64_t aid);

// Whether the text is a valid accessory model: "配置合法", or the general
// error "配置解析失败: <reader's message>".
tl::expected<ApiResp<Unit>, HapError> check_config(const request::CheckConfigRequest& req);

// Replaces the accessory's model file with the text, byte for byte, once it
// parses: "更新成功". Takes effect at the bridge's next start.
tl::expected<ApiResp<Unit>, HapError> update_config(const AccessoryApiContext* ctx,
                                                    const request::UpdateAccessoryConfigRequest& req);

// Rebuilds the accessory's model from its device's current template
// (replacing hand edits) and raises its bridge's configuration number:
// "已从模板更新映射". Virtual accessories have no device to rebuild from.
tl::expected<ApiResp<Unit>, HapError> refresh_accessory_mapping(const AccessoryApiContext* ctx,
                                                                const request::RefreshAccessoryMappingRequest& req);

// Converts `device` and writes its model as accessory `aid`'s file; nothing
// is written when the conversion fails.
tl::expected<void, HapError> save_model_file(const AccessoryApiContext& ctx,
                                             const core::model::device::Device& device, std::int64_t aid);

// Writes `model` as accessory `aid`'s file in the compact layout, replacing
// an existing one atomically; the file is owner-only.
tl::expected<void, HapError> save_accessory_toml(const AccessoryApiContext& ctx,
                                                 const mapper::parser::model::AccessoryModel& model, std::int64_t aid);

// The device type of a virtual accessory kind: one of the seven names with a
// template, white space around it ignored.
tl::expected<core::model::device::DeviceType, HapError> parse_virtual_device_type(std::string_view text);

}  // namespace qarno::hap::api::accessory
