/*
 * Keeps DeviceManager's state in one shared Inner: a concurrent map of devices keyed by did,
 * together with the bus and the state machine used during registration. register_form_entity hands
 * off to register_device, which inserts the device, awaits the creation of its states, then
 * publishes. get_dev and list_devices only read the map.
 */
#include "qarno-core/src/device_manager.hpp"

#include "qarno-common/src/log.hpp"
#include "qarno-core/src/utils/concurrent_map.hpp"

namespace qarno::core::device_manager {
namespace {

constexpr std::string_view kLogTarget = "qarno_core::device_manager";

namespace asio = boost::asio;

}  // namespace

struct DeviceManager::Inner {
  Inner(repository::repository::Repositories repos, eventbus::Eventbus bus, state::StateMachine sm)
      : repositories(std::move(repos)), eventbus(std::move(bus)), state_machine(std::move(sm)) {}

  utils::ConcurrentStringMap<model::device::DevicePtr> devices;
  repository::repository::Repositories repositories;  // held for the integrations; unused here
  eventbus::Eventbus eventbus;
  state::StateMachine state_machine;
};

namespace {

// Taking the shared Inner by value keeps it alive for as long as the coroutine runs. A null device
// is ignored. The device is inserted before its states are created, so it can be found meanwhile,
// and it is published only after its states exist.
asio::awaitable<void> register_device(std::shared_ptr<DeviceManager::Inner> inner, model::device::DevicePtr device,
                                      state::MissingValue missing) {
  if (!device) co_return;
  QLOG_INFO(kLogTarget, "register device: {}", device->did());
  inner->devices.insert(device->did(), device);
  co_await inner->state_machine.init_state(device->did(), device->attributes(), missing);
  inner->eventbus.publish(eventbus::DeviceRegistered{std::move(device)});
}

}  // namespace

DeviceManager DeviceManager::create(repository::repository::Repositories repositories, eventbus::Eventbus eventbus,
                                    state::StateMachine state_machine) {
  return DeviceManager(
      std::make_shared<Inner>(std::move(repositories), std::move(eventbus), std::move(state_machine)));
}

asio::awaitable<void> DeviceManager::register_form_entity(model::device::DevicePtr device,
                                                         state::MissingValue missing) const {
  // Returns the coroutine unstarted; nothing happens until the caller awaits it.
  return register_device(inner_, std::move(device), missing);
}

model::device::DevicePtr DeviceManager::get_dev(std::string_view did) const {
  // An unknown did yields nullptr rather than an error.
  return inner_->devices.get(did).value_or(nullptr);
}

std::vector<model::device::DevicePtr> DeviceManager::list_devices() const { return inner_->devices.values(); }

}  // namespace qarno::core::device_manager
