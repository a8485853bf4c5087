#pragma once
// A running bridge: it owns the bridge's context, its TCP server and its mDNS
// responder, and runs the bridge's event loop. The loop keeps the
// `_hap._tcp` advertisement current (server start, pairing changes,
// configuration-number raises) and turns characteristic changes into
// "EVENT/1.0" notifications for the connections that subscribed to them.
//
// Copies of `HapBridge` share one bridge. Dropping the last copy logs
// "Dropping HapBridge bid<id>" and cancels the bridge's token, which ends
// the event loop, the accept loop and the open connections (see
// `BridgeContext::token`).

#include "integration/qarno-hap/src/accessory/context.hpp"
#include "integration/qarno-hap/src/proto/mdns/hap_responder.hpp"
#include "qarno-common/src/cancellation.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>

namespace qarno::hap::proto::bridge {

using accessory::BridgeContext;

// The handle of a started event loop.
class EventLoopHandle {
 public:
  explicit EventLoopHandle(common::CancellationToken done) : done_(std::move(done)) {}
  // Completes when the loop has ended.
  boost::asio::awaitable<void> join() const { return done_.cancelled(); }
  bool finished() const { return done_.is_cancelled(); }

 private:
  common::CancellationToken done_;  // cancelled when the loop ends
};

// Queues the "EVENT/1.0" notification of (aid, iid) = `value` on every
// connection of the bridge subscribed to it, building it once and waiting
// for none of them; with the event loop's log lines for `CharValueChanged`.
// Nothing at all (no line either) when no connection subscribed. Any thread:
// the notification reaches each connection on its own I/O loop, as
// `delivery` says (`InOrder` for a caller that orders its announcements
// under a lock across threads).
void announce_change(const BridgeContext& ctx, std::int64_t aid, std::int64_t iid, const nlohmann::json& value,
                     accessory::context::EventDelivery delivery = accessory::context::EventDelivery::Direct);

class HapBridge {
 public:
  // `server` is the bridge's TCP server, held so that it lives as long as
  // the bridge; the bridge does nothing else with it.
  HapBridge(BridgeContext context, std::shared_ptr<void> server, proto::mdns::HapMdnsResponder responder);

  // Starts the event loop on a strand of `executor`. The loop subscribes to
  // the bridge's bus before this returns, so it sees every event published
  // afterwards. Call once, before the server starts.
  EventLoopHandle handle_hap_event(const boost::asio::any_io_executor& executor) const;

  // Logs "Stopping bridge" and cancels the bridge's token.
  void stop() const;

  const BridgeContext& context() const { return inner_->context; }
  const proto::mdns::HapMdnsResponder& responder() const { return inner_->responder; }
  const std::shared_ptr<void>& server() const { return inner_->server; }

 private:
  struct Inner {
    Inner(BridgeContext c, std::shared_ptr<void> s, proto::mdns::HapMdnsResponder r)
        : context(std::move(c)), server(std::move(s)), responder(std::move(r)) {}
    Inner(const Inner&) = delete;
    Inner& operator=(const Inner&) = delete;
    ~Inner();

    BridgeContext context;
    std::shared_ptr<void> server;
    proto::mdns::HapMdnsResponder responder;
  };
  std::shared_ptr<Inner> inner_;
};

}  // namespace qarno::hap::proto::bridge

namespace qarno::hap::proto {
using bridge::HapBridge;
}  // namespace qarno::hap::proto
