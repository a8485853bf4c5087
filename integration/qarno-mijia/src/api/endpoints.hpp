#pragma once
// The handlers of the /api/mijia routes for devices, homes, rooms, device
// enabling, mapping rules and property debugging. Each reads its request
// (refusing what it cannot read before any work), obtains the MIoT client
// through the API context and answers HTTP 200 with the envelope, failures
// included.

#include "integration/qarno-mijia/src/api/routes.hpp"
#include "qarno-core/src/http/request.hpp"
#include "qarno-core/src/http/router.hpp"

#include <boost/asio/awaitable.hpp>

namespace qarno::mijia::api {

namespace devices {
// GET /api/mijia/devices
boost::asio::awaitable<core::http::Response> device_list(const ApiContext& api, const core::http::RequestContext& ctx);
}  // namespace devices

namespace miot_devices {
// GET /api/mijia/miot_devices/list
boost::asio::awaitable<core::http::Response> device_list(const ApiContext& api, const core::http::RequestContext& ctx);
// POST /api/mijia/miot_devices/batch_set_enabled
boost::asio::awaitable<core::http::Response> batch_set_enabled(const ApiContext& api,
                                                               const core::http::RequestContext& ctx);
}  // namespace miot_devices

namespace miot_homes {
// GET /api/mijia/miot_homes/list
boost::asio::awaitable<core::http::Response> home_list(const ApiContext& api, const core::http::RequestContext& ctx);
}  // namespace miot_homes

namespace miot_rooms {
// GET /api/mijia/miot_rooms/list
boost::asio::awaitable<core::http::Response> room_list(const ApiContext& api, const core::http::RequestContext& ctx);
}  // namespace miot_rooms

namespace mijia_mapping_rules {
// GET /api/mijia/mapping_rules/list
boost::asio::awaitable<core::http::Response> list(const ApiContext& api, const core::http::RequestContext& ctx);
// POST /api/mijia/mapping_rules/add
boost::asio::awaitable<core::http::Response> add(const ApiContext& api, const core::http::RequestContext& ctx);
// POST /api/mijia/mapping_rules/update
boost::asio::awaitable<core::http::Response> update(const ApiContext& api, const core::http::RequestContext& ctx);
// POST /api/mijia/mapping/sync_remote (query and body ignored)
boost::asio::awaitable<core::http::Response> sync_remote(const ApiContext& api, const core::http::RequestContext& ctx);
// DELETE /api/mijia/mapping/delete (JSON body)
boost::asio::awaitable<core::http::Response> delete_rule(const ApiContext& api, const core::http::RequestContext& ctx);
}  // namespace mijia_mapping_rules

namespace debug {
// POST /api/mijia/debug/get_properties
boost::asio::awaitable<core::http::Response> get_properties(const ApiContext& api,
                                                            const core::http::RequestContext& ctx);
// POST /api/mijia/debug/set_properties
boost::asio::awaitable<core::http::Response> set_properties(const ApiContext& api,
                                                            const core::http::RequestContext& ctx);
}  // namespace debug

}  // namespace qarno::mijia::api
