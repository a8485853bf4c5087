#pragma once
// The voice-assistant integration: when the environment names the
// assistant's MCP endpoint (`mcp_url`), its start spawns the bridge loop
// (lib.hpp) that keeps an MCP session open to it for the life of the
// process; without it the bridge stays idle. It offers no routes.

#include "qarno-core/src/context.hpp"
#include "qarno-core/src/integration.hpp"

namespace qarno::mcp_for_xiaozhi::integration {

class XiaozhiMcpIntegration final : public qarno::core::integration::Integration {
 public:
  // Keeps the context for the integration's life; the bridge itself reads
  // nothing through it (the intents hold their own handles).
  explicit XiaozhiMcpIntegration(qarno::core::context::CoreContext ctx) : ctx_(std::move(ctx)) {}

  boost::asio::awaitable<qarno::core::integration::IntegrationResult> setup() override;
  // Reads `mcp_url`; unset (or not UTF-8): one warning and nothing else.
  // Set: spawns the bridge loop detached, on a strand of the caller's
  // executor, and returns. Always succeeds.
  boost::asio::awaitable<qarno::core::integration::IntegrationResult> start() override;

 private:
  qarno::core::context::CoreContext ctx_;
};

}  // namespace qarno::mcp_for_xiaozhi::integration

namespace qarno::mcp_for_xiaozhi {
using integration::XiaozhiMcpIntegration;
}
