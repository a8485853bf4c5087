/*
 * Builds the HomeKit integration from the configuration, starts one HAP bridge per enabled row and
 * connects the management API to the running set. `create` assembles the mapper, the mDNS
 * registrar and the HapContext. `start` fills a fresh BridgeMap, spawns the change forwarding on
 * an I/O loop and only then publishes a copy of itself into the cell. The management routes reach
 * that copy through the cell on each request, and every stop, start, restart or reset of a bridge
 * runs with that id's BridgeLock held.
 */
#include "integration/qarno-hap/src/integration/hap_integration.hpp"

#include "integration/qarno-hap/src/api/router.hpp"
#include "integration/qarno-hap/src/db/migration.hpp"
#include "integration/qarno-hap/src/proto/mdns/impls/core_mdns.hpp"
#include "integration/qarno-hap/src/proto/tcp/tcp_server.hpp"
#include "integration/qarno-hap/src/integration/bridge_init.hpp"
#include "integration/qarno-hap/src/integration/core_event_handel.hpp"
#include "qarno-common/src/config.hpp"
#include "qarno-common/src/exception.hpp"
#include "qarno-common/src/log.hpp"
#include "qarno-common/src/time.hpp"
#include "qarno-repository/src/snowflake.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <limits>

namespace qarno::hap::integration {
namespace {

namespace asio = boost::asio;
using core::integration::IntegrationError;
using core::integration::IntegrationResult;

constexpr std::string_view kLogTarget = "qarno_hap::qarno";
constexpr std::string_view kApiLogTarget = "qarno_hap::api::bridge";
// A stopped bridge's listener closes within a few strand turns; this only
// bounds the wait should something hold the strand.
constexpr std::chrono::seconds kListenerCloseWait{5};

}  // namespace

// The first call wins: it stores a copy of `integration`, whose shared_ptr members still point at
// the same bridge map, locks and port picker; every later call leaves the stored copy as it is and
// returns false.
bool HapIntegrationCell::set(const HapIntegration& integration) {
  std::lock_guard lock(mutex_);
  if (value_) return false;
  value_ = std::make_shared<const HapIntegration>(integration);
  return true;
}

// Hands out the pointer under the lock; through it the caller keeps the integration alive without
// holding the lock.
std::shared_ptr<const HapIntegration> HapIntegrationCell::get() const {
  std::lock_guard lock(mutex_);
  return value_;
}

// A function-local static, built on the first call (its initialisation is thread-safe since C++11)
// and alive until the process exits.
HapIntegrationCell& hap_integration_cell() {
  static HapIntegrationCell cell;
  return cell;
}

// Members are initialised in declaration order, so `locks_` reads `hap_ctx_.executor` after
// `hap_ctx_` has taken the moved-in context; a null `cell` falls back to the process's cell.
HapIntegration::HapIntegration(core::context::CoreContext ctx, mapper::mapper::HapMapper mapper, HapContext hap_ctx,
                               std::shared_ptr<proto::mdns::Mdns> mdns, HapIntegrationCell* cell)
    : ctx_(std::move(ctx)),
      mapper_(std::move(mapper)),
      hap_ctx_(std::move(hap_ctx)),
      bridges_(std::make_shared<BridgeMap>()),
      mdns_(std::move(mdns)),
      locks_(std::make_shared<BridgeLocks>(hap_ctx_.executor)),
      cell_(cell ? cell : &hap_integration_cell()) {}

// Only data_path and host come from the configuration; every other option keeps its default, so
// the core mDNS registrar, the process's I/O loops and the default port probe are used.
asio::awaitable<tl::expected<HapIntegration, IntegrationError>> HapIntegration::create(core::context::CoreContext ctx) {
  const auto& config = qarno::common::config::cfg();
  HapIntegrationOptions options;
  options.data_path = config.server.data_path;
  options.hap_host = config.hap.host;
  co_return create(std::move(ctx), co_await asio::this_coro::executor, std::move(options));
}

tl::expected<HapIntegration, IntegrationError> HapIntegration::create(core::context::CoreContext ctx,
                                                                     asio::any_io_executor executor,
                                                                     HapIntegrationOptions options) {
  auto mapper = mapper::mapper::HapMapper::create();
  if (!mapper) return tl::unexpected(IntegrationError(mapper.error().to_string()));
  std::shared_ptr<proto::mdns::Mdns> mdns = options.mdns;
  if (!mdns) {
    // Bridges bound to one address announce that one (a host that is not an
    // address fails each bridge's start on its own).
    std::optional<asio::ip::address> bound;
    if (options.hap_host) {
      boost::system::error_code ec;
      auto address = asio::ip::make_address(*options.hap_host, ec);
      if (!ec) bound = address;
    }
    mdns = std::make_shared<proto::mdns::HapCoreMdnsRegister>(ctx.mdns(), bound);
  }
  // Null loops fall back to the process's I/O loops; the repository is built on the core
  // repositories' connection.
  HapContext hap_ctx{db::make_hap_repository(ctx.repositories()->get_conn()),
                     core::component::FileStorage(options.data_path, "hap"),
                     std::make_shared<port_picker::PortPicker>(std::move(options.port_probe)), std::move(executor),
                     options.loops ? std::move(options.loops) : common::IoLoops::process(),
                     std::move(options.hap_host), std::move(options.wrap_store)};
  return HapIntegration(std::move(ctx), std::move(*mapper), std::move(hap_ctx), std::move(mdns), options.cell);
}

asio::awaitable<IntegrationResult> HapIntegration::setup() {
  db::migration::register_hap_migrations();
  co_return IntegrationResult{};
}

asio::awaitable<IntegrationResult> HapIntegration::start() {
  // A new map: whatever an earlier start left running is dropped with it.
  bridges_ = std::make_shared<BridgeMap>();
  auto rows = hap_ctx_.repository->bridge_repository.get_enabled();
  if (!rows) co_return tl::unexpected(IntegrationError(rows.error().to_string()));
  // Each bridge's start is awaited before the next one begins; a failure skips only that row.
  for (auto& row : *rows) {
    const std::int64_t bridge_id = row.bridge_id;
    auto bridge = co_await bridge_init(std::move(row), hap_ctx_, ctx_, mdns_);
    if (!bridge) {
      // A failed bind has its own line already; the bridge is left out of
      // the map like any bridge that did not start.
      if (!bridge.error().bind_failed)
        QLOG_ERROR(kLogTarget, "Failed to init bridge bid:{}: {}", bridge_id, bridge.error().error.to_string());
      continue;
    }
    // Inserted only into the new map, which the forwarding task spawned below shares.
    bridges_->insert(bridge_id, std::move(*bridge));
  }
  // Subscribed here, so no change published from now on is missed.
  asio::co_spawn(hap_ctx_.loops->next(), handle_core_event(ctx_.eventbus().subscribe(), bridges_),
                 [](std::exception_ptr e) {
                   // A null exception_ptr means the task returned, as it does after any receive
                   // error other than a lag; only a thrown exception is logged.
                   if (e) QLOG_ERROR(kLogTarget, "core event forwarding ended: {}", qarno::common::exception_text(e));
                 });
  // Published last, after every bridge is in the map and forwarding runs; the result is ignored,
  // so a second start leaves the first published copy in the cell.
  cell_->set(*this);
  co_return IntegrationResult{};
}

// Captures the cell, not `this`: each router the factory makes asks the cell on every request, so
// routes built before `start` answer with no context until the cell is set.
asio::awaitable<core::http::RouteFactory> HapIntegration::register_routes() {
  HapIntegrationCell* cell = cell_;
  co_return std::make_shared<const std::function<core::http::Router()>>(
      [cell] { return api::hap_router(api_context_source(*cell)); });
}

// Example: 3 running bridges with a default cap of N connections each give 3·N; the count is taken
// from the map as it is now.
std::size_t HapIntegration::max_inbound_connections() const {
  // Every bridge serves with the default limits.
  return bridges_->size() * proto::tcp::api::ServerLimits{}.max_connections;
}

tl::expected<std::int32_t, HapError> HapIntegration::bump_configuration_number_and_refresh_mdns(
    std::int64_t bridge_id) const {
  const auto& repo = hap_ctx_.repository->bridge_repository;
  auto row = repo.get_by_bridge_id(bridge_id);
  if (!row) return tl::unexpected(HapError::database(row.error()));
  if (!*row) return tl::unexpected(HapError::anyhow("bridge not found"));
  const std::int32_t current = (*row)->configuration_number;
  // Example: 41 becomes 42; 2147483647 stays 2147483647 instead of overflowing.
  const std::int32_t next = current == std::numeric_limits<std::int32_t>::max() ? current : current + 1;
  // Saved before the running bridge is touched, so a failed save leaves both the store and the
  // bridge at the old number.
  if (auto saved = repo.update_configuration_number(bridge_id, next); !saved)
    return tl::unexpected(HapError::database(saved.error()));
  if (auto bridge = bridges_->get(bridge_id)) {
    // As a bridge start reads a stored number: below zero counts as 0.
    bridge->context().bridge_config->configuration_number->store(static_cast<std::uint64_t>(std::max(next, 0)),
                                                                  std::memory_order_release);
    // Only a bridge that is in the map is refreshed; a stopped one picks up the new number from
    // its row when it next starts.
    bridge->context().event_bus.publish(accessory::event::MdnsRefreshCmd{});
  }
  return next;
}

asio::awaitable<void> HapIntegration::stop_bridge(const BridgeLock& lock) const {
  const std::int64_t bridge_id = lock.key();
  // Removed first, so forwarding and `running` lookups stop seeing the bridge before it stops;
  // when no bridge of the id runs, only the port is released.
  if (auto old = bridges_->remove(bridge_id)) {
    old->stop();
    // Every bridge built here serves a TcpServer. Its listener closes on the
    // strand a moment after the cancellation; a new bridge on the same fixed
    // port must not try to bind before that.
    if (auto server = std::static_pointer_cast<proto::tcp::TcpServer>(old->server())) {
      const auto& closed = server->listener_closed();
      asio::steady_timer pause(co_await asio::this_coro::executor);
      // Polls every 2 ms for at most kListenerCloseWait, which is about 2500 turns; the wait ends
      // early once `closed` is cancelled, and reaching the deadline simply goes on without an
      // error.
      for (auto deadline = std::chrono::steady_clock::now() + kListenerCloseWait;
           !closed.is_cancelled() && std::chrono::steady_clock::now() < deadline;) {
        // as_tuple turns a failed or cancelled wait into a value instead of an exception, so the
        // loop just checks again.
        pause.expires_after(std::chrono::milliseconds(2));
        (void)co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
      }
    }
  }
  // Released only after the listener wait, so the id's port is not handed out again while the old
  // listener may still hold it.
  hap_ctx_.port_picker->release(bridge_id);
}

asio::awaitable<tl::expected<ApiResp<Unit>, HapError>> HapIntegration::restart(const BridgeLock& lock) const {
  // Both halves run under the caller's lock, so no other operation on the id sees the gap between
  // them.
  co_await stop_bridge(lock);
  co_return co_await start_stored(lock);
}

asio::awaitable<tl::expected<ApiResp<Unit>, HapError>> HapIntegration::start_stored(const BridgeLock& lock) const {
  const std::int64_t bridge_id = lock.key();
  // The row is started whether it is enabled or not.
  auto row = hap_ctx_.repository->bridge_repository.get_by_bridge_id(bridge_id);
  if (!row) co_return tl::unexpected(HapError::database(row.error()));
  if (!*row) co_return tl::unexpected(HapError::anyhow("bridge not found"));
  auto bridge = co_await bridge_init(std::move(**row), hap_ctx_, ctx_, mdns_);
  // A failed start is reported as a message envelope rather than `unexpected`, and nothing is
  // inserted into the map.
  if (!bridge) {
    const std::string reason = bridge.error().error.to_string();
    QLOG_WARN(kApiLogTarget, "桥接启动失败 bridge_id={}: {}", bridge_id, reason);
    co_return core::http::output::with_err("启动失败: " + reason);
  }
  bridges_->insert(bridge_id, std::move(*bridge));
  co_return core::http::output::with_msg("重启成功");
}

asio::awaitable<tl::expected<ApiResp<Unit>, HapError>> HapIntegration::reset(const BridgeLock& lock) const {
  const std::int64_t bridge_id = lock.key();
  const auto& repo = hap_ctx_.repository->bridge_repository;
  auto row = repo.get_by_bridge_id(bridge_id);
  if (!row) co_return tl::unexpected(HapError::database(row.error()));
  // Checked before the stop, so a missing row leaves any running bridge of the id as it is.
  if (!*row) co_return tl::unexpected(HapError::anyhow("bridge not found"));
  // Stopped before the clear: a pairing that a session of the old bridge is
  // still writing then either lands before the clear or is refused, and no
  // controller outlives the reset. A clear that fails leaves the bridge
  // stopped rather than serving controllers it was asked to forget.
  co_await stop_bridge(lock);
  if (auto cleared = repo.reset_pairing_state(bridge_id); !cleared)
    co_return tl::unexpected(HapError::database(cleared.error()));
  auto restarted = co_await start_stored(lock);
  // start_stored fails only when reading the row fails or the row is gone; a bridge that fails to
  // start comes back as an envelope, handled below.
  if (!restarted) {
    QLOG_WARN(kApiLogTarget, "重置启动失败{}", restarted.error().to_string());
    co_return tl::unexpected(restarted.error());
  }
  // A bridge that did not come back is no success: its failure is the answer.
  if (restarted->code != 200) co_return std::move(*restarted);
  co_return core::http::output::with_msg("重置成功");
}

namespace {

using Guard = api::BridgeControl::Guard;

// The guards of bridge_control hold a BridgeLock.
const BridgeLock& lock_of(const Guard& guard) { return *static_cast<const BridgeLock*>(guard.get()); }

// The lock lives in a shared_ptr held by the Guard, so it is released when the last copy of the
// guard goes away.
asio::awaitable<Guard> lock_guard(std::shared_ptr<const HapIntegration> self, std::int64_t bridge_id) {
  co_return std::make_shared<const BridgeLock>(co_await self->lock_bridge(bridge_id));
}

// Takes the guard by value, so the lock stays held for the whole coroutine even if the caller
// drops its copy.
asio::awaitable<void> stop_locked(std::shared_ptr<const HapIntegration> self, Guard guard) {
  co_await self->stop_bridge(lock_of(guard));
}

// Starts from the row the caller passes in, not from the store; any bridge_init failure, bind
// failures included, returns the bare error without logging, and the map stays unchanged.
asio::awaitable<tl::expected<void, HapError>> start_locked(std::shared_ptr<const HapIntegration> self, Guard guard,
                                                           db::entity::hap_bridge::Model row) {
  auto bridge = co_await bridge_init(std::move(row), self->hap_context(), self->ctx(), self->mdns());
  if (!bridge) co_return tl::unexpected(std::move(bridge.error().error));
  self->bridges()->insert(lock_of(guard).key(), std::move(*bridge));
  co_return tl::expected<void, HapError>{};
}

asio::awaitable<tl::expected<ApiResp<Unit>, HapError>> restart_locked(std::shared_ptr<const HapIntegration> self,
                                                                     Guard guard) {
  co_return co_await self->restart(lock_of(guard));
}

asio::awaitable<tl::expected<ApiResp<Unit>, HapError>> reset_locked(std::shared_ptr<const HapIntegration> self,
                                                                   Guard guard) {
  co_return co_await self->reset(lock_of(guard));
}

// The running bridges as the management requests act on them. The lambdas
// are no coroutines: each hands its arguments, by value, to a coroutine that
// owns them.
api::BridgeControl bridge_control(const std::shared_ptr<const HapIntegration>& self) {
  api::BridgeControl control;
  // No entry when the id is not in the map; otherwise the bridge's responder port and whether its
  // context's running flag is set.
  control.running = [self](std::int64_t bridge_id) -> std::optional<api::RunningBridge> {
    auto bridge = self->bridges()->get(bridge_id);
    if (!bridge) return std::nullopt;
    return api::RunningBridge{bridge->responder().config()->port,
                              bridge->context().running->load(std::memory_order_acquire)};
  };
  control.lock = [self](std::int64_t bridge_id) { return lock_guard(self, bridge_id); };
  control.stop = [self](const Guard& guard) { return stop_locked(self, guard); };
  control.start = [self](const Guard& guard, db::entity::hap_bridge::Model row) {
    return start_locked(self, guard, std::move(row));
  };
  control.restart = [self](const Guard& guard) { return restart_locked(self, guard); };
  control.reset = [self](const Guard& guard) { return reset_locked(self, guard); };
  return control;
}

}  // namespace

api::AccessoryApiContext HapIntegration::accessory_api_context() const {
  // A copy of this integration owned by the callbacks, sharing its map, locks and port picker, so
  // the context keeps working whatever becomes of the object it came from.
  auto self = std::make_shared<const HapIntegration>(*this);
  return api::AccessoryApiContext{
      mapper_,
      hap_ctx_.repository,
      hap_ctx_.file_storage,
      [dm = ctx_.device_manager()](std::string_view did) { return dm.get_dev(did); },
      [self](std::int64_t bridge_id) -> tl::expected<void, HapError> {
        auto bumped = self->bump_configuration_number_and_refresh_mdns(bridge_id);
        if (!bumped) return tl::unexpected(bumped.error());
        return {};
      },
      [] { return qarno::repository::snowflake::next_id(); },
      [] { return qarno::common::time::now_utc(); },
      bridge_control(self),
  };
}

api::ContextSource api_context_source(const HapIntegrationCell& cell) {
  // The cell is captured by address and read anew on each call, so the source yields nothing until
  // `start` has set it.
  return [cell = &cell]() -> std::optional<api::AccessoryApiContext> {
    auto integration = cell->get();
    if (!integration) return std::nullopt;
    return integration->accessory_api_context();
  };
}

}  // namespace qarno::hap::integration
