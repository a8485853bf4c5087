#include "integration/qarno-mijia/src/integration/mijia_integration.hpp"

#include "integration/qarno-mijia/src/db/migration.hpp"

namespace qarno::mijia::integration {

using qarno::core::integration::IntegrationResult;

boost::asio::awaitable<IntegrationResult> MijiaIntegration::setup() {
  qarno::mijia::db::migration::register_mijia_migrations();
  co_return IntegrationResult{};
}

boost::asio::awaitable<IntegrationResult> MijiaIntegration::start() { co_return IntegrationResult{}; }

}  // namespace qarno::mijia::integration
