#pragma once
// The bridge requests of the HomeKit management API: acting on one bridge as
// a whole (restart, reset, refresh of its configuration number) and
// previewing the accessory model a core device would get.

#include "integration/qarno-hap/src/api/context.hpp"
#include "integration/qarno-hap/src/api/request.hpp"
#include "integration/qarno-hap/src/error.hpp"
#include "integration/qarno-hap/src/qarno/hap_integration.hpp"
#include "qarno-core/src/http/output.hpp"

#include <boost/asio/awaitable.hpp>
#include <tl/expected.hpp>

#include <cstdint>
#include <string>

namespace qarno::hap::api::bridge {

using core::http::output::ApiResp;
using core::http::output::Unit;

// Each takes the bridge's operation lock for its whole run, so no other
// restart, reset, update, deletion or refresh of the same id interleaves.
// `integration` is null until the integration has started (`NotInit`).

// Stops the running bridge (if any) and starts it again from its row:
// "重启成功", or code -1 "启动失败: <error>"; "bridge not found" without a
// row.
boost::asio::awaitable<tl::expected<ApiResp<Unit>, HapError>> restart(const integration::HapIntegration* integration,
                                                                      std::int64_t bridge_id);
// Forgets the bridge's pairings, then restarts it: "重置成功", or the
// restart's failure envelope when the bridge did not come back.
boost::asio::awaitable<tl::expected<ApiResp<Unit>, HapError>> reset(const integration::HapIntegration* integration,
                                                                    std::int64_t bridge_id);
// Raises the configuration number and re-advertises a running bridge:
// "已刷新配置号并广播 mDNS".
boost::asio::awaitable<tl::expected<ApiResp<Unit>, HapError>> refresh_configuration(
    const integration::HapIntegration* integration, std::int64_t bridge_id);

// The model of the device as multi-line TOML text (the route answers it as
// "text/plain; charset=utf-8"). Writes nothing. `ctx` is null until the
// integration has started.
tl::expected<std::string, HapError> try_convert(const AccessoryApiContext* ctx, const request::TryConvertQuery& query);

}  // namespace qarno::hap::api::bridge
