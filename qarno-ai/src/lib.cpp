#include "qarno-ai/src/lib.hpp"

#include "qarno-ai/src/intent/factory.hpp"

#include <atomic>
#include <memory>

namespace qarno::ai {
namespace {

// Written once, before the integrations (the readers) exist; readers only
// copy handles out of it. Never freed: the context lives as long as the
// process.
std::atomic<const QarnoAiContext*> g_ai_context{nullptr};

}  // namespace

const QarnoAiContext* ai_context() { return g_ai_context.load(std::memory_order_acquire); }

boost::asio::awaitable<void> init(qarno::core::context::CoreContext core) {
  auto registry = intent::factory::IntentRegistryFactory::init_all_intent(core);
  auto fresh = std::make_unique<const QarnoAiContext>(QarnoAiContext{std::move(core), std::move(registry)});
  const QarnoAiContext* expected = nullptr;
  if (g_ai_context.compare_exchange_strong(expected, fresh.get(), std::memory_order_acq_rel)) fresh.release();
  co_return;
}

std::optional<intent::registry::IntentRegistry> global_intent_registry() {
  const auto* ctx = ai_context();
  if (!ctx) return std::nullopt;
  return ctx->registry;
}

}  // namespace qarno::ai
