/*
 * Builds a CoreContext by moving the given parts into one shared, immutable Inner, so that every
 * copy of the context refers to the same objects.
 */
#include "qarno-core/src/context.hpp"

namespace qarno::core::context {

CoreContext CoreContext::create(repository::repository::Repositories repositories, eventbus::Eventbus eventbus,
                                device_manager::DeviceManager device_manager, state::StateMachine state_machine,
                                std::shared_ptr<mdns::CoreMdns> mdns) {
  // The Scheduler is always default-constructed here and is never supplied by the caller.
  return CoreContext(std::make_shared<const Inner>(Inner{std::move(repositories), std::move(eventbus),
                                                         std::move(device_manager), std::move(state_machine),
                                                         std::move(mdns), scheduler::Scheduler{}}));
}

}  // namespace qarno::core::context
