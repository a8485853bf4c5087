#pragma once
// The Mi Home integration as the server builds and runs it. For now it does
// nothing in any phase: its migrations, transports, tasks and routes come
// with the Mi Home runtime. It must register no migration before its tables
// exist: a migration name recorded as applied never runs again.

#include "qarno-core/src/integration.hpp"

namespace qarno::mijia::integration {

class MijiaIntegration final : public qarno::core::integration::Integration {
 public:
  boost::asio::awaitable<qarno::core::integration::IntegrationResult> setup() override;
  boost::asio::awaitable<qarno::core::integration::IntegrationResult> start() override;
};

}  // namespace qarno::mijia::integration
