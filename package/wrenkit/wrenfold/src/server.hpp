#pragma once
// WrenKit, the MCP server object, and the session loop that serves one
// client over one message transport.
//
//   auto server = wrenfold::server::WrenKit("hub").version("1.2.0");
//   server.tool_registry()->register_tool(std::make_shared<MyTool>());
//   co_await std::move(server).run_with_transport(std::move(transport));
//
// One server object serves exactly one session (run_with_transport consumes
// it); registries, middleware chain and subscription manager are shared
// handles, so a session's dispatcher sees the same objects.

#include "package/wrenkit/wrenfold-core/src/error.hpp"
#include "package/wrenkit/wrenfold-core/src/middleware.hpp"
#include "package/wrenkit/wrenfold-core/src/subscription.hpp"
#include "package/wrenkit/wrenfold-core/src/transport.hpp"
#include "package/wrenkit/wrenfold-core/src/types.hpp"
#include "package/wrenkit/wrenfold/src/hooks.hpp"
#include "package/wrenkit/wrenfold/src/registry.hpp"
#include "package/wrenkit/wrenfold/src/state.hpp"

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace wrenfold::server {

using core::error::Result;
using core::types::ServerInfo;

// The protocol version every session announces and logs.
inline constexpr std::string_view kProtocolVersion = "2024-11-05";

// name, version "0.1.0", protocol version "2024-11-05", capabilities: tools
// and prompts (listChanged false), resources (listChanged false, subscribe
// true), no logging.
ServerInfo default_server_info(std::string_view name);

class WrenKit {
 public:
  // A server filled from the process-wide registration inventory. Stops the
  // process ("Failed to create WrenKit server: ...") when the inventory
  // cannot be registered (a duplicate name or pattern).
  explicit WrenKit(std::string_view name);
  // The same, filled from `inventory` instead.
  WrenKit(std::string_view name, const registry::Inventory& inventory);

  // Replaces the version of the server info (also the copy resources see).
  WrenKit version(std::string_view version) &&;
  // Installs the middlewares run around every request.
  WrenKit with_middleware(core::middleware::MiddlewareChain chain) &&;

  const ServerInfo& server_info() const { return server_info_; }
  const std::shared_ptr<registry::ToolRegistry>& tool_registry() const { return tool_registry_; }
  const std::shared_ptr<registry::ResourceRegistry>& resource_registry() const { return resource_registry_; }
  const std::shared_ptr<registry::PromptRegistry>& prompt_registry() const { return prompt_registry_; }
  const std::shared_ptr<state::State>& state() const { return state_; }
  const std::shared_ptr<core::middleware::MiddlewareChain>& middleware() const { return middleware_; }
  const std::shared_ptr<core::subscription::SubscriptionManager>& subscriptions() const {
    return subscriptions_;
  }

  // Runs one session over `transport` (see the free function below).
  boost::asio::awaitable<Result<void>> run_with_transport(
      std::unique_ptr<core::transport::Transport> transport) &&;

 private:
  friend boost::asio::awaitable<Result<void>> run_with_transport(WrenKit,
                                                                 std::unique_ptr<core::transport::Transport>);

  ServerInfo server_info_;
  std::shared_ptr<registry::ToolRegistry> tool_registry_;
  std::shared_ptr<registry::ResourceRegistry> resource_registry_;
  std::shared_ptr<registry::PromptRegistry> prompt_registry_;
  std::shared_ptr<state::State> state_;
  std::shared_ptr<core::middleware::MiddlewareChain> middleware_;
  std::shared_ptr<core::subscription::SubscriptionManager> subscriptions_;
  std::vector<hooks::StartupHook> startup_hooks_;
  std::vector<hooks::ShutdownHook> shutdown_hooks_;
};

// One session: runs the startup hooks, then answers every request from the
// transport in arrival order, one at a time, and forwards queued
// notifications, until the transport reports itself closed, its receive
// fails, or the notification queue closes; then closes the transport and
// runs the shutdown hooks. Fails only when a startup hook or close fails.
// Cancelling the awaiting task ends the loop the same orderly way.
//
// Runs in the awaiting task. In each pass the transport's receive and the
// notification queue are awaited side by side (each in a short-lived task on
// the same executor); the pass ends when both have finished, and whatever
// either delivered is handled, so no message is lost to the race.
boost::asio::awaitable<Result<void>> run_with_transport(
    WrenKit server, std::unique_ptr<core::transport::Transport> transport);

}  // namespace wrenfold::server
