#include "integration/qarno-mijia/src/integration/mijia_integration.hpp"

namespace qarno::mijia::integration {

using qarno::core::integration::IntegrationResult;

boost::asio::awaitable<IntegrationResult> MijiaIntegration::setup() { co_return IntegrationResult{}; }

boost::asio::awaitable<IntegrationResult> MijiaIntegration::start() { co_return IntegrationResult{}; }

}  // namespace qarno::mijia::integration
