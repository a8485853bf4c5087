#pragma once
// The request dispatcher of one session: turns every JSON-RPC request into
// exactly one response, running the middleware chain around it, enforcing
// the initialisation gate and calling the registries and the subscription
// manager.

#include "package/wrenkit/wrenfold-core/src/context.hpp"
#include "package/wrenkit/wrenfold-core/src/error.hpp"
#include "package/wrenkit/wrenfold-core/src/middleware.hpp"
#include "package/wrenkit/wrenfold-core/src/protocol.hpp"
#include "package/wrenkit/wrenfold-core/src/subscription.hpp"
#include "package/wrenkit/wrenfold-core/src/types.hpp"
#include "package/wrenkit/wrenfold/src/queue.hpp"
#include "package/wrenkit/wrenfold/src/registry.hpp"

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <memory>
#include <optional>

namespace wrenfold::handler {

using Json = nlohmann::json;
using core::context::Context;
using core::error::Result;
using core::protocol::JsonRpcNotification;
using core::protocol::JsonRpcRequest;
using core::protocol::JsonRpcResponse;
using core::types::ClientInfo;
using core::types::ServerInfo;

// Owned by one session and used by its task only: handle_request must not be
// called again before the previous call has completed.
class Handler {
 public:
  Handler(ServerInfo server_info, std::shared_ptr<registry::ToolRegistry> tool_registry,
          std::shared_ptr<registry::ResourceRegistry> resource_registry,
          std::shared_ptr<registry::PromptRegistry> prompt_registry,
          std::shared_ptr<core::middleware::MiddlewareChain> middleware,
          std::shared_ptr<core::subscription::SubscriptionManager> subscription_manager,
          queue::Sender<JsonRpcNotification> notification_sender);

  // Never fails: every outcome, a failing middleware or an unknown method
  // included, is a response carrying the request's id. Runs inside the span
  // "mcp_request" with the fields method (as sent) and id (its JSON text:
  // 1, "abc", null), so every line logged while the request is handled
  // carries them (see qarno-common/src/log_span.hpp).
  boost::asio::awaitable<JsonRpcResponse> handle_request(JsonRpcRequest request);

  bool initialized() const { return initialized_; }
  const std::optional<ClientInfo>& client_info() const { return client_info_; }

  // The method operations (the gate is checked by handle_request). The
  // params and the context are lent until the operation completes.
  boost::asio::awaitable<Result<Json>> handle_initialize(const std::optional<Json>& params,
                                                         const Context& context);
  boost::asio::awaitable<Result<Json>> handle_initialized(const Context& context);
  boost::asio::awaitable<Result<Json>> handle_tools_list(const Context& context);
  boost::asio::awaitable<Result<Json>> handle_tools_call(const std::optional<Json>& params,
                                                         const Context& context);
  boost::asio::awaitable<Result<Json>> handle_prompts_list(const Context& context);
  boost::asio::awaitable<Result<Json>> handle_prompts_get(const std::optional<Json>& params,
                                                          const Context& context);
  boost::asio::awaitable<Result<Json>> handle_resources_list(const Context& context);
  boost::asio::awaitable<Result<Json>> handle_resources_read(const std::optional<Json>& params,
                                                             const Context& context);
  boost::asio::awaitable<Result<Json>> handle_resources_subscribe(const std::optional<Json>& params,
                                                                  const Context& context);
  boost::asio::awaitable<Result<Json>> handle_resources_unsubscribe(const std::optional<Json>& params,
                                                                    const Context& context);
  boost::asio::awaitable<Result<Json>> handle_resources_list_subscriptions(const Context& context);

 private:
  // handle_request without the span.
  boost::asio::awaitable<JsonRpcResponse> handle_in_span(JsonRpcRequest request);
  // Runs the method and turns its outcome into the response (on_error
  // included).
  boost::asio::awaitable<JsonRpcResponse> respond(const JsonRpcRequest& request, const Context& context);
  boost::asio::awaitable<Result<Json>> dispatch(const JsonRpcRequest& request, const Context& context);

  ServerInfo server_info_;
  std::optional<ClientInfo> client_info_;
  std::shared_ptr<registry::ToolRegistry> tool_registry_;
  std::shared_ptr<registry::ResourceRegistry> resource_registry_;
  std::shared_ptr<registry::PromptRegistry> prompt_registry_;
  std::shared_ptr<core::middleware::MiddlewareChain> middleware_;
  std::shared_ptr<core::subscription::SubscriptionManager> subscription_manager_;
  // The session's notification queue; each resource subscription's notifier
  // sends on it.
  queue::Sender<JsonRpcNotification> notification_sender_;
  // Set by a successful initialize; until then the tool, prompt and
  // resource methods are refused as not initialized.
  bool initialized_ = false;
};

// Seeds the context's metadata from the params: the entries of the object
// under "metadata", or, only when that key is missing, under "_meta".
// Anything that is not an object seeds nothing.
void seed_context_metadata(const std::optional<Json>& params, const Context& context);

}  // namespace wrenfold::handler
