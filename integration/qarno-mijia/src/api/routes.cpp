/*
 * Builds the HTTP router for every /api/mijia route by binding a method and path to a
 * `MijiaHandler`. `add_route` wraps each handler in a closure that carries the shared
 * `ApiContext`. `register_mijia_routes` hands back a factory, and each call of it creates a new
 * context and a new router over it. All routes of one router share that one context, and handlers
 * see it only as const.
 */
#include "integration/qarno-mijia/src/api/routes.hpp"

#include "integration/qarno-mijia/src/api/endpoints.hpp"
#include "integration/qarno-mijia/src/api/gateway.hpp"

namespace qarno::mijia::api {

using core::http::Method;

// The closure copies the `shared_ptr`, so every route holds its own reference. The context is
// freed only when the last route closure of the router is destroyed.
void add_route(core::http::Router& router, const std::shared_ptr<const ApiContext>& context, Method method,
               std::string_view path, MijiaHandler handler) {
  // The router owns the context and the handler for its whole life, which
  // outlasts every request it routes.
  router.route(method, path,
               [context, handler = std::move(handler)](const core::http::RequestContext& request) {
                 // Precondition: `context` is non-null, since it is dereferenced on every request
                 // that reaches this route.
                 return handler(*context, request);
               });
}

core::http::Router mijia_router(std::shared_ptr<const ApiContext> context) {
  core::http::Router router;
  // `c` is only a short alias of `context`. Each `add_route` call copies the pointer into its
  // closure; it does not move it.
  const auto& c = context;
  add_route(router, c, Method::Get, "/api/mijia/auth", gateway::auth);
  add_route(router, c, Method::Get, "/api/mijia/auth_by_url", gateway::auth_by_url);
  add_route(router, c, Method::Get, "/api/mijia/devices", devices::device_list);
  add_route(router, c, Method::Get, "/api/mijia/miot_devices/list", miot_devices::device_list);
  add_route(router, c, Method::Post, "/api/mijia/miot_devices/batch_set_enabled", miot_devices::batch_set_enabled);
  add_route(router, c, Method::Get, "/api/mijia/miot_homes/list", miot_homes::home_list);
  add_route(router, c, Method::Get, "/api/mijia/miot_rooms/list", miot_rooms::room_list);
  // The same path is registered under two methods: POST adds a gateway and DELETE (next line)
  // removes one. The router tells them apart by method.
  add_route(router, c, Method::Post, "/api/mijia/gateway", gateway::add_gateway);
  add_route(router, c, Method::Delete, "/api/mijia/gateway", gateway::delete_gateway);
  add_route(router, c, Method::Get, "/api/mijia/gateway/list", gateway::list_gateway);
  add_route(router, c, Method::Get, "/api/mijia/gateway/load_device", gateway::load_device);
  add_route(router, c, Method::Get, "/api/mijia/gateway/scan", gateway::scan);
  add_route(router, c, Method::Post, "/api/mijia/gateway/restart", gateway::restart);
  add_route(router, c, Method::Post, "/api/mijia/gateway/refresh_token", gateway::refresh_token);
  add_route(router, c, Method::Post, "/api/mijia/gateway/refresh_mqtt_cert", gateway::refresh_mqtt_cert);
  add_route(router, c, Method::Post, "/api/mijia/gateway/stop", gateway::stop);
  add_route(router, c, Method::Put, "/api/mijia/gateway/connect", gateway::update_gateway_connect);
  add_route(router, c, Method::Get, "/api/mijia/gateway/auth_url", gateway::get_auth_url_by_device_id);
  add_route(router, c, Method::Get, "/api/mijia/mapping_rules/list", mijia_mapping_rules::list);
  add_route(router, c, Method::Post, "/api/mijia/mapping_rules/add", mijia_mapping_rules::add);
  add_route(router, c, Method::Post, "/api/mijia/mapping_rules/update", mijia_mapping_rules::update);
  add_route(router, c, Method::Post, "/api/mijia/mapping/sync_remote", mijia_mapping_rules::sync_remote);
  add_route(router, c, Method::Delete, "/api/mijia/mapping/delete", mijia_mapping_rules::delete_rule);
  add_route(router, c, Method::Post, "/api/mijia/debug/get_properties", debug::get_properties);
  add_route(router, c, Method::Post, "/api/mijia/debug/set_properties", debug::set_properties);
  return router;
}

qarno::core::http::RouteFactory register_mijia_routes() {
  // The configuration is read when the server builds its router, not when
  // the factory is handed over.
  return std::make_shared<const std::function<core::http::Router()>>([] {
    // Each router built gets a fresh context whose integration accessor keeps its default,
    // `service::running_integration`. Two routers from this factory never share a context.
    auto context = std::make_shared<ApiContext>();
    context->onboarding = service::OnboardingSettings::from_config();
    // The context is moved in; from here on only the route closures own it.
    return mijia_router(std::move(context));
  });
}

}  // namespace qarno::mijia::api
