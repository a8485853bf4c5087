#pragma once
// The Mi Home integration as the server builds and runs it. For now its
// set-up only adds the Mi Home migrations to the process-wide list; its
// transports, tasks and routes come with the Mi Home runtime.

#include "qarno-core/src/context.hpp"
#include "qarno-core/src/integration.hpp"

namespace qarno::mijia::integration {

class MijiaIntegration final : public qarno::core::integration::Integration {
 public:
  explicit MijiaIntegration(qarno::core::context::CoreContext ctx) : ctx_(std::move(ctx)) {}

  boost::asio::awaitable<qarno::core::integration::IntegrationResult> setup() override;
  boost::asio::awaitable<qarno::core::integration::IntegrationResult> start() override;

 private:
  qarno::core::context::CoreContext ctx_;
};

}  // namespace qarno::mijia::integration
