#pragma once
// The HomeKit integration as the server builds and runs it. For now it does
// nothing in any phase: its migration, bridges, forwarding task and routes
// come with the HomeKit integration. It must register no migration before
// its tables exist: a migration name recorded as applied never runs again.

#include "qarno-core/src/context.hpp"
#include "qarno-core/src/integration.hpp"

namespace qarno::hap {

class HapIntegration final : public qarno::core::integration::Integration {
 public:
  explicit HapIntegration(qarno::core::context::CoreContext ctx) : ctx_(std::move(ctx)) {}

  boost::asio::awaitable<qarno::core::integration::IntegrationResult> setup() override;
  boost::asio::awaitable<qarno::core::integration::IntegrationResult> start() override;

 private:
  qarno::core::context::CoreContext ctx_;
};

}  // namespace qarno::hap
