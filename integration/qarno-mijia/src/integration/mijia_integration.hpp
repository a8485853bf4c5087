#pragma once
// The Mi Home integration as the server builds and runs it. For now its
// set-up only adds the Mi Home migrations to the process-wide list; its
// transports, tasks and routes come with the Mi Home runtime.

#include "qarno-core/src/integration.hpp"

namespace qarno::mijia::integration {

class MijiaIntegration final : public qarno::core::integration::Integration {
 public:
  boost::asio::awaitable<qarno::core::integration::IntegrationResult> setup() override;
  boost::asio::awaitable<qarno::core::integration::IntegrationResult> start() override;
};

}  // namespace qarno::mijia::integration
