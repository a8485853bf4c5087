#pragma once
// Startup and shutdown hooks: run when a session starts and when it ends.

#include "package/wrenkit/wrenfold-core/src/error.hpp"

#include <boost/asio/awaitable.hpp>

#include <functional>
#include <vector>

namespace wrenfold::hooks {

using core::error::Result;

struct StartupHook {
  std::function<boost::asio::awaitable<Result<void>>()> run;
};

struct ShutdownHook {
  std::function<boost::asio::awaitable<Result<void>>()> run;
};

// Each runs its hooks in order, awaiting each; the first failure stops the
// walk and is the result.
boost::asio::awaitable<Result<void>> execute_startup_hooks(const std::vector<StartupHook>& hooks);
boost::asio::awaitable<Result<void>> execute_shutdown_hooks(const std::vector<ShutdownHook>& hooks);

}  // namespace wrenfold::hooks
