#pragma once
// The voice intents as MCP tools: one tool per registered intent, named,
// described and schematised as the intent is, that runs the intent through
// the registry and hands its result back as text.

#include "package/wrenkit/wrenfold-core/src/error.hpp"
#include "package/wrenkit/wrenfold-core/src/types.hpp"
#include "package/wrenkit/wrenfold/src/registry.hpp"
#include "qarno-ai/src/intent/registry.hpp"

#include <boost/asio/awaitable.hpp>

#include <string>

namespace qarno::mcp_for_xiaozhi::mcp_tools {

using wrenfold::core::error::Result;

// Made once per intent when a server object is built; never changed. It
// runs whatever handler the registry holds under its name at call time.
class IntentAsMcpTool final : public wrenfold::core::types::Tool {
 public:
  IntentAsMcpTool(wrenfold::core::types::ToolInfo info, std::string intent_type,
                  ai::intent::registry::IntentRegistry registry)
      : info_(std::move(info)), intent_type_(std::move(intent_type)), registry_(std::move(registry)) {}

  const wrenfold::core::types::ToolInfo& info() const override { return info_; }

  // The arguments' members become the slots (anything but an object gives
  // none). The intent's JSON value comes back as one indented text; its
  // failure as one text, the error's display text, with is_error set. The
  // call itself never fails.
  boost::asio::awaitable<Result<wrenfold::core::types::ToolResult>> execute(nlohmann::json arguments) const override;

 private:
  wrenfold::core::types::ToolInfo info_;
  std::string intent_type_;
  ai::intent::registry::IntentRegistry registry_;
};

// Registers one tool per handler of `registry` (in the registry's order)
// in `tools`. Stops at the first name the tool registry already holds and
// returns that failure; the tools registered before it stay.
Result<void> register_intents_as_mcp_tools(const ai::intent::registry::IntentRegistry& registry,
                                           wrenfold::registry::ToolRegistry& tools);

}  // namespace qarno::mcp_for_xiaozhi::mcp_tools
