#pragma once
// The registry of the system's intents.

#include "qarno-ai/src/intent/registry.hpp"
#include "qarno-core/src/context.hpp"

namespace qarno::ai::intent::factory {

struct IntentRegistryFactory {
  // A new registry holding the system's intents, each with its own copy of
  // `core`.
  static registry::IntentRegistry init_all_intent(const qarno::core::context::CoreContext& core);
};

}  // namespace qarno::ai::intent::factory
