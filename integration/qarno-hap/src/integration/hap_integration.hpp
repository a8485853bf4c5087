#pragma once
// The HomeKit integration as the server builds and runs it: every enabled
// `hap_bridge` row becomes a running HAP server (its own port, identity,
// pairings, accessory database and advertisement), every core attribute
// change is forwarded to the bridges that show it, and the management API
// restarts, resets and renumbers bridges through the started integration
// published in HAP_INTEGRATION.
//
// Ownership: the integration is a record of shared handles; copies share the
// running-bridge map, the port reservations and the per-bridge locks. The
// server owns one copy, HAP_INTEGRATION another (set once `start` has
// started the bridges). Bridges and the forwarding task live until the
// process ends; there is no stop for the whole integration.

#include "integration/qarno-hap/src/proto/bridge.hpp"
#include "integration/qarno-hap/src/api/context.hpp"
#include "integration/qarno-hap/src/db/repository.hpp"
#include "integration/qarno-hap/src/types/error.hpp"
#include "integration/qarno-hap/src/mapper/mapper.hpp"
#include "integration/qarno-hap/src/integration/port_picker.hpp"
#include "integration/qarno-hap/src/proto/mdns/hap_responder.hpp"
#include "qarno-common/src/io_loops.hpp"
#include "qarno-common/src/keyed_lock.hpp"
#include "qarno-core/src/component/file_storage.hpp"
#include "qarno-core/src/context.hpp"
#include "qarno-core/src/http/output.hpp"
#include "qarno-core/src/integration.hpp"
#include "qarno-core/src/utils/concurrent_map.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <tl/expected.hpp>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace qarno::hap::integration {

using core::http::output::ApiResp;
using core::http::output::Unit;

// The running bridges by bridge id: at most one per id. Every use is one
// synchronous operation; no shard lock is held across a wait.
using BridgeMap = core::utils::ConcurrentMap<std::int64_t, proto::HapBridge>;

// What bridge start-up and the accessory-database builder need of the
// integration.
struct HapContext {
  db::HapRepository repository;
  // The "hap" file storage: accessory/model_<aid>.toml.
  core::component::FileStorage file_storage;
  std::shared_ptr<port_picker::PortPicker> port_picker;
  // Where the bridges' tasks run (the process's io_context, never a
  // request's strand).
  boost::asio::any_io_executor executor;
  // The I/O loops the bridges' connections and the change forwarding run on.
  std::shared_ptr<common::IoLoops> loops;
  // The address bridges bind and announce ([hap].host); 0.0.0.0 when unset.
  std::optional<std::string> hap_host;
  // Tests only: wraps the store each bridge is started with (to hold a
  // session's pairing write at a chosen point); null in the server.
  std::function<std::shared_ptr<storage::Storage>(std::int64_t bridge_id, std::shared_ptr<storage::Storage> store)>
      wrap_store;
};

// Proof that the caller holds the operation lock of one bridge id: restart,
// reset, update, delete and refresh of that id run one at a time, from the
// removal of the old bridge to the insertion of the new one. Movable;
// releases the lock when destroyed. `key()` is the bridge id.
using BridgeLock = common::KeyedLock<std::int64_t>;
// The operation locks of all bridge ids; waiters are served in arrival
// order.
using BridgeLocks = common::KeyedLocks<std::int64_t>;

class HapIntegration;

// HAP_INTEGRATION: the started integration, set at most once. Readers take
// a copy of its shared handles and need no lock afterwards.
class HapIntegrationCell {
 public:
  // False (and the cell unchanged) when it was set before.
  bool set(const HapIntegration& integration);
  // Null until set.
  std::shared_ptr<const HapIntegration> get() const;

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<const HapIntegration> value_;  // guarded by mutex_
};

// The process's HAP_INTEGRATION, which the management routes read.
HapIntegrationCell& hap_integration_cell();

// What the management routes read of `cell` on each request: the started
// integration's context, or none before it has started. `cell` outlives
// every router made from it.
api::ContextSource api_context_source(const HapIntegrationCell& cell);

// What tests (and nothing else) set differently from the configuration.
struct HapIntegrationOptions {
  // The directory under which the "hap" file storage lies.
  std::string data_path;
  std::optional<std::string> hap_host;
  port_picker::PortProbe port_probe = port_picker::port_is_free_on_host;
  // The registrar of the bridges' `_hap._tcp` service; null: the core mDNS
  // service.
  std::shared_ptr<proto::mdns::Mdns> mdns;
  // The cell `start` publishes to and the routes read; null: the process's.
  HapIntegrationCell* cell = nullptr;
  // The I/O loops of the bridges' connections; null: the process's.
  std::shared_ptr<common::IoLoops> loops;
  // See `HapContext::wrap_store`.
  std::function<std::shared_ptr<storage::Storage>(std::int64_t bridge_id, std::shared_ptr<storage::Storage> store)>
      wrap_store;
};

class HapIntegration final : public core::integration::Integration {
 public:
  // From the configuration (data path, [hap].host) on the calling
  // coroutine's executor. Fails with the mapper's error text when the
  // embedded mapping table cannot be read.
  static boost::asio::awaitable<tl::expected<HapIntegration, core::integration::IntegrationError>> create(
      core::context::CoreContext ctx);
  static tl::expected<HapIntegration, core::integration::IntegrationError> create(
      core::context::CoreContext ctx, boost::asio::any_io_executor executor, HapIntegrationOptions options);

  // Registers the HomeKit store migration. Never fails.
  boost::asio::awaitable<core::integration::IntegrationResult> setup() override;
  // Starts every enabled bridge (one after the other; a failing one is
  // logged "Failed to init bridge bid:<id>: <error>", or "Failed to start
  // bridge :<id>: <error>" when its port cannot be bound, and skipped), spawns
  // the forwarding task and publishes the integration. Fails, leaving the
  // cell unset and nothing running, when the bridge rows cannot be read.
  boost::asio::awaitable<core::integration::IntegrationResult> start() override;
  // The /api/hap router factory; its handlers read the integration's cell.
  boost::asio::awaitable<core::http::RouteFactory> register_routes() override;
  // The connection caps of the bridges running now (a bridge started later
  // is not counted).
  std::size_t max_inbound_connections() const override;

  // Raises the bridge's stored configuration number by one (saturating at
  // 2147483647) and, when the bridge runs, hands it the new number and asks
  // it to advertise again. The new number; `DatabaseError`, or the general
  // error "bridge not found" when there is no row.
  tl::expected<std::int32_t, HapError> bump_configuration_number_and_refresh_mdns(std::int64_t bridge_id) const;

  // Takes the running bridge of `lock`'s id out of the map (if any), stops it
  // (which closes its controller connections, each once the reply it is
  // sending has gone out) and waits until its listener has closed (so its
  // port can be bound again), then releases the id's port reservation.
  boost::asio::awaitable<void> stop_bridge(const BridgeLock& lock) const;

  // Stops and removes the running bridge of `lock`'s id (if any), releases
  // its port, reads its row (disabled or not) and starts it again. Code 200
  // "重启成功" once the new bridge listens, or code -1 "启动失败: <error>"
  // when the start failed, its port unbindable included (the bridge is then
  // not running); `DatabaseError` or "bridge not found" before any start.
  boost::asio::awaitable<tl::expected<ApiResp<Unit>, HapError>> restart(const BridgeLock& lock) const;
  // Stops the running bridge of `lock`'s id (if any), then forgets every
  // pairing of the bridge (pairings "[]", status flag 1) and starts it
  // again: code 200 "重置成功", or restart's failure envelope. Stopping
  // first means no pairing written by a session of the old bridge survives
  // (the store refuses new pairings once its bridge has stopped). A clear
  // that fails is the `DatabaseError`, with the bridge left stopped.
  boost::asio::awaitable<tl::expected<ApiResp<Unit>, HapError>> reset(const BridgeLock& lock) const;

  boost::asio::awaitable<BridgeLock> lock_bridge(std::int64_t bridge_id) const { return locks_->lock(bridge_id); }

  // What the accessory requests of the management API use.
  api::AccessoryApiContext accessory_api_context() const;

  const core::context::CoreContext& ctx() const { return ctx_; }
  const mapper::mapper::HapMapper& mapper() const { return mapper_; }
  const db::HapRepository& repository() const { return hap_ctx_.repository; }
  const core::component::FileStorage& file_storage() const { return hap_ctx_.file_storage; }
  const std::shared_ptr<BridgeMap>& bridges() const { return bridges_; }
  const std::shared_ptr<proto::mdns::Mdns>& mdns() const { return mdns_; }
  const std::shared_ptr<port_picker::PortPicker>& port_picker() const { return hap_ctx_.port_picker; }
  const HapContext& hap_context() const { return hap_ctx_; }

 private:
  HapIntegration(core::context::CoreContext ctx, mapper::mapper::HapMapper mapper, HapContext hap_ctx,
                 std::shared_ptr<proto::mdns::Mdns> mdns, HapIntegrationCell* cell);

  // The second half of `restart`: reads the row and starts the bridge (no
  // bridge of the id runs).
  boost::asio::awaitable<tl::expected<ApiResp<Unit>, HapError>> start_stored(const BridgeLock& lock) const;

  core::context::CoreContext ctx_;
  mapper::mapper::HapMapper mapper_;
  HapContext hap_ctx_;  // repository, file storage, port picker
  std::shared_ptr<BridgeMap> bridges_;
  std::shared_ptr<proto::mdns::Mdns> mdns_;
  std::shared_ptr<BridgeLocks> locks_;
  HapIntegrationCell* cell_;
};

}  // namespace qarno::hap::integration

namespace qarno::hap {
using integration::HapIntegration;
}  // namespace qarno::hap
