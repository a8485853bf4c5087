#pragma once
// The registry of every device the integrations have registered, keyed by
// device id. Registering a device also creates the states of its attributes
// and announces it on the core bus.

#include "qarno-core/src/eventbus.hpp"
#include "qarno-core/src/model/device/device.hpp"
#include "qarno-core/src/state/state_machine.hpp"
#include "qarno-repository/src/repository.hpp"

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <string_view>
#include <vector>

namespace qarno::core::device_manager {

// Shared handle; copies refer to the same registry. Safe to use from any
// thread: the map is a sharded concurrent map whose locks are held only for
// one insertion or look-up, and answers are copies of the shared handles.
// There is no removal; a registration under an existing id replaces the
// earlier device.
class DeviceManager {
 public:
  static DeviceManager create(repository::repository::Repositories repositories, eventbus::Eventbus eventbus,
                              state::StateMachine state_machine);

  // Inserts the device, creates its attributes' states (waiting for the store
  // and, for attributes without a stored value, up to the read time-out for
  // the device, or not at all with `missing` DefaultValue), then publishes
  // DeviceRegistered. The device can be found while its states are still
  // being created.
  boost::asio::awaitable<void> register_form_entity(
      model::device::DevicePtr device,
      state::MissingValue missing = state::MissingValue::ReadDevice) const;

  // The device registered under `did`, or null.
  model::device::DevicePtr get_dev(std::string_view did) const;

  // Every registered device, in no particular order.
  std::vector<model::device::DevicePtr> list_devices() const;

  struct Inner;

 private:
  explicit DeviceManager(std::shared_ptr<Inner> inner) : inner_(std::move(inner)) {}
  std::shared_ptr<Inner> inner_;
};

}  // namespace qarno::core::device_manager
