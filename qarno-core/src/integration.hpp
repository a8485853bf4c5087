#pragma once
// The contract each integration (Mi Home, HomeKit, voice assistant) fulfils
// towards the server, which owns the integrations and calls, in this order:
// `setup` on each (one after the other), then in one task per integration
// `start` and, when it succeeded, `register_routes`.

#include <boost/asio/awaitable.hpp>
#include <tl/expected.hpp>

#include <cstddef>
#include <functional>
#include <memory>
#include <string>

namespace qarno::core::http {

// The management API's router (qarno-core/src/http/router.hpp, a layer above
// the core); the contract only hands over the factory that builds one.
class Router;
// A shared callable that builds a fresh router (an integration's routes).
using RouteFactory = std::shared_ptr<const std::function<Router()>>;

}  // namespace qarno::core::http

namespace qarno::core::integration {

// The general error of an integration boundary: a message.
class IntegrationError {
 public:
  explicit IntegrationError(std::string message) : message_(std::move(message)) {}
  const std::string& to_string() const { return message_; }

 private:
  std::string message_;
};

using IntegrationResult = tl::expected<void, IntegrationError>;

class Integration {
 public:
  virtual ~Integration() = default;

  virtual boost::asio::awaitable<IntegrationResult> setup() = 0;
  // Spawns the integration's long-running work and returns; that work
  // outlives the call.
  virtual boost::asio::awaitable<IntegrationResult> start() = 0;
  // The factory of the integration's router, or null (the default) for none.
  virtual boost::asio::awaitable<http::RouteFactory> register_routes();
  // The most connections the integration's own servers hold open at once,
  // as it runs once `start` has returned (0, the default: it serves none).
  // They share the process's open-files limit with the management API,
  // which fits its own cap beside them.
  virtual std::size_t max_inbound_connections() const { return 0; }
};

}  // namespace qarno::core::integration
