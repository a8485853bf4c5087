#pragma once
// The server's handling of its integrations in the set-up and start phases.
// Failures are logged (target qarno_server) and never stop the process.

#include "qarno-core/src/context.hpp"
#include "qarno-core/src/http/router.hpp"
#include "qarno-core/src/integration.hpp"

#include <boost/asio/awaitable.hpp>

#include <functional>
#include <memory>
#include <vector>

namespace qarno::server {

using IntegrationList = std::vector<std::unique_ptr<qarno::core::integration::Integration>>;

// Builds one integration from the core context (used to add integrations
// beyond the built-in three, such as a test fixture's devices).
using IntegrationFactory =
    std::function<std::unique_ptr<qarno::core::integration::Integration>(const qarno::core::context::CoreContext&)>;

// Awaits `setup` of each integration in order; a failure is the error line
// "integration setup error: <error>" and the next one goes on.
boost::asio::awaitable<void> setup_integrations(const IntegrationList& integrations);

struct StartedIntegrations {
  IntegrationList integrations;  // those whose task ended normally, in order
  std::vector<qarno::core::http::RouteFactory> factories;  // in integration order
};

// Spawns one task per integration (all before awaiting any) that awaits its
// `start` and, when that succeeded, its `register_routes`; then awaits the
// tasks in order. A failed start is the error line "integration start error:
// <error>" and contributes no routes; a task that ends with an exception is
// the error line "integration task join error: <what>" and its integration
// is dropped.
boost::asio::awaitable<StartedIntegrations> start_integrations(IntegrationList integrations);

}  // namespace qarno::server
