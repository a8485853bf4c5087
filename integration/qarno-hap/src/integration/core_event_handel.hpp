#pragma once
// The task that keeps HomeKit controllers in step with the core: every
// attribute value change on the core bus is announced, as the bridge's
// event loop announces `CharValueChanged`, to the connections subscribed to
// it on every running bridge that shows the attribute, once per (aid, iid)
// pair in the order the bridge's accessory database listed them, with the
// value exactly as the core holds it. The notification goes straight to
// each connection's I/O loop (no bridge bus, no event loop); a change that
// no connection subscribed to is dropped here. Other core events are
// ignored. Bridges inserted into or removed from the map are seen, or no
// longer seen, from the next event on.
//
// The task runs on one of the I/O loops, so a change crosses from the
// state machine to that loop and from there to the subscribers' loops,
// never through the main pool.

#include "integration/qarno-hap/src/integration/hap_integration.hpp"
#include "qarno-core/src/eventbus.hpp"

#include <boost/asio/awaitable.hpp>

#include <memory>

namespace qarno::hap::integration {

// Runs until the core bus closes. A subscriber that fell behind logs how
// many events it missed and goes on with the oldest event still kept: one
// burst must not silence every HomeKit notification until the process
// restarts. `subscriber` is taken before the task is spawned, so no change
// published after the spawn is missed.
boost::asio::awaitable<void> handle_core_event(core::eventbus::Subscriber subscriber,
                                               std::shared_ptr<const BridgeMap> bridges);

// The fan-out of one change, as the task does it.
void forward_change(const BridgeMap& bridges, const core::eventbus::AttrValueChangedEvent& change);

}  // namespace qarno::hap::integration
