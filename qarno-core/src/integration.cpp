/*
 * Supplies the default register_routes, a null factory meaning no routes.
 */
#include "qarno-core/src/integration.hpp"

namespace qarno::core::integration {

boost::asio::awaitable<http::RouteFactory> Integration::register_routes() { co_return nullptr; }

}  // namespace qarno::core::integration
