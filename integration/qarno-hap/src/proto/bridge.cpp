/*
 * Runs a bridge's event loop and delivers characteristic changes to the connections subscribed to
 * them. `handle_hap_event` spawns the loop on a strand, where it waits on the bridge's token and
 * its bus receiver together. It passes each event to `handle`, which refreshes the mDNS records,
 * updates the advertised status flag or fans a change out. `notification_of` builds a notification
 * once per change and `send_to` queues it on each connection. `announce_change` does the same from
 * any thread without going through the bus. Calling `stop`, or dropping the last bridge copy,
 * cancels the token the loop waits on.
 */
#include "integration/qarno-hap/src/proto/bridge.hpp"

#include "integration/qarno-hap/src/proto/tcp/api/response.hpp"
#include "qarno-common/src/json.hpp"
#include "qarno-common/src/log.hpp"
#include "qarno-common/src/utils/text.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/strand.hpp>

#include <exception>

namespace qarno::hap::proto::bridge {
namespace {

namespace asio = boost::asio;
namespace context = accessory::context;
namespace event = accessory::event;
using accessory::event::Event;
using core::eventbus::RecvError;
using event::EventReceiver;
using proto::mdns::BonjourStatusFlag;
using proto::mdns::HapMdnsResponder;

constexpr std::string_view kLogTarget = "qarno_hap::accessory::bridge";

// Registers from the current configuration after the pairing state changed.
// The shared flag keeps every later registration (a refresh after a raised
// configuration number included) true to the pairing state.
void advertise_status(const HapMdnsResponder& responder, BonjourStatusFlag flag) {
  // The flag is stored before `update_records`, so the registration made here already carries the
  // new value.
  responder.config()->status_flag->store(static_cast<std::uint8_t>(flag), std::memory_order_release);
  responder.update_records();
}

// The notification of one change, built once for every connection it goes
// to; none when it cannot be built.
std::shared_ptr<const codec::http::HttpResponse> notification_of(std::int64_t aid, std::int64_t iid,
                                                                      const nlohmann::json& value) {
  // Wraps the single change as a one-element event list; if the build fails, callers send nothing.
  auto notification = proto::tcp::api::event_response({proto::tcp::api::EventObject{value, iid, aid}});
  if (!notification) return nullptr;
  return std::make_shared<const codec::http::HttpResponse>(std::move(*notification));
}

void send_to(const std::string& address, context::ConnectionHandle& connection,
             const std::shared_ptr<const codec::http::HttpResponse>& notification,
             context::EventDelivery delivery = context::EventDelivery::Direct) {
  // A queueing failure is logged for that connection only and does not stop delivery to the
  // others.
  auto sent = connection.queue_event(notification, delivery);
  if (!sent)
    QLOG_ERROR(kLogTarget, "Error sending event to {}: {}", qarno::common::utils::debug_quoted(address), sent.error());
}

void fan_out(const BridgeContext& ctx, const event::CharValueChanged& change) {
  const std::string value = qarno::common::dump_compact(change.value);
  QLOG_INFO(kLogTarget, "Received CharValueChanged event: {} cid: {} aid: {} client_senders:{}", value, change.cid,
            change.aid, ctx.connections->size());
  // The notification is built on the first subscribed connection, so a change nobody subscribed to
  // is never encoded.
  std::shared_ptr<const codec::http::HttpResponse> notification;
  // A snapshot, so that connections may come and go meanwhile.
  for (const auto& [address, connection] : ctx.connections->snapshot()) {
    if (!connection->is_subscribed(change.aid, change.cid)) continue;
    QLOG_INFO(kLogTarget, "Received CharValueChanged event: {} sendTo:{}", value, address);
    if (!notification) notification = notification_of(change.aid, change.cid, change.value);
    // If the build fails, no connection gets the change; the loop ends instead of retrying per
    // connection.
    if (!notification) return;
    send_to(address, *connection, notification);
  }
}

asio::awaitable<void> handle(const BridgeContext& ctx, const HapMdnsResponder& responder, const Event& e) {
  if (std::holds_alternative<event::TcpServerStarted>(e)) {
    QLOG_INFO(kLogTarget, "TCP server started");
    // The refresh goes through the bus rather than being done directly, so it is handled in turn
    // like any other event.
    ctx.event_bus.publish(event::MdnsRefreshCmd{});
  } else if (std::holds_alternative<event::ClientConnected>(e)) {
    QLOG_INFO(kLogTarget, "Received event: {}", event::debug_string(e));
  } else if (const auto* created = std::get_if<event::PairingCreated>(&e)) {
    QLOG_INFO(kLogTarget, "Pairing created: {}", created->pairing.debug_string());
    // A new pairing means the bridge is paired, so sf becomes Zero (0).
    advertise_status(responder, BonjourStatusFlag::Zero);
  } else if (const auto* removed = std::get_if<event::PairingRemoved>(&e)) {
    QLOG_INFO(kLogTarget, "Pairing removed: {}, pairings_remaining={}", types::pairing::uuid_text(removed->id),
              removed->pairings_remaining);
    // Only removing the last pairing advertises NotPaired. For example, pairings_remaining 1 keeps
    // Zero.
    advertise_status(responder,
                     removed->pairings_remaining == 0 ? BonjourStatusFlag::NotPaired : BonjourStatusFlag::Zero);
  } else if (std::holds_alternative<event::MdnsRefreshCmd>(e)) {
    QLOG_INFO(kLogTarget, "Mdns refresh command received");
    responder.update_records();
  } else if (const auto* changed = std::get_if<event::CharValueChanged>(&e)) {
    fan_out(ctx, *changed);
  }
  co_return;
}

// One event at a time, each handled completely before the next wait; the
// cancellation and the next event race with no priority.
asio::awaitable<void> event_loop(BridgeContext ctx, HapMdnsResponder responder, EventReceiver rx,
                                 common::CancellationToken done) {
  using namespace asio::experimental::awaitable_operators;
  struct Finish {
    common::CancellationToken done;
    // The destructor runs on a normal return, on an exception and on frame destruction, so
    // `EventLoopHandle::join` completes however the loop ends.
    ~Finish() { done.cancel(); }  // also when the frame is destroyed unfinished
  } finish{std::move(done)};

  for (;;) {
    // Alternative 0 is the token's cancellation and alternative 1 is the receive result.
    auto next = co_await (ctx.token.cancelled() || rx.recv());
    if (next.index() == 0) {
      QLOG_INFO(kLogTarget, "HapBridge event loop cancelled");
      co_return;
    }
    auto& received = std::get<1>(next);
    // A closed or cancelled receiver ends the loop; any other receive error is logged and the loop
    // waits again.
    if (!received) {
      if (received.error().kind == RecvError::Kind::Closed || received.error().kind == RecvError::Kind::Cancelled)
        co_return;
      QLOG_ERROR(kLogTarget, "Error receiving event: {}", debug_string(received.error()));
      continue;
    }
    // Awaited before the next receive, so events are handled one at a time in the order received.
    co_await handle(ctx, responder, *received);
  }
}

}  // namespace

void announce_change(const BridgeContext& ctx, std::int64_t aid, std::int64_t iid, const nlohmann::json& value,
                     context::EventDelivery delivery) {
  // With no subscribers nothing is built or logged; the log line otherwise matches the one in
  // `fan_out`.
  auto subscribers = ctx.connections->subscribers(aid, iid);
  if (subscribers.empty()) return;
  const std::string text = qarno::common::dump_compact(value);
  QLOG_INFO(kLogTarget, "Received CharValueChanged event: {} cid: {} aid: {} client_senders:{}", text, iid, aid,
            ctx.connections->size());
  auto notification = notification_of(aid, iid, value);
  if (!notification) return;
  for (const auto& [address, connection] : subscribers) {
    QLOG_INFO(kLogTarget, "Received CharValueChanged event: {} sendTo:{}", text, address);
    // `delivery` is passed through here, while `fan_out` always uses Direct.
    send_to(address, *connection, notification, delivery);
  }
}

HapBridge::HapBridge(BridgeContext context, std::shared_ptr<void> server, HapMdnsResponder responder)
    : inner_(std::make_shared<Inner>(std::move(context), std::move(server), std::move(responder))) {}

HapBridge::Inner::~Inner() {
  QLOG_INFO(kLogTarget, "Dropping HapBridge bid{}", context.bridge_id);
  // Cancelling on drop ends the event loop and every other task waiting on the bridge's token.
  context.token.cancel();
}

EventLoopHandle HapBridge::handle_hap_event(const asio::any_io_executor& executor) const {
  common::CancellationToken done;
  // The subscription is made here, before `co_spawn`, so events published between this call and
  // the loop's first wait are not missed.
  auto rx = inner_->context.event_bus.subscribe();
  // The completion handler only logs an exception that escaped; the Finish guard has already
  // cancelled `done`.
  asio::co_spawn(asio::make_strand(executor),
                 event_loop(inner_->context, inner_->responder, std::move(rx), done),
                 [](std::exception_ptr e) {
                   if (!e) return;
                   try {
                     std::rethrow_exception(e);
                   } catch (const std::exception& ex) {
                     QLOG_ERROR(kLogTarget, "HapBridge event loop failed: {}", ex.what());
                   } catch (...) {
                     QLOG_ERROR(kLogTarget, "HapBridge event loop failed");
                   }
                 });
  // The handle shares `done` with the loop's Finish guard, so `finished()` turns true when the
  // loop ends.
  return EventLoopHandle(std::move(done));
}

void HapBridge::stop() const {
  QLOG_INFO(kLogTarget, "Stopping bridge");
  inner_->context.token.cancel();
}

}  // namespace qarno::hap::proto::bridge
