/*
 * Supplies do-nothing defaults for the three Middleware hooks and runs a MiddlewareChain over an
 * immutable shared list of middlewares. before_request and on_error visit middlewares in list
 * order, after_response in reverse order, so the first middleware sees a request first and its
 * response last. Each walk stops at the first failing hook and returns that failure, skipping the
 * rest.
 */
#include "package/wrenkit/wrenfold-core/src/middleware.hpp"

namespace wrenfold::core::middleware {

// Default hooks succeed without looking at their arguments, so a subclass overrides only the hooks
// it needs.
boost::asio::awaitable<Result<void>> Middleware::before_request(const JsonRpcRequest&, const Context&) {
  co_return Result<void>{};
}

boost::asio::awaitable<Result<void>> Middleware::after_response(const JsonRpcRequest&, const JsonRpcResponse&,
                                                                const Context&) {
  co_return Result<void>{};
}

boost::asio::awaitable<Result<void>> Middleware::on_error(const JsonRpcRequest&, const MCPError&,
                                                          const Context&) {
  co_return Result<void>{};
}

// An empty chain: every walk succeeds at once.
MiddlewareChain::MiddlewareChain()
    : middlewares_(std::make_shared<const std::vector<std::shared_ptr<Middleware>>>()) {}

MiddlewareChain::MiddlewareChain(std::vector<std::shared_ptr<Middleware>> middlewares)
    : middlewares_(std::make_shared<const std::vector<std::shared_ptr<Middleware>>>(std::move(middlewares))) {
}

boost::asio::awaitable<Result<void>> MiddlewareChain::before_request(const JsonRpcRequest& request,
                                                                     const Context& context) const {
  // The list is immutable and `middlewares_` is never reassigned, so holding
  // a copy of the handle keeps it alive across the awaits.
  auto list = middlewares_;
  for (const auto& m : *list) {
    auto r = co_await m->before_request(request, context);
    if (!r) co_return r;
  }
  co_return Result<void>{};
}

boost::asio::awaitable<Result<void>> MiddlewareChain::after_response(const JsonRpcRequest& request,
                                                                     const JsonRpcResponse& response,
                                                                     const Context& context) const {
  auto list = middlewares_;
  // Reverse order; a failure here keeps the remaining, earlier-listed middlewares from seeing the
  // response.
  for (auto it = list->rbegin(); it != list->rend(); ++it) {
    auto r = co_await (*it)->after_response(request, response, context);
    if (!r) co_return r;
  }
  co_return Result<void>{};
}

boost::asio::awaitable<Result<void>> MiddlewareChain::on_error(const JsonRpcRequest& request,
                                                               const MCPError& error,
                                                               const Context& context) const {
  auto list = middlewares_;
  // In list order; a failing on_error hook ends the walk, and its error is returned instead of
  // success.
  for (const auto& m : *list) {
    auto r = co_await m->on_error(request, error, context);
    if (!r) co_return r;
  }
  co_return Result<void>{};
}

}  // namespace wrenfold::core::middleware
