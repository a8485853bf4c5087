/*
 * Runs hooks one after another; the first failed result is returned at once and the remaining
 * hooks are never started.
 */
#include "package/wrenkit/wrenfold/src/hooks.hpp"

namespace wrenfold::hooks {
namespace {

template <typename Hook>
boost::asio::awaitable<Result<void>> run_all(const std::vector<Hook>& hooks) {
  for (const auto& hook : hooks) {
    auto r = co_await hook.run();
    // Returning the failed result as is keeps the hook's own error.
    if (!r) co_return r;
  }
  co_return Result<void>{};
}

}  // namespace

boost::asio::awaitable<Result<void>> execute_startup_hooks(const std::vector<StartupHook>& hooks) {
  return run_all(hooks);
}

boost::asio::awaitable<Result<void>> execute_shutdown_hooks(const std::vector<ShutdownHook>& hooks) {
  return run_all(hooks);
}

}  // namespace wrenfold::hooks
