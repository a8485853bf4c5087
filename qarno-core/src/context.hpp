#pragma once
// The bundle of shared core objects handed to every integration, to the voice
// intents and to the HTTP handlers.

#include "qarno-core/src/device_manager.hpp"
#include "qarno-core/src/eventbus.hpp"
#include "qarno-core/src/scheduler.hpp"
#include "qarno-core/src/state/state_machine.hpp"
#include "qarno-repository/src/repository.hpp"

#include <memory>

namespace qarno::core::mdns {
class CoreMdns;
}  // namespace qarno::core::mdns

namespace qarno::core::context {

// Shared handle; copies refer to the same objects. Immutable once made, so
// any thread may read it.
class CoreContext {
 public:
  // With a new Scheduler.
  static CoreContext create(repository::repository::Repositories repositories, eventbus::Eventbus eventbus,
                            device_manager::DeviceManager device_manager, state::StateMachine state_machine,
                            std::shared_ptr<mdns::CoreMdns> mdns);

  const repository::repository::Repositories& repositories() const { return inner_->repositories; }
  const eventbus::Eventbus& eventbus() const { return inner_->eventbus; }
  const device_manager::DeviceManager& device_manager() const { return inner_->device_manager; }
  const state::StateMachine& state_machine() const { return inner_->state_machine; }
  const std::shared_ptr<mdns::CoreMdns>& mdns() const { return inner_->mdns; }
  const scheduler::Scheduler& scheduler() const { return inner_->scheduler; }

 private:
  struct Inner {
    repository::repository::Repositories repositories;
    eventbus::Eventbus eventbus;
    device_manager::DeviceManager device_manager;
    state::StateMachine state_machine;
    std::shared_ptr<mdns::CoreMdns> mdns;
    scheduler::Scheduler scheduler;
  };
  explicit CoreContext(std::shared_ptr<const Inner> inner) : inner_(std::move(inner)) {}
  std::shared_ptr<const Inner> inner_;
};

}  // namespace qarno::core::context
