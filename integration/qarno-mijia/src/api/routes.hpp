#pragma once
// The router of every route under /api/mijia, handed to the server by the
// integration's `register_routes`, and what its handlers share.
//
// Handlers reach the integration (its core context and client) through the
// context's accessor, the published integration in the hub; they answer HTTP 200 with
// the envelope (api/reply.hpp) except for requests refused before they run
// (api/request.hpp).

#include "integration/qarno-mijia/src/service/client_access.hpp"
#include "integration/qarno-mijia/src/service/onboarding.hpp"
#include "qarno-core/src/http/router.hpp"

#include <boost/asio/awaitable.hpp>

#include <functional>
#include <memory>
#include <string_view>

namespace qarno::mijia::api {

// Read-only once built; shared by every handler of one router.
struct ApiContext {
  // The published integration, or null before `register_routes` ran.
  std::function<const service::RunningIntegration*()> integration = service::running_integration;
  service::OnboardingSettings onboarding;
};

// What a handler of this API is: the shared context and the request.
using MijiaHandler =
    std::function<boost::asio::awaitable<core::http::Response>(const ApiContext&, const core::http::RequestContext&)>;

// Adds one route whose handler is given `context` with every request.
void add_route(core::http::Router& router, const std::shared_ptr<const ApiContext>& context, core::http::Method method,
               std::string_view path, MijiaHandler handler);

// A new router with the /api/mijia routes over `context`.
core::http::Router mijia_router(std::shared_ptr<const ApiContext> context);

// The factory the integration hands to the server: routers over
// MIJIA_INTEGRATION and the configuration's onboarding settings (read when a
// router is built).
qarno::core::http::RouteFactory register_mijia_routes();

}  // namespace qarno::mijia::api
