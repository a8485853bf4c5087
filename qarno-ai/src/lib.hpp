#pragma once
// The voice intents' process-wide set-up: the intent registry, built once
// while the server is assembled and published in AI_CONTEXT, where the
// assistant bridge finds it.

#include "qarno-ai/src/intent/registry.hpp"
#include "qarno-core/src/context.hpp"

#include <boost/asio/awaitable.hpp>

#include <optional>

namespace qarno::ai {

struct QarnoAiContext {
  qarno::core::context::CoreContext core;
  intent::registry::IntentRegistry registry;
};

// AI_CONTEXT: set at most once, by the first `init`, and never cleared; null
// before that. The object lives for the rest of the process.
const QarnoAiContext* ai_context();

// Builds the registry with the system's intents and publishes {core,
// registry} in AI_CONTEXT. A later call changes nothing and does not fail.
boost::asio::awaitable<void> init(qarno::core::context::CoreContext core);

// A handle to the registry of AI_CONTEXT, or none before `init`; never waits.
std::optional<intent::registry::IntentRegistry> global_intent_registry();

}  // namespace qarno::ai
