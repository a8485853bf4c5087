#pragma once
// The bridge requests of the HomeKit management API: creating, changing,
// deleting and listing bridges, acting on one bridge as a whole (restart,
// reset, refresh of its configuration number), and previewing the accessory
// model a core device would get.
//
// Every request takes the started integration (or its context); null (the
// integration has not started) answers `NotInit`. A `HapError` answer is
// turned into the failure envelope by the route (the general error's own
// text, "服务器异常" for every other kind).

#include "integration/qarno-hap/src/api/context.hpp"
#include "integration/qarno-hap/src/api/request.hpp"
#include "integration/qarno-hap/src/api/response.hpp"
#include "integration/qarno-hap/src/types/error.hpp"
#include "integration/qarno-hap/src/types/setup.hpp"
#include "qarno-core/src/http/output.hpp"

#include <boost/asio/awaitable.hpp>
#include <tl/expected.hpp>

#include <cstdint>
#include <string>
#include <vector>

namespace qarno::hap::api::bridge {

using core::http::output::ApiResp;
using core::http::output::Unit;

// The lowest port a bridge may be given; the ports up to it are left to the
// automatic pick.
inline constexpr std::uint16_t kLowestFixedPort = 21065;

// Each takes the bridge's operation lock for its whole run, so no other
// restart, reset, update, deletion or refresh of the same id interleaves.
// `ctx` is null until the integration has started (`NotInit`).

// Stops the running bridge (if any) and starts it again from its row:
// "重启成功", or code -1 "启动失败: <error>"; "bridge not found" without a
// row.
boost::asio::awaitable<tl::expected<ApiResp<Unit>, HapError>> restart(const AccessoryApiContext* ctx,
                                                                      std::int64_t bridge_id);
// Forgets the bridge's pairings, then restarts it: "重置成功", or the
// restart's failure envelope when the bridge did not come back.
boost::asio::awaitable<tl::expected<ApiResp<Unit>, HapError>> reset(const AccessoryApiContext* ctx,
                                                                    std::int64_t bridge_id);
// Raises the configuration number and re-advertises a running bridge:
// "已刷新配置号并广播 mDNS".
boost::asio::awaitable<tl::expected<ApiResp<Unit>, HapError>> refresh_configuration(
    const AccessoryApiContext* ctx, std::int64_t bridge_id);

// The model of the device as multi-line TOML text (the route answers it as
// "text/plain; charset=utf-8"). Writes nothing.
tl::expected<std::string, HapError> try_convert(const AccessoryApiContext* ctx, const request::TryConvertQuery& query);

// Creates a bridge row with a fresh identity (device id, setup id, key pair,
// and a drawn setup code unless one is given), not started: "添加成功". A
// fixed port below kLowestFixedPort, or one a stored row has, is answered
// with a failure envelope; a given setup code that is not eight digits, or
// is one HomeKit refuses, with the general errors "pin_code length must be
// 8" / "pin code 格式错误".
tl::expected<ApiResp<Unit>, HapError> add_bridge(const AccessoryApiContext* ctx, const request::AddBridgeRequest& req);

// Changes the given columns of the bridge's row (and only those: a pairing
// the running bridge stores meanwhile stays) and restarts it, unless it is
// now disabled: "更新成功", or code -1 "更新已保存，但启动失败: <error>".
// Refusals ("bridge not found", port and setup-code rules) change nothing.
// An odd status flag forgets the controllers: the bridge is then stopped
// before the row is written, so no pairing a session of it writes survives.
boost::asio::awaitable<tl::expected<ApiResp<Unit>, HapError>> update_bridge(const AccessoryApiContext* ctx,
                                                                           std::int64_t bridge_id,
                                                                           request::UpdateBridgeRequest req);

// Stops the bridge and removes its accessories' model files, its accessory
// rows and its row: "删除成功".
boost::asio::awaitable<tl::expected<ApiResp<Unit>, HapError>> delete_bridge(const AccessoryApiContext* ctx,
                                                                           std::int64_t bridge_id);

// Every bridge row with its running state and setup URI; total: their count.
tl::expected<ApiResp<std::vector<response::BridgeListItem>>, HapError> list_bridge(const AccessoryApiContext* ctx);

// Whether `port` may be given to the bridge: 0 (automatic) always; otherwise
// not below kLowestFixedPort ("端口必须大于 21064") and not the port of
// another bridge's row ("端口已被占用"); its own row does not count.
tl::expected<void, HapError> ensure_bridge_port_available(const AccessoryApiContext& ctx, std::int64_t bridge_id,
                                                          std::uint16_t port);

// One item of the bridge list.
response::BridgeListItem model_to_list_item(const AccessoryApiContext& ctx, const db::entity::hap_bridge::Model& row,
                                            std::uint64_t accessory_count);

// A setup code drawn uniformly from 10000000 to 99999998, never one of the
// codes HomeKit refuses, as its eight digits.
std::string draw_setup_code(const types::setup::RandomFill& fill = types::setup::os_random_fill);

}  // namespace qarno::hap::api::bridge
