#pragma once
// Middlewares run around every dispatched request, and the chain that walks
// them in a fixed order.

#include "package/wrenkit/wrenfold-core/src/context.hpp"
#include "package/wrenkit/wrenfold-core/src/error.hpp"
#include "package/wrenkit/wrenfold-core/src/protocol.hpp"

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <vector>

namespace wrenfold::core::middleware {

using context::Context;
using error::MCPError;
using error::Result;
using protocol::JsonRpcRequest;
using protocol::JsonRpcResponse;

// Every argument is lent for the duration of the call. The default of each
// operation succeeds without doing anything.
class Middleware {
 public:
  virtual ~Middleware() = default;
  virtual boost::asio::awaitable<Result<void>> before_request(const JsonRpcRequest& request,
                                                              const Context& context);
  virtual boost::asio::awaitable<Result<void>> after_response(const JsonRpcRequest& request,
                                                              const JsonRpcResponse& response,
                                                              const Context& context);
  virtual boost::asio::awaitable<Result<void>> on_error(const JsonRpcRequest& request, const MCPError& error,
                                                        const Context& context);
};

// An ordered list of middlewares, fixed when the chain is built. Copies share
// the list. The walks await one middleware after another, never two at once;
// the first failure stops a walk and is its result.
class MiddlewareChain {
 public:
  MiddlewareChain();
  explicit MiddlewareChain(std::vector<std::shared_ptr<Middleware>> middlewares);

  // In the order added.
  boost::asio::awaitable<Result<void>> before_request(const JsonRpcRequest& request,
                                                      const Context& context) const;
  // Last added first.
  boost::asio::awaitable<Result<void>> after_response(const JsonRpcRequest& request,
                                                      const JsonRpcResponse& response,
                                                      const Context& context) const;
  // In the order added.
  boost::asio::awaitable<Result<void>> on_error(const JsonRpcRequest& request, const MCPError& error,
                                                const Context& context) const;

  std::size_t size() const { return middlewares_->size(); }

 private:
  std::shared_ptr<const std::vector<std::shared_ptr<Middleware>>> middlewares_;
};

}  // namespace wrenfold::core::middleware
