/*
 * Both phases of the HomeKit integration finish at once with a default result, running no work and
 * registering nothing.
 */
#include "integration/qarno-hap/src/qarno/hap_integration.hpp"

namespace qarno::hap {

using qarno::core::integration::IntegrationResult;

boost::asio::awaitable<IntegrationResult> HapIntegration::setup() { co_return IntegrationResult{}; }

boost::asio::awaitable<IntegrationResult> HapIntegration::start() { co_return IntegrationResult{}; }

}  // namespace qarno::hap
