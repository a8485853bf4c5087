/*
 * Runs one MCP session for a WrenKit. The free run_with_transport runs the startup hooks, builds a
 * Handler from the server's shared registries, middleware and subscriptions plus the sending end
 * of a notification queue, and then drives session_loop. After the loop it closes the transport
 * and runs the shutdown hooks. In each pass, session_loop races the transport's receive against
 * the queue and routes each result to on_received (answer the request and send it) or on_queued
 * (forward the notification). Calls into transport and hook code go through shielded, so a
 * std::exception becomes an error value.
 */
#include "package/wrenkit/wrenfold/src/server.hpp"

#include "package/wrenkit/wrenfold/src/handler.hpp"
#include "package/wrenkit/wrenfold/src/queue.hpp"
#include "qarno-common/src/exception.hpp"
#include "qarno-common/src/log.hpp"
#include "qarno-common/src/process.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <exception>

namespace wrenfold::server {
namespace {

namespace asio = boost::asio;
using core::error::MCPError;
using core::protocol::JsonRpcMessage;
using core::protocol::JsonRpcNotification;
using core::protocol::JsonRpcRequest;
using core::protocol::JsonRpcResponse;
using core::transport::Transport;
using qarno::common::exception_text;

constexpr std::string_view kLogTarget = "wrenfold::server";

// Runs an operation of outside code (transport, hook) and turns an exception
// it lets escape into an error value. Cancellation of the session surfaces
// again at the loop's next wait.
template <typename T>
asio::awaitable<Result<T>> shielded(asio::awaitable<Result<T>> op) {
  try {
    co_return co_await std::move(op);
  } catch (const std::exception& e) {
    // Only std::exception is caught, and its what() text becomes an InternalError; any other
    // thrown type still propagates to the caller.
    co_return tl::unexpected(MCPError::internal_error(e.what()));
  }
}

// Tells session_loop whether the item just handled ends the session.
enum class Next { Continue, Leave };

asio::awaitable<Next> on_received(Result<JsonRpcMessage> received, Transport& transport,
                                  handler::Handler& handler) {
  // A failed receive always ends the session; only the log level depends on whether the transport
  // calls it an orderly disconnect.
  if (!received) {
    const MCPError& e = received.error();
    if (core::transport::is_orderly_disconnect(e))
      QLOG_INFO(kLogTarget, "Client disconnected");
    else
      QLOG_ERROR(kLogTarget, "Transport error: {}", e.display());
    co_return Next::Leave;
  }
  // The handler's response is awaited and sent before the loop takes another message, so requests
  // are answered one at a time in arrival order. A failed send is logged but keeps the session
  // going.
  if (auto* request = std::get_if<JsonRpcRequest>(&*received)) {
    QLOG_DEBUG(kLogTarget, "Received request: {}", request->method);
    JsonRpcResponse response = co_await handler.handle_request(std::move(*request));
    auto sent = co_await shielded(transport.send_response(std::move(response)));
    if (!sent) QLOG_ERROR(kLogTarget, "Failed to send response: {}", sent.error().display());
  } else if (auto* notification = std::get_if<JsonRpcNotification>(&*received)) {
    QLOG_DEBUG(kLogTarget, "Received notification: {}", notification->method);
  } else {
    QLOG_WARN(kLogTarget, "Received unexpected response message");
  }
  co_return Next::Continue;
}

asio::awaitable<Next> on_queued(std::optional<JsonRpcNotification> queued, Transport& transport) {
  if (!queued) {
    QLOG_DEBUG(kLogTarget, "Notification channel closed");
    co_return Next::Leave;
  }
  // As with responses, a failed send is logged and the session continues.
  auto sent = co_await shielded(transport.send_notification(std::move(*queued)));
  if (!sent) QLOG_ERROR(kLogTarget, "Failed to send notification: {}", sent.error().display());
  co_return Next::Continue;
}

// The running state of a session. Returns normally when the loop ends;
// throws only when the awaiting task is cancelled.
asio::awaitable<void> session_loop(Transport& transport, handler::Handler& handler,
                                   queue::Receiver<JsonRpcNotification>& notifications) {
  // The two waits are spawned on this executor as short-lived tasks, so they run beside the
  // current coroutine.
  auto executor = co_await asio::this_coro::executor;
  while (!transport.is_closed()) {
    // Both waits run until the first finishes; the other is then cancelled
    // and awaited. A wait that finished anyway still delivers its item here,
    // so when both are ready in one pass both are handled, in completion
    // order, and neither side can starve the other.
    auto [order, receive_error, received, queue_error, queued] =
        co_await asio::experimental::make_parallel_group(
            asio::co_spawn(executor, transport.receive(), asio::deferred),
            asio::co_spawn(executor, notifications.receive(), asio::deferred))
            .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);

    // Cancelling the awaiting task ends the session here with operation_aborted, which
    // run_with_transport logs as "Session cancelled"; items delivered in this pass are then not
    // handled.
    auto state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none)
      throw boost::system::system_error(asio::error::operation_aborted);

    bool leave = false;
    for (std::size_t which : order) {
      if (which == 0) {
        // This is the exception thrown inside the spawned receive, such as the operation_aborted
        // from a cancelled read.
        if (receive_error) {
          // Cancelled because the queue finished first: nothing was taken.
          if (order[0] != 0) continue;
          // The receive finished first but threw, so its exception text becomes an InternalError;
          // on_received logs it and ends the session.
          received = tl::unexpected(MCPError::internal_error(exception_text(receive_error)));
        }
        // leave is combined with |= so that both items of a pass are handled before the loop
        // stops.
        leave |= co_await on_received(std::move(received), transport, handler) == Next::Leave;
      } else {
        if (queue_error) continue;  // cancelled without taking an item
        leave |= co_await on_queued(std::move(queued), transport) == Next::Leave;
      }
    }
    if (leave) break;
  }
}

}  // namespace

ServerInfo default_server_info(std::string_view name) {
  core::types::ServerCapabilities capabilities;
  capabilities.tools = core::types::ToolsCapability{false};
  capabilities.resources = core::types::ResourcesCapability{false, true};
  capabilities.prompts = core::types::PromptsCapability{false};
  return ServerInfo{std::string(name), "0.1.0", std::string(kProtocolVersion), std::move(capabilities)};
}

// The process-wide inventory is copied at construction, so registrations made later do not reach
// this server.
WrenKit::WrenKit(std::string_view name) : WrenKit(name, registry::global_inventory()) {}

WrenKit::WrenKit(std::string_view name, const registry::Inventory& inventory)
    : server_info_(default_server_info(name)),
      tool_registry_(std::make_shared<registry::ToolRegistry>()),
      resource_registry_(std::make_shared<registry::ResourceRegistry>()),
      prompt_registry_(std::make_shared<registry::PromptRegistry>()),
      state_(std::make_shared<state::State>()),
      middleware_(std::make_shared<core::middleware::MiddlewareChain>()),
      subscriptions_(std::make_shared<core::subscription::SubscriptionManager>()),
      startup_hooks_(inventory.startup_hooks),
      shutdown_hooks_(inventory.shutdown_hooks) {
  // This must come before the resource registration, because
  // ResourceRegistry::register_from_inventory fails with InternalError when no server info is set.
  resource_registry_->set_server_info(server_info_);
  // Tools, resources and prompts are registered in that order, and the first failure skips the
  // rest and stops the process.
  Result<void> filled = tool_registry_->register_from_inventory(inventory);
  if (filled) filled = resource_registry_->register_from_inventory(inventory);
  if (filled) filled = prompt_registry_->register_from_inventory(inventory);
  if (!filled) qarno::common::stop_process("Failed to create WrenKit server: " + filled.error().display());
}

// Both the server's own copy and the resource registry's shared cell are updated, so resources
// registered earlier see the new version.
WrenKit WrenKit::version(std::string_view version) && {
  server_info_.version = std::string(version);
  resource_registry_->set_server_info(server_info_);
  return std::move(*this);
}

WrenKit WrenKit::with_middleware(core::middleware::MiddlewareChain chain) && {
  // A new chain object is installed rather than the old one being changed, so holders of the
  // previous pointer keep the old chain.
  middleware_ = std::make_shared<core::middleware::MiddlewareChain>(std::move(chain));
  return std::move(*this);
}

asio::awaitable<Result<void>> WrenKit::run_with_transport(std::unique_ptr<Transport> transport) && {
  // Not a coroutine: the server moves into the session's own frame now, so
  // the returned operation does not refer to *this.
  return server::run_with_transport(std::move(*this), std::move(transport));
}

// The server is taken by value, so it lives in this coroutine's frame for the whole session.
asio::awaitable<Result<void>> run_with_transport(WrenKit server, std::unique_ptr<Transport> transport) {
  QLOG_INFO(kLogTarget, "Starting WrenKit server: {}", server.server_info_.name);
  QLOG_INFO(kLogTarget, "Version: {}", server.server_info_.version);
  QLOG_INFO(kLogTarget, "Protocol version: {}", kProtocolVersion);

  // If a startup hook fails, the function returns before any queue, handler or loop exists, and
  // the transport is not closed.
  auto started = co_await shielded(hooks::execute_startup_hooks(server.startup_hooks_));
  if (!started) {
    QLOG_ERROR(kLogTarget, "Startup hook failed: {}", started.error().display());
    co_return started;
  }

  auto executor = co_await asio::this_coro::executor;
  auto [sender, receiver] = queue::make_queue<JsonRpcNotification>(executor);
  auto handler = std::make_unique<handler::Handler>(
      server.server_info_, server.tool_registry_, server.resource_registry_, server.prompt_registry_,
      server.middleware_, server.subscriptions_, std::move(sender));

  bool interrupted = false;
  try {
    co_await session_loop(*transport, *handler, receiver);
  } catch (const boost::system::system_error& e) {
    interrupted = true;
    if (e.code() == asio::error::operation_aborted)
      QLOG_INFO(kLogTarget, "Session cancelled");
    else
      QLOG_ERROR(kLogTarget, "Session loop failed: {}", e.what());
  } catch (const std::exception& e) {
    interrupted = true;
    QLOG_ERROR(kLogTarget, "Session loop failed: {}", e.what());
  }
  // Lets the orderly end below run although the task was cancelled.
  if (interrupted) co_await asio::this_coro::reset_cancellation_state();

  QLOG_INFO(kLogTarget, "Server shutting down");
  // If close fails, that error is returned and the shutdown hooks do not run.
  auto closed = co_await shielded(transport->close());
  if (!closed) co_return closed;

  // The Handler is destroyed before the shutdown hooks run.
  handler.reset();
  auto stopped = co_await shielded(hooks::execute_shutdown_hooks(server.shutdown_hooks_));
  // A failing shutdown hook is only logged; the session still reports success.
  if (!stopped) QLOG_ERROR(kLogTarget, "Shutdown hook failed: {}", stopped.error().display());
  co_return Result<void>{};
}

}  // namespace wrenfold::server
