/*
 * Completes at once and does nothing; the core context argument goes unused.
 */
#include "qarno-ai/src/init.hpp"

namespace qarno::ai {

boost::asio::awaitable<void> init(qarno::core::context::CoreContext) { co_return; }

}  // namespace qarno::ai
