#pragma once
// The state every HTTP handler shares: one instance per server, read-only
// once built, behind a shared handle that every route holds.

#include "qarno-core/src/context.hpp"

#include <memory>

namespace qarno::core::http {

struct GlobalHttpState {
  // A clone of the server's core context: the device registry, the
  // repositories, the state machine and the other core services.
  context::CoreContext ctx;
};

using SharedHttpState = std::shared_ptr<const GlobalHttpState>;

}  // namespace qarno::core::http
