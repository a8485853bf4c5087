/*
 * Receives core bus events one at a time and announces each attribute value change on every
 * running bridge, once for each (aid, iid) that the bridge's accessories map the attribute to. A
 * lag is logged and skipped, and any other receive error ends the loop.
 */
#include "integration/qarno-hap/src/integration/core_event_handel.hpp"

#include "qarno-common/src/log.hpp"

namespace qarno::hap::integration {
namespace {

constexpr std::string_view kEventLogTarget = "qarno_hap::qarno::core_event_handel";

}  // namespace

void forward_change(const BridgeMap& bridges, const core::eventbus::AttrValueChangedEvent& change) {
  // Announcing never waits, so holding a shard's read lock across it is fine.
  bridges.for_each([&](std::int64_t, const proto::HapBridge& bridge) {
    const auto& ctx = bridge.context();
    // An attribute that no accessory of this bridge shows yields no pairs, so that bridge sends
    // nothing.
    for (const auto& [aid, iid] : ctx.accessories.characteristics_of(change.attr_id))
      proto::bridge::announce_change(ctx, aid, iid, change.value);
  });
}

boost::asio::awaitable<void> handle_core_event(core::eventbus::Subscriber subscriber,
                                               std::shared_ptr<const BridgeMap> bridges) {
  for (;;) {
    auto event = co_await subscriber.recv();
    if (!event) {
      const auto& error = event.error();
      QLOG_ERROR(kEventLogTarget, "Error receiving event: {}", core::eventbus::debug_string(error));
      // Lagged is the only error the loop survives: it logs the count in `error.lost` and receives
      // again.
      if (error.kind == core::eventbus::RecvError::Kind::Lagged) {
        QLOG_WARN(kEventLogTarget, "core change forwarding fell behind: {} events missed, going on", error.lost);
        continue;
      }
      co_return;
    }
    if (const auto* change = std::get_if<core::eventbus::AttrValueChangedEvent>(&*event))
      forward_change(*bridges, *change);
  }
}

}  // namespace qarno::hap::integration
