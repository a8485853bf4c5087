/*
 * Turns each JSON-RPC request of a session into one response. handle_request may wrap the work in
 * a log span, and handle_in_span builds a per-request Context and runs the middleware before and
 * after. respond awaits dispatch, which picks the handler by method name, and maps the outcome to
 * a success or error response. The handlers read params through the lookup helpers, call the
 * shared registries or subscription manager, and write results as JSON. initialize stores the
 * client info and sets the flag that unlocks the gated methods for later requests; resource
 * updates reach the client as resources/updated notifications on the queue.
 */
#include "package/wrenkit/wrenfold/src/handler.hpp"

#include "qarno-common/src/log.hpp"
#include "qarno-common/src/log_span.hpp"

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include <exception>

namespace wrenfold::handler {
namespace {

constexpr std::string_view kLogTarget = "wrenfold::handler";

using core::error::MCPError;
using core::subscription::ResourceNotification;

// Code -32002 is what gated methods get before initialize succeeds.
MCPError not_initialized() {
  return MCPError::server_error(-32002, "Server not initialized");
}

// A missing params member and an explicit JSON null are both treated as no parameters.
bool absent(const std::optional<Json>& params) {
  return !params || params->is_null();
}

// The member `key` of the params, or null when the params are not an object
// or lack it.
const Json* lookup(const std::optional<Json>& params, const char* key) {
  if (!params || !params->is_object()) return nullptr;
  auto it = params->find(key);
  return it == params->end() ? nullptr : &*it;
}

// A member that exists but is not a string counts as missing, so {"name":5} gives the same error
// as no name.
const std::string* lookup_string(const std::optional<Json>& params, const char* key) {
  const Json* v = lookup(params, key);
  return v && v->is_string() ? &v->get_ref<const std::string&>() : nullptr;
}

// The body of a subscription's notifier. Takes everything by value: the
// notifier may be dropped (unsubscribed) while this operation is pending.
boost::asio::awaitable<Result<void>> enqueue_update(queue::Sender<JsonRpcNotification> sender,
                                                    ResourceNotification notification) {
  auto params = core::subscription::to_json(notification);
  // send returning false means the notification could not be queued; the failure goes back to
  // whoever invoked the notifier.
  if (!sender.send(JsonRpcNotification::with_params("resources/updated", std::move(params))))
    co_return tl::unexpected(MCPError::transport_error("Failed to enqueue subscription notification"));
  co_return Result<void>{};
}

// Wraps a value already known, so dispatch can return one awaitable type from every branch.
boost::asio::awaitable<Result<Json>> ready(Result<Json> value) {
  co_return value;
}

// Tools, prompts, resources and middlewares are outside code: an exception
// they let escape becomes an InternalError instead of ending the session.
// Cancellation of the session itself passes through.
template <typename T>
boost::asio::awaitable<Result<T>> exceptions_as_errors(boost::asio::awaitable<Result<T>> op) {
  // The exception is stored and handled after the catch block because co_await is not allowed
  // inside a handler.
  std::exception_ptr failure;
  std::string text;
  try {
    co_return co_await std::move(op);
  } catch (const std::exception& e) {
    failure = std::current_exception();
    text = e.what();
  }
  // If the current coroutine's cancellation state shows a cancellation, the original exception is
  // rethrown; otherwise its what() text becomes the InternalError message.
  auto state = co_await boost::asio::this_coro::cancellation_state;
  if (state.cancelled() != boost::asio::cancellation_type::none) std::rethrow_exception(failure);
  co_return tl::unexpected(MCPError::internal_error(std::move(text)));
}

// Each item goes through core::types::to_json, so list results use the same form as single
// records.
template <typename List>
Json json_array(const List& items) {
  Json arr = Json::array();
  for (const auto& item : items) arr.push_back(core::types::to_json(item));
  return arr;
}

}  // namespace

// metadata takes precedence over _meta: _meta is looked up only when metadata is absent, so
// {"metadata":5,"_meta":{"a":1}} seeds nothing.
void seed_context_metadata(const std::optional<Json>& params, const Context& context) {
  if (!params || !params->is_object()) return;
  auto it = params->find("metadata");
  if (it == params->end()) it = params->find("_meta");
  if (it == params->end() || !it->is_object()) return;
  for (const auto& [key, value] : it->items()) context.set_metadata(key, value);
}

// Registries, middleware and the subscription manager are held through shared_ptr; the
// notification sender is what subscription notifiers copy.
Handler::Handler(ServerInfo server_info, std::shared_ptr<registry::ToolRegistry> tool_registry,
                 std::shared_ptr<registry::ResourceRegistry> resource_registry,
                 std::shared_ptr<registry::PromptRegistry> prompt_registry,
                 std::shared_ptr<core::middleware::MiddlewareChain> middleware,
                 std::shared_ptr<core::subscription::SubscriptionManager> subscription_manager,
                 queue::Sender<JsonRpcNotification> notification_sender)
    : server_info_(std::move(server_info)),
      tool_registry_(std::move(tool_registry)),
      resource_registry_(std::move(resource_registry)),
      prompt_registry_(std::move(prompt_registry)),
      middleware_(std::move(middleware)),
      subscription_manager_(std::move(subscription_manager)),
      notification_sender_(std::move(notification_sender)) {}

boost::asio::awaitable<JsonRpcResponse> Handler::handle_request(JsonRpcRequest request) {
  // The span is at INFO: when the target logs nothing at INFO, the request
  // runs without one, and its lines carry no span (as with any disabled
  // span), at no cost.
  static spdlog::logger* const span_logger = qarno::log::logger(kLogTarget);
  if (!span_logger->should_log(spdlog::level::info)) {
    auto plain = handle_in_span(std::move(request));
    co_return co_await std::move(plain);
  }
  // The span fields are built while request still holds method and id, before it is moved into
  // handle_in_span.
  std::vector<qarno::log::SpanField> fields{{"method", request.method},
                                            {"id", core::protocol::to_string(request.id)}};
  auto inner = handle_in_span(std::move(request));
  auto scoped = qarno::log::in_span("mcp_request", std::move(fields), std::move(inner));
  co_return co_await std::move(scoped);
}

boost::asio::awaitable<JsonRpcResponse> Handler::handle_in_span(JsonRpcRequest request) {
  // A fresh Context for each request; client info is present only after a successful initialize on
  // this handler.
  Context context(server_info_);
  if (client_info_) context.set_client_info(*client_info_);
  seed_context_metadata(request.params, context);

  // A failing before_request skips dispatch entirely: on_error still sees the failure, its own
  // result is ignored, and the client gets the middleware's error.
  auto before = co_await exceptions_as_errors(middleware_->before_request(request, context));
  if (!before) {
    (void)co_await exceptions_as_errors(middleware_->on_error(request, before.error(), context));
    co_return JsonRpcResponse::from_error(request.id, std::move(before.error()));
  }

  // after_response runs for both success and error responses; its failure is only logged and never
  // replaces the response.
  JsonRpcResponse response = co_await respond(request, context);
  auto after = co_await exceptions_as_errors(middleware_->after_response(request, response, context));
  if (!after) QLOG_ERROR(kLogTarget, "Middleware after_response failed: {}", after.error().display());
  co_return response;
}

boost::asio::awaitable<JsonRpcResponse> Handler::respond(const JsonRpcRequest& request,
                                                         const Context& context) {
  // Failures from dispatch, including escaped exceptions turned into InternalError, go through
  // on_error before becoming the error response.
  Result<Json> outcome = co_await exceptions_as_errors(dispatch(request, context));
  if (outcome) co_return JsonRpcResponse::success(request.id, std::move(*outcome));
  (void)co_await exceptions_as_errors(middleware_->on_error(request, outcome.error(), context));
  co_return JsonRpcResponse::from_error(request.id, std::move(outcome.error()));
}

// Not a coroutine: picks the operation to await (the caller awaits it at
// once, while `request` and `context` are alive).
boost::asio::awaitable<Result<Json>> Handler::dispatch(const JsonRpcRequest& request,
                                                       const Context& context) {
  const std::string& m = request.method;
  // initialize, initialized and ping are answered before the gate, so they work on a handler that
  // is not yet initialized.
  if (m == "initialize") return handle_initialize(request.params, context);
  if (m == "initialized") return handle_initialized(context);
  if (m == "ping") return ready(Json::object());

  const bool gated = m == "tools/list" || m == "tools/call" || m == "prompts/list" || m == "prompts/get" ||
                     m == "resources/list" || m == "resources/read" || m == "resources/subscribe" ||
                     m == "resources/unsubscribe" || m == "resources/list_subscriptions";
  // Names outside the gated set fail as method not found even before initialize: foo gets the
  // message "Method 'foo' not found", which the error writes after its "Method not found: "
  // prefix.
  if (!gated)
    return ready(tl::unexpected(MCPError::method_not_found(fmt::format("Method '{}' not found", m))));
  // Gated names fail with -32002 until initialized_ is set, for example tools/call sent before
  // initialize.
  if (!initialized_) return ready(tl::unexpected(not_initialized()));

  if (m == "tools/list") return handle_tools_list(context);
  if (m == "tools/call") return handle_tools_call(request.params, context);
  if (m == "prompts/list") return handle_prompts_list(context);
  if (m == "prompts/get") return handle_prompts_get(request.params, context);
  if (m == "resources/list") return handle_resources_list(context);
  if (m == "resources/read") return handle_resources_read(request.params, context);
  if (m == "resources/subscribe") return handle_resources_subscribe(request.params, context);
  if (m == "resources/unsubscribe") return handle_resources_unsubscribe(request.params, context);
  // Only resources/list_subscriptions is left among the gated names at this point.
  return handle_resources_list_subscriptions(context);
}

boost::asio::awaitable<Result<Json>> Handler::handle_initialize(const std::optional<Json>& params,
                                                                const Context&) {
  // Checks run in order: params, then clientInfo, then its shape. A bad clientInfo keeps the
  // reader's text, such as missing field `version`, through from_json_error.
  if (absent(params)) co_return tl::unexpected(MCPError::invalid_params("Missing initialize parameters"));
  const Json* client = lookup(params, "clientInfo");
  if (!client) co_return tl::unexpected(MCPError::invalid_params("Missing clientInfo"));
  auto info = core::types::read_client_info(*client);
  if (!info) co_return tl::unexpected(core::error::from_json_error(std::move(info.error())));
  // State changes only after clientInfo reads; a later initialize replaces the stored client info.
  client_info_ = std::move(*info);
  initialized_ = true;
  // The result is the server info record plus a serverInfo object; with name hub and version 0.1.0
  // that member is {"name":"hub","version":"0.1.0"}.
  Json result = core::types::to_json(server_info_);
  // Standard MCP clients read the server's name and version from here.
  result["serverInfo"] = Json{{"name", server_info_.name}, {"version", server_info_.version}};
  co_return result;
}

// Acknowledges with an empty object and changes no state; only initialize sets the flag.
boost::asio::awaitable<Result<Json>> Handler::handle_initialized(const Context&) {
  co_return Json::object();
}

boost::asio::awaitable<Result<Json>> Handler::handle_tools_list(const Context&) {
  auto tools = tool_registry_->list();
  // A registry failure becomes the request's error unchanged.
  if (!tools) co_return tl::unexpected(std::move(tools.error()));
  co_return Json{{"tools", json_array(*tools)}};
}

boost::asio::awaitable<Result<Json>> Handler::handle_tools_call(const std::optional<Json>& params,
                                                                const Context&) {
  if (absent(params)) co_return tl::unexpected(MCPError::invalid_params("Missing tool call parameters"));
  const std::string* name = lookup_string(params, "name");
  if (!name) co_return tl::unexpected(MCPError::invalid_params("Missing tool name"));
  const Json* args = lookup(params, "arguments");
  // Missing arguments become an empty object, while any present value, of whatever type, is passed
  // to the tool as is.
  Json arguments = args ? *args : Json::object();
  auto tool = tool_registry_->get(*name);
  if (!tool) co_return tl::unexpected(std::move(tool.error()));
  // The local handle keeps the tool alive while it runs.
  std::shared_ptr<core::types::Tool> running = std::move(*tool);
  auto result = co_await running->execute(std::move(arguments));
  if (!result) co_return tl::unexpected(std::move(result.error()));
  // ToolResult writes both isError and is_error, so a tool's failure result arrives in a success
  // response carrying the flag.
  co_return core::types::to_json(*result);
}

boost::asio::awaitable<Result<Json>> Handler::handle_prompts_list(const Context&) {
  auto prompts = prompt_registry_->list();
  if (!prompts) co_return tl::unexpected(std::move(prompts.error()));
  co_return Json{{"prompts", json_array(*prompts)}};
}

boost::asio::awaitable<Result<Json>> Handler::handle_prompts_get(const std::optional<Json>& params,
                                                                 const Context&) {
  if (absent(params)) co_return tl::unexpected(MCPError::invalid_params("Missing prompt get parameters"));
  const std::string* name = lookup_string(params, "name");
  if (!name) co_return tl::unexpected(MCPError::invalid_params("Missing prompt name"));
  Json::object_t arguments;
  // Arguments that are absent or not an object leave an empty map; only an object's members reach
  // the prompt.
  if (const Json* args = lookup(params, "arguments"); args && args->is_object())
    arguments = args->get_ref<const Json::object_t&>();
  auto prompt = prompt_registry_->get(*name);
  if (!prompt) co_return tl::unexpected(std::move(prompt.error()));
  std::shared_ptr<core::types::Prompt> running = std::move(*prompt);
  auto result = co_await running->get(std::move(arguments));
  if (!result) co_return tl::unexpected(std::move(result.error()));
  co_return core::types::to_json(*result);
}

boost::asio::awaitable<Result<Json>> Handler::handle_resources_list(const Context&) {
  auto resources = resource_registry_->list();
  if (!resources) co_return tl::unexpected(std::move(resources.error()));
  co_return Json{{"resources", json_array(*resources)}};
}

boost::asio::awaitable<Result<Json>> Handler::handle_resources_read(const std::optional<Json>& params,
                                                                    const Context& context) {
  if (absent(params)) co_return tl::unexpected(MCPError::invalid_params("Missing resource read parameters"));
  const std::string* uri = lookup_string(params, "uri");
  if (!uri) co_return tl::unexpected(MCPError::invalid_params("Missing resource URI"));
  auto resource = resource_registry_->get(*uri);
  if (!resource) co_return tl::unexpected(std::move(resource.error()));
  std::shared_ptr<core::types::Resource> running = std::move(*resource);
  // The requested URI, not the one in the resource's info, is passed to the resource together with
  // the request context.
  auto content = co_await running->read_with_context(*uri, context);
  if (!content) co_return tl::unexpected(std::move(content.error()));
  // The single content is wrapped in a one-element contents array.
  Json contents = Json::array();
  contents.push_back(core::types::to_json(*content));
  co_return Json{{"contents", std::move(contents)}};
}

boost::asio::awaitable<Result<Json>> Handler::handle_resources_subscribe(const std::optional<Json>& params,
                                                                         const Context&) {
  if (absent(params)) co_return tl::unexpected(MCPError::invalid_params("Missing subscribe parameters"));
  const std::string* uri = lookup_string(params, "uri");
  if (!uri) co_return tl::unexpected(MCPError::invalid_params("Missing resource URI"));
  // The notifier holds its own copy of the sender, so it keeps working for as long as the
  // subscription manager keeps the notifier.
  core::subscription::Notifier notifier = [sender = notification_sender_](ResourceNotification n) {
    return enqueue_update(sender, std::move(n));
  };
  auto subscription = subscription_manager_->subscribe(*uri, std::move(notifier));
  // The reply is the subscription record itself, with its generated id and created_at in seconds.
  co_return core::subscription::to_json(subscription);
}

boost::asio::awaitable<Result<Json>> Handler::handle_resources_unsubscribe(const std::optional<Json>& params,
                                                                           const Context&) {
  if (absent(params)) co_return tl::unexpected(MCPError::invalid_params("Missing unsubscribe parameters"));
  // An unknown id fails with InvalidParams "Subscription not found: <id>" from the manager.
  const std::string* id = lookup_string(params, "subscriptionId");
  if (!id) co_return tl::unexpected(MCPError::invalid_params("Missing subscription ID"));
  auto removed = subscription_manager_->unsubscribe(*id);
  if (!removed) co_return tl::unexpected(std::move(removed.error()));
  co_return Json::object();
}

boost::asio::awaitable<Result<Json>> Handler::handle_resources_list_subscriptions(const Context&) {
  Json arr = Json::array();
  // No filtering by client is done here; every subscription the manager returns is listed.
  for (const auto& s : subscription_manager_->list_subscriptions())
    arr.push_back(core::subscription::to_json(s));
  co_return Json{{"subscriptions", std::move(arr)}};
}

}  // namespace wrenfold::handler
