/*
 * Turns each intent handler of the registry into an MCP tool. Registration wraps the handler's
 * type, description and input schema in an IntentAsMcpTool. A call builds an intent from the
 * arguments and runs it through a copy of the registry.
 */
#include "integration/qarno-mcp-for-xiaozhi/src/mcp_tools.hpp"

#include "qarno-common/src/json.hpp"

#include <memory>

namespace qarno::mcp_for_xiaozhi::mcp_tools {

using wrenfold::core::types::ToolContent;
using wrenfold::core::types::ToolInfo;
using wrenfold::core::types::ToolResult;

namespace {

// A free coroutine with its own copies, so the tool object may go while the
// call runs.
boost::asio::awaitable<Result<ToolResult>> run_intent(ai::intent::registry::IntentRegistry registry,
                                                      ai::intent::types::Intent intent) {
  auto outcome = co_await registry.handle(std::move(intent));
  if (!outcome) {
    // An intent failure becomes an ordinary tool result flagged as an error, so the coroutine
    // never returns a failed Result.
    ToolResult failed = ToolResult::text(outcome.error().to_string());
    failed.is_error = true;
    co_return failed;
  }
  co_return ToolResult::text(qarno::common::dump_indented(*outcome));
}

}  // namespace

boost::asio::awaitable<Result<ToolResult>> IntentAsMcpTool::execute(nlohmann::json arguments) const {
  ai::intent::types::Intent intent;
  intent.intent_type = intent_type_;
  // Arguments that are not an object (null, an array, a scalar) give empty slots instead of
  // failing.
  intent.slots = arguments.is_object() ? std::move(arguments) : nlohmann::json::object();
  // Passes copies of the registry and the intent, not this, so the call can outlive the tool
  // object.
  return run_intent(registry_, std::move(intent));
}

Result<void> register_intents_as_mcp_tools(const ai::intent::registry::IntentRegistry& registry,
                                           wrenfold::registry::ToolRegistry& tools) {
  for (const auto& handler : registry.list_handlers()) {
    ToolInfo info{std::string(handler->intent_type()), std::string(handler->description()),
                  ai::intent::registry::IntentRegistry::input_schema_for(*handler)};
    auto tool = std::make_shared<IntentAsMcpTool>(std::move(info), std::string(handler->intent_type()), registry);
    // Stops at the first failed registration; the tools registered before it remain.
    if (auto registered = tools.register_tool(std::move(tool)); !registered) return registered;
  }
  return {};
}

}  // namespace qarno::mcp_for_xiaozhi::mcp_tools
