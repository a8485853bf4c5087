#pragma once
// The shared objects of one running bridge: what its TCP server, its
// endpoints, its connections and its event loop all hold. Every field is a
// shared handle or a plain value, so copies are cheap and share everything.

#include "integration/qarno-hap/src/accessory/accessory.hpp"
#include "integration/qarno-hap/src/accessory/connections.hpp"
#include "integration/qarno-hap/src/accessory/event.hpp"
#include "integration/qarno-hap/src/storage/storage.hpp"
#include "integration/qarno-hap/src/storage/config.hpp"
#include "qarno-common/src/cancellation.hpp"
#include "qarno-core/src/device_manager.hpp"
#include "qarno-core/src/eventbus.hpp"
#include "qarno-core/src/state/state_machine.hpp"

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>

namespace qarno::hap::accessory::context {

// What the endpoints need of the bridge's `Config` while it runs. The three
// shared cells are the `Config`'s own, so a raised configuration number is
// seen by both.
struct BridgeConfig {
  std::optional<std::uint64_t> max_peers;
  std::shared_ptr<const storage::config::KeyPair> device_ed25519_keypair;
  std::shared_ptr<std::atomic<std::uint32_t>> state_number;
  std::shared_ptr<std::atomic<std::uint64_t>> configuration_number;
  types::pin::Pin pin;  // a secret: never logged
  storage::config::DeviceId device_id;

  static BridgeConfig from_config(const storage::config::Config& config) {
    return BridgeConfig{config.max_peers,    config.device_ed25519_keypair, config.state_number,
                        config.configuration_number, config.pin, config.device_id};
  }
};

struct BridgeContext {
  std::shared_ptr<const BridgeConfig> bridge_config;
  std::shared_ptr<storage::Storage> storage;
  HapEventBus event_bus;
  Accessories accessories;
  core::device_manager::DeviceManager device_manager;
  core::state::StateMachine state_machine;
  // True while the bridge's TCP listener accepts; read with acquire ordering.
  std::shared_ptr<std::atomic<bool>> running;
  core::eventbus::Eventbus core_event_bus;
  // Cancelling it stops the bridge: the accept loop, the event loop and
  // every open controller connection, each connection once the reply it is
  // handling or writing has gone out. A stopped bridge keeps serving no
  // session: its controllers reconnect to the bridge that serves now and
  // pair-verify against the pairings stored then. Every copy shares it.
  common::CancellationToken token;
  std::shared_ptr<ConnectionRegistry> connections;
  std::int64_t bridge_id = 0;

  // With a false running flag and an empty registry; `token` is the
  // bridge's own (a new one unless the store was given it already).
  static BridgeContext create(std::int64_t bridge_id, std::shared_ptr<const BridgeConfig> bridge_config,
                              std::shared_ptr<storage::Storage> storage, HapEventBus event_bus,
                              Accessories accessories, core::device_manager::DeviceManager device_manager,
                              core::state::StateMachine state_machine, core::eventbus::Eventbus core_event_bus,
                              common::CancellationToken token = common::CancellationToken()) {
    return BridgeContext{std::move(bridge_config),
                         std::move(storage),
                         std::move(event_bus),
                         std::move(accessories),
                         std::move(device_manager),
                         std::move(state_machine),
                         std::make_shared<std::atomic<bool>>(false),
                         std::move(core_event_bus),
                         std::move(token),
                         std::make_shared<ConnectionRegistry>(),
                         bridge_id};
  }
};

}  // namespace qarno::hap::accessory::context

namespace qarno::hap::accessory {
using context::BridgeConfig;
using context::BridgeContext;
}  // namespace qarno::hap::accessory
