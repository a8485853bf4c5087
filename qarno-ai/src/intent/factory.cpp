/*
 * Builds the intent registry by registering one shared handler per system intent, each built from
 * the same core context.
 */
#include "qarno-ai/src/intent/factory.hpp"

#include "qarno-ai/src/intent/handlers/light_control.hpp"
#include "qarno-ai/src/intent/handlers/list_devices.hpp"
#include "qarno-ai/src/intent/handlers/qarno_turn.hpp"

namespace qarno::ai::intent::factory {

registry::IntentRegistry IntentRegistryFactory::init_all_intent(const qarno::core::context::CoreContext& core) {
  auto registry = registry::IntentRegistry::create();
  registry.register_handler(std::make_shared<handlers::list_devices::ListDevicesHandler>(core));
  registry.register_handler(std::make_shared<handlers::light_control::LightControlHandler>(core));
  // The two turn handlers differ only in name, description and the power value they write.
  registry.register_handler(std::make_shared<handlers::qarno_turn::QarnoTurnOnHandler>(core));
  registry.register_handler(std::make_shared<handlers::qarno_turn::QarnoTurnOffHandler>(core));
  return registry;
}

}  // namespace qarno::ai::intent::factory
