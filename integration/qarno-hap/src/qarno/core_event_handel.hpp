#pragma once
// The task that keeps HomeKit controllers in step with the core: every
// attribute value change on the core bus becomes `CharValueChanged` on the
// event bus of every running bridge that shows the attribute, once per
// (aid, iid) pair in the order the bridge's accessory database listed them,
// with the value exactly as the core holds it. Other core events are
// ignored. Bridges inserted into or removed from the map are seen, or no
// longer seen, from the next event on.

#include "integration/qarno-hap/src/qarno/hap_integration.hpp"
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
