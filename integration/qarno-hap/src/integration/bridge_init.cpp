#include "integration/qarno-hap/src/integration/bridge_init.hpp"

#include "integration/qarno-hap/src/proto/tcp/tcp_server.hpp"
#include "integration/qarno-hap/src/integration/init_accessories.hpp"
#include "integration/qarno-hap/src/storage/db_storage.hpp"
#include "qarno-common/src/exception.hpp"
#include "qarno-common/src/log.hpp"

#include <boost/asio/co_spawn.hpp>

#include <exception>

namespace qarno::hap::integration {
namespace {

namespace asio = boost::asio;

constexpr std::string_view kLogTarget = "qarno_hap::qarno::bridge_init";
constexpr std::string_view kBridgeLogTarget = "qarno_hap::accessory::bridge";

// Holds a serving bridge until its token is cancelled, so dropping every
// other handle does not stop it, then waits for its event loop to end (the
// accept loop and the open connections end on the same cancellation).
asio::awaitable<void> run_bridge(proto::HapBridge bridge, proto::bridge::EventLoopHandle event_loop) {
  QLOG_INFO(kBridgeLogTarget, "Starting event handler");
  co_await bridge.context().token.cancelled();
  co_await event_loop.join();
}

}  // namespace

std::int32_t next_configuration_number(std::int32_t n) {
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(n) + 1u);
}

asio::awaitable<tl::expected<proto::HapBridge, BridgeInitError>> bridge_init(db::entity::hap_bridge::Model row,
                                                                              const HapContext& hap_ctx,
                                                                              core::context::CoreContext ctx,
                                                                              std::shared_ptr<proto::mdns::Mdns> mdns) {
  const auto& bridges = hap_ctx.repository->bridge_repository;
  const std::int64_t bridge_id = row.bridge_id;

  row.configuration_number = next_configuration_number(row.configuration_number);
  if (auto saved = bridges.update_configuration_number(bridge_id, row.configuration_number); !saved)
    co_return tl::unexpected(BridgeInitError{HapError::database(saved.error())});

  const bool port_picked = row.port == 0;
  std::uint16_t port = row.port;
  if (port_picked) {
    auto ports = bridges.select_all_ports();
    if (!ports) co_return tl::unexpected(BridgeInitError{HapError::database(ports.error())});
    auto picked = hap_ctx.port_picker->pick_for_bridge(bridge_id, *ports);
    if (!picked) co_return tl::unexpected(BridgeInitError{HapError::anyhow("Failed to pick an unused port")});
    port = *picked;
  }
  auto fail = [&](BridgeInitError e) -> tl::expected<proto::HapBridge, BridgeInitError> {
    if (port_picked) hap_ctx.port_picker->release(bridge_id);
    return tl::unexpected(std::move(e));
  };

  auto config = storage::DbStorage::entity_to_config(row, port, hap_ctx.hap_host);
  if (!config) co_return fail({config.error()});
  auto shared_config = std::make_shared<const storage::config::Config>(std::move(*config));
  // The store refuses new pairings once this bridge has stopped, so it
  // holds the bridge's token from the start.
  const common::CancellationToken token;
  std::shared_ptr<storage::Storage> store = std::make_shared<storage::DbStorage>(bridges, bridge_id, token);
  if (hap_ctx.wrap_store) store = hap_ctx.wrap_store(bridge_id, std::move(store));

  auto accessories = co_await init_accessories(row, ctx, hap_ctx);
  if (!accessories) co_return fail({accessories.error()});

  auto bridge_ctx = accessory::BridgeContext::create(
      bridge_id, std::make_shared<const accessory::BridgeConfig>(accessory::BridgeConfig::from_config(*shared_config)),
      std::move(store), accessory::HapEventBus(), std::move(*accessories), ctx.device_manager(), ctx.state_machine(),
      ctx.eventbus(), token);
  auto server = std::make_shared<proto::tcp::TcpServer>(shared_config, bridge_ctx);
  proto::HapBridge bridge(bridge_ctx, server, proto::mdns::HapMdnsResponder(shared_config, std::move(mdns)));

  // Subscribes before serving, so the loop sees the server's start event.
  auto event_loop = bridge.handle_hap_event(hap_ctx.executor);
  // Bound here, before the caller answers or puts the bridge into the map:
  // a start that answers has a listener, and a stop can only reach a bridge
  // that has one, so no stopped instance binds after its successor.
  if (auto served = server->serve(hap_ctx.executor, hap_ctx.loops); !served) {
    QLOG_ERROR(kLogTarget, "Failed to start bridge :{}: {}", bridge_id, served.error().to_string());
    // Ends the event loop; the bridge goes with this frame.
    bridge_ctx.token.cancel();
    co_return fail(BridgeInitError{served.error(), true});
  }

  asio::co_spawn(hap_ctx.executor, run_bridge(bridge, std::move(event_loop)), [bridge_id](std::exception_ptr e) {
    if (e) QLOG_ERROR(kLogTarget, "bridge run task bid:{} ended: {}", bridge_id, qarno::common::exception_text(e));
  });
  co_return bridge;
}

}  // namespace qarno::hap::integration
