#include "integration/qarno-hap/src/api/router.hpp"

#include "integration/qarno-hap/src/api/bridge.hpp"
#include "qarno-core/src/http/extract.hpp"

#include <cstdint>

namespace qarno::hap::api {
namespace {

namespace http = core::http;
using http::Method;
using http::RequestContext;
using http::Response;

using BridgeOperation = boost::asio::awaitable<tl::expected<bridge::ApiResp<bridge::Unit>, HapError>> (*)(
    const integration::HapIntegration*, std::int64_t);

boost::asio::awaitable<Response> run_bridge_route(const integration::HapIntegrationCell* cell,
                                                  BridgeOperation operation, const RequestContext& ctx) {
  auto bridge_id = http::path_i64(ctx.params, "bridge_id");
  if (!bridge_id) co_return bridge_id.error().into_response();
  // A copy of the started integration for the whole request.
  auto integration = cell->get();
  co_return hap_response(co_await operation(integration.get(), *bridge_id));
}

// A route acting on the bridge named by the path parameter "bridge_id".
// The lambda is no coroutine: everything the request needs travels as
// arguments into the coroutine's own frame.
http::Handler bridge_route(const integration::HapIntegrationCell& cell, BridgeOperation operation) {
  return [cell = &cell, operation](const RequestContext& ctx) { return run_bridge_route(cell, operation, ctx); };
}

}  // namespace

http::Router hap_router(const integration::HapIntegrationCell& cell) {
  http::Router r;
  // Accessory routes (add_accessory ... virtual_accessory_types), then
  // add_bridge and PUT/DELETE /api/hap/bridge/:bridge_id, come before these.
  r.route(Method::Post, "/api/hap/bridge/reset/:bridge_id", bridge_route(cell, &bridge::reset));
  r.route(Method::Get, "/api/hap/bridge/restart/:bridge_id", bridge_route(cell, &bridge::restart));
  r.route(Method::Post, "/api/hap/bridge/refresh_configuration/:bridge_id",
          bridge_route(cell, &bridge::refresh_configuration));
  // list_bridge and try_convert follow.
  return r;
}

}  // namespace qarno::hap::api
