#pragma once
// Bringing one `hap_bridge` row to life: its configuration number raised and
// saved, its port chosen, its configuration, store, accessory database,
// event bus, context, TCP server and `HapBridge` built, and its run task
// spawned. The caller puts the bridge into the running-bridge map.
//
// The run task starts the bridge's event loop, binds and serves the TCP
// server, and then holds the bridge until its token is cancelled. When the
// port cannot be bound it logs "Failed to start bridge :<id>: <error>" and
// ends; the bridge stays in the map, its running flag false.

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

// Every call consumes one configuration number (two's-complement wrap after
// 2147483647), whether or not the bridge then starts. Failures:
// `DatabaseError`, the general error "Failed to pick an unused port", the
// configuration's or the accessory database's error; a port picked for a
// row with port 0 is released again on any failure after the pick. The
// chosen port is never written to the row.
boost::asio::awaitable<tl::expected<proto::HapBridge, HapError>> bridge_init(
    db::entity::hap_bridge::Model row, const HapContext& hap_ctx, core::context::CoreContext ctx,
    std::shared_ptr<proto::mdns::Mdns> mdns);

// The configuration number after `n` at a bridge start (wraps).
std::int32_t next_configuration_number(std::int32_t n);

}  // namespace qarno::hap::integration
