#pragma once
// Bringing one `hap_bridge` row to life: its configuration number raised and
// saved, its port chosen, its configuration, store, accessory database,
// event bus, context, TCP server and `HapBridge` built, its event loop
// started and its listener bound, and its run task spawned. The caller puts
// the bridge into the running-bridge map.
//
// The listener is bound before `bridge_init` returns, so a bridge that is
// returned accepts connections, and one whose port cannot be bound is no
// start at all: "Failed to start bridge :<id>: <error>" is logged, the
// bridge is dropped (its event loop ends) and the failure is returned. The
// run task holds a started bridge until its token is cancelled.

#include "integration/qarno-hap/src/proto/bridge.hpp"
#include "integration/qarno-hap/src/db/entity/hap_bridge.hpp"
#include "integration/qarno-hap/src/types/error.hpp"
#include "integration/qarno-hap/src/proto/mdns/hap_responder.hpp"
#include "integration/qarno-hap/src/integration/hap_integration.hpp"
#include "qarno-core/src/context.hpp"

#include <boost/asio/awaitable.hpp>
#include <tl/expected.hpp>

#include <cstdint>
#include <memory>

namespace qarno::hap::integration {

// A start that failed. `bind_failed`: the bridge was built but its listener
// could not be bound (the `Io` error), which `bridge_init` has logged
// already.
struct BridgeInitError {
  HapError error;
  bool bind_failed = false;
};

// Every call consumes one configuration number (two's-complement wrap after
// 2147483647), whether or not the bridge then starts. Failures:
// `DatabaseError`, the general error "Failed to pick an unused port", the
// configuration's or the accessory database's error, the bind's `Io` error;
// a port picked for a row with port 0 is released again on any failure
// after the pick. The chosen port is never written to the row.
boost::asio::awaitable<tl::expected<proto::HapBridge, BridgeInitError>> bridge_init(
    db::entity::hap_bridge::Model row, const HapContext& hap_ctx, core::context::CoreContext ctx,
    std::shared_ptr<proto::mdns::Mdns> mdns);

// The configuration number after `n` at a bridge start (wraps).
std::int32_t next_configuration_number(std::int32_t n);

}  // namespace qarno::hap::integration
