#pragma once
// The voice intents' process-wide set-up, called once while the server is
// built. For now it sets nothing up; the intent registry comes with the
// voice intents.

#include "qarno-core/src/context.hpp"

#include <boost/asio/awaitable.hpp>

namespace qarno::ai {

boost::asio::awaitable<void> init(qarno::core::context::CoreContext ctx);

}  // namespace qarno::ai
