/*
 * Runs a bridge's event loop. It subscribes to the bridge's event bus and handles each event on a
 * strand. TCP server start triggers an mDNS refresh through the bus, and pairing changes set the
 * advertised status flag and re-register. A characteristic value change is sent as an EVENT
 * message to every connection subscribed to it. The loop ends when the context's token is
 * cancelled, by `stop` or by destroying the last bridge copy, and then cancels the `done` token
 * held by the returned `EventLoopHandle`.
 */
#include "integration/qarno-hap/src/accessory/bridge.hpp"

#include "integration/qarno-hap/src/proto/tcp/api/response.hpp"
#include "qarno-common/src/json.hpp"
#include "qarno-common/src/log.hpp"
#include "qarno-common/src/utils/text.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/strand.hpp>

#include <exception>

namespace qarno::hap::accessory::bridge {
namespace {

namespace asio = boost::asio;
using core::eventbus::RecvError;
using event::EventReceiver;
using proto::mdns::BonjourStatusFlag;
using proto::mdns::HapMdnsResponder;

constexpr std::string_view kLogTarget = "qarno_hap::accessory::bridge";

std::string debug_string(const RecvError& e) {
  switch (e.kind) {
    case RecvError::Kind::Lagged: return "Lagged(" + std::to_string(e.lost) + ")";
    case RecvError::Kind::Closed: return "Closed";
    case RecvError::Kind::Empty: return "Empty";
    case RecvError::Kind::Cancelled: return "Cancelled";
  }
  // Reached only for a kind value outside the enumerators.
  return "Closed";
}

// Registers from the current configuration after the pairing state changed.
// The shared flag keeps every later registration (a refresh after a raised
// configuration number included) true to the pairing state.
void advertise_status(const HapMdnsResponder& responder, BonjourStatusFlag flag) {
  // The flag is stored before `update_records`, so the records built here already carry the new
  // pairing state.
  responder.config()->status_flag->store(static_cast<std::uint8_t>(flag), std::memory_order_release);
  responder.update_records();
}

asio::awaitable<void> fan_out(const BridgeContext& ctx, const event::CharValueChanged& change) {
  const std::string value = qarno::common::dump_compact(change.value);
  QLOG_INFO(kLogTarget, "Received CharValueChanged event: {} cid: {} aid: {} client_senders:{}", value, change.cid,
            change.aid, ctx.connections->size());
  // A snapshot, so that no lock is held while a full queue makes us wait and
  // connections may come and go meanwhile.
  for (const auto& [address, connection] : ctx.connections->snapshot()) {
    if (!connection->is_subscribed(change.aid, change.cid)) continue;
    QLOG_INFO(kLogTarget, "Received CharValueChanged event: {} sendTo:{}", value, address);
    // A notification that cannot be built is skipped for that connection only, without a log line.
    auto notification =
        proto::tcp::api::event_response({proto::tcp::api::EventObject{change.value, change.cid, change.aid}});
    if (!notification) continue;
    // Sends go one connection at a time in address order. A failure is only logged and the
    // remaining subscribers are still served.
    auto sent = co_await connection->send_event(std::move(*notification));
    if (!sent)
      QLOG_ERROR(kLogTarget, "Error sending event to {}: {}", qarno::common::utils::debug_quoted(address),
                 sent.error());
  }
}

asio::awaitable<void> handle(const BridgeContext& ctx, const HapMdnsResponder& responder, const Event& e) {
  if (std::holds_alternative<event::TcpServerStarted>(e)) {
    QLOG_INFO(kLogTarget, "TCP server started");
    // The refresh goes back through the bus, so this same loop picks it up later as an
    // `MdnsRefreshCmd` and calls `update_records` there.
    ctx.event_bus.publish(event::MdnsRefreshCmd{});
  } else if (std::holds_alternative<event::ClientConnected>(e)) {
    QLOG_INFO(kLogTarget, "Received event: {}", event::debug_string(e));
  } else if (const auto* created = std::get_if<event::PairingCreated>(&e)) {
    QLOG_INFO(kLogTarget, "Pairing created: {}", created->pairing.debug_string());
    advertise_status(responder, BonjourStatusFlag::Zero);
  } else if (const auto* removed = std::get_if<event::PairingRemoved>(&e)) {
    QLOG_INFO(kLogTarget, "Pairing removed: {}, pairings_remaining={}", types::pairing::uuid_text(removed->id),
              removed->pairings_remaining);
    // With pairings_remaining 0 the bridge advertises NotPaired; with 2 left it stays Zero, the
    // paired state.
    advertise_status(responder,
                     removed->pairings_remaining == 0 ? BonjourStatusFlag::NotPaired : BonjourStatusFlag::Zero);
  } else if (std::holds_alternative<event::MdnsRefreshCmd>(e)) {
    QLOG_INFO(kLogTarget, "Mdns refresh command received");
    responder.update_records();
  } else if (const auto* changed = std::get_if<event::CharValueChanged>(&e)) {
    co_await fan_out(ctx, *changed);
  }
}

// One event at a time, each handled completely before the next wait; the
// cancellation and the next event race with no priority.
asio::awaitable<void> event_loop(BridgeContext ctx, HapMdnsResponder responder, EventReceiver rx,
                                 common::CancellationToken done) {
  using namespace asio::experimental::awaitable_operators;
  struct Finish {
    common::CancellationToken done;
    ~Finish() { done.cancel(); }  // also when the frame is destroyed unfinished
  } finish{std::move(done)};

  for (;;) {
    // The `||` operator yields a variant: index 0 when the token fired first, index 1 holding the
    // receive result when an event or receive error came first.
    auto next = co_await (ctx.token.cancelled() || rx.recv());
    if (next.index() == 0) {
      QLOG_INFO(kLogTarget, "HapBridge event loop cancelled");
      co_return;
    }
    auto& received = std::get<1>(next);
    if (!received) {
      // Closed or Cancelled means no further events can arrive. Lagged (events lost) and Empty are
      // logged and the loop waits again.
      if (received.error().kind == RecvError::Kind::Closed || received.error().kind == RecvError::Kind::Cancelled)
        co_return;
      QLOG_ERROR(kLogTarget, "Error receiving event: {}", debug_string(received.error()));
      continue;
    }
    // Awaited before the next receive, so a slow fan-out delays every later event.
    co_await handle(ctx, responder, *received);
  }
}

}  // namespace

HapBridge::HapBridge(BridgeContext context, std::shared_ptr<void> server, HapMdnsResponder responder)
    : inner_(std::make_shared<Inner>(std::move(context), std::move(server), std::move(responder))) {}

HapBridge::Inner::~Inner() {
  QLOG_INFO(kLogTarget, "Dropping HapBridge bid{}", context.bridge_id);
  // Destroying the last shared `Inner` ends a running event loop through the same token `stop`
  // uses.
  context.token.cancel();
}

EventLoopHandle HapBridge::handle_hap_event(const asio::any_io_executor& executor) const {
  common::CancellationToken done;
  auto rx = inner_->context.event_bus.subscribe();
  // The strand runs the loop's handlers one at a time. The loop gets its own copies of context,
  // responder and receiver, so it does not keep `Inner` alive.
  asio::co_spawn(asio::make_strand(executor),
                 event_loop(inner_->context, inner_->responder, std::move(rx), done),
                 [](std::exception_ptr e) {
                   // A null pointer means the loop returned normally.
                   if (!e) return;
                   try {
                     std::rethrow_exception(e);
                   } catch (const std::exception& ex) {
                     QLOG_ERROR(kLogTarget, "HapBridge event loop failed: {}", ex.what());
                   } catch (...) {
                     QLOG_ERROR(kLogTarget, "HapBridge event loop failed");
                   }
                 });
  // The handle holds `done`, which `Finish` cancels however the loop ends, so its owner can tell
  // when the loop has stopped.
  return EventLoopHandle(std::move(done));
}

void HapBridge::stop() const {
  QLOG_INFO(kLogTarget, "Stopping bridge");
  inner_->context.token.cancel();
}

}  // namespace qarno::hap::accessory::bridge
