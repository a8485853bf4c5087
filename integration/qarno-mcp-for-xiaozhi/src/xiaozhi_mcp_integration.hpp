#pragma once
// The voice-assistant integration as the server builds and runs it. For now
// it does nothing in any phase; the assistant session comes with the
// assistant bridge. It offers no routes (the contract's default).

#include "qarno-core/src/context.hpp"
#include "qarno-core/src/integration.hpp"

namespace qarno::mcp_for_xiaozhi {

class XiaozhiMcpIntegration final : public qarno::core::integration::Integration {
 public:
  explicit XiaozhiMcpIntegration(qarno::core::context::CoreContext ctx) : ctx_(std::move(ctx)) {}

  boost::asio::awaitable<qarno::core::integration::IntegrationResult> setup() override;
  boost::asio::awaitable<qarno::core::integration::IntegrationResult> start() override;

 private:
  qarno::core::context::CoreContext ctx_;
};

}  // namespace qarno::mcp_for_xiaozhi
