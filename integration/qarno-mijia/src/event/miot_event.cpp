#include "integration/qarno-mijia/src/event/miot_event.hpp"

#include "qarno-common/src/utils/text.hpp"
#include "qarno-repository/src/db.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>

namespace qarno::mijia::event {
namespace {

namespace jr = qarno::common::json_read;
using qarno::common::utils::debug_quoted;

std::string opt_i64(const std::optional<std::int64_t>& v) {
  return v ? "Some(" + std::to_string(*v) + ")" : std::string("None");
}

}  // namespace

std::string types::LanDeviceStatusEvent::debug_string() const {
  return "LanDeviceStatusEvent { m_did: " + std::to_string(m_did) + ", online: " + (online ? "true" : "false") +
         ", subscribed: " + (subscribed ? "true" : "false") + " }";
}

jr::Decoded<PropertyReportEvent> PropertyReportEvent::from_json_text(std::string_view text) {
  auto j = jr::parse(text);
  if (!j) return tl::unexpected(jr::DecodeError(std::move(j.error().message)));
  return from_json(*j);
}

jr::Decoded<PropertyReportEvent> PropertyReportEvent::from_json(const Json& v) {
  auto r = jr::RecordReader::open(v, "PropertyReportEvent");
  if (!r) return tl::unexpected(r.error());
  PropertyReportEvent e;
  e.did = r->required("did", jr::as_string);
  e.siid = r->optional("siid", jr::as_i64);
  e.piid = r->optional("piid", jr::as_i64);
  e.name = r->optional("name", jr::as_string);
  e.type = r->required("type", jr::as_string);
  e.value = r->required("value", jr::as_any);
  e.timestamp = r->optional("timestamp", jr::as_u64).value_or(0);
  return r->finish(std::move(e));
}

std::string PropertyReportEvent::debug_string() const {
  return "PropertyReportEvent { did: " + debug_quoted(did) + ", siid: " + opt_i64(siid) + ", piid: " + opt_i64(piid) +
         ", name: " + (name ? "Some(" + debug_quoted(*name) + ")" : std::string("None")) +
         ", type: " + debug_quoted(type) + ", value: " + qarno::common::dump_compact(value) +
         ", timestamp: " + std::to_string(timestamp) + " }";
}

bool operator==(const PropertyReportEvent& a, const PropertyReportEvent& b) {
  return a.did == b.did && a.siid == b.siid && a.piid == b.piid && a.name == b.name && a.type == b.type &&
         qarno::common::json_equal(a.value, b.value) && a.timestamp == b.timestamp;
}

std::string MipsLocalConnectedEvent::debug_string() const {
  return "MipsLocalConnectedEvent { did: " + debug_quoted(did) + " }";
}

std::string MiotEvent::debug_string() const {
  static constexpr const char* kNames[] = {"PropertyReport",        "LanDeviceStatus",     "MipsReconnected",
                                           "MipsLocalConnected",    "MipsLocalDisConnected", "MipsCloudConnected",
                                           "MipsCloudDisConnected", "MipsCloudReconnected"};
  std::string out = kNames[static_cast<int>(kind_)];
  out += "(";
  std::visit(
      [&out](const auto& p) {
        if constexpr (std::is_same_v<std::decay_t<decltype(p)>, std::string>) {
          out += debug_quoted(p);
        } else {
          out += p.debug_string();
        }
      },
      payload_);
  return out + ")";
}

namespace detail {

// The channel carries events, and one empty item that wakes the receiver
// when the last sender goes.
struct QueueCore {
  QueueCore(boost::asio::any_io_executor ex, std::size_t capacity) : channel(std::move(ex), capacity) {}
  boost::asio::experimental::concurrent_channel<void(boost::system::error_code, std::optional<MiotEvent>)> channel;
  std::atomic<bool> senders_gone{false};
};

struct SenderCore {
  explicit SenderCore(std::shared_ptr<QueueCore> q) : queue(std::move(q)) {}
  ~SenderCore() {
    // Set before the wake-up, so a receiver that misses the item (queue
    // full) finds the flag once it has drained the queue.
    queue->senders_gone.store(true);
    // Posted, not sent from here: the last sender can go while its
    // io_context is being torn down (a coroutine frame destroyed by the
    // shut-down), after the channel service has dropped its waiters without
    // resetting the channel's state; a send then would complete a waiter
    // that no longer exists. A shut-down context destroys the posted wake-up
    // without running it.
    auto executor = queue->channel.get_executor();
    boost::asio::post(executor, [q = std::move(queue)] { q->channel.try_send(boost::system::error_code{}, std::nullopt); });
  }
  SenderCore(const SenderCore&) = delete;
  SenderCore& operator=(const SenderCore&) = delete;
  std::shared_ptr<QueueCore> queue;
};

}  // namespace detail

boost::asio::awaitable<tl::expected<void, SendError>> MiotEventSender::send(MiotEvent event) const {
  // Keeps the handle alive across the wait.
  auto core = core_;
  auto& channel = core->queue->channel;
  if (!channel.is_open()) co_return tl::unexpected(SendError{std::move(event)});
  if (origin_ != 0) event.origin_ = origin_;
  // With room in the queue the event goes in without a suspension (a
  // refused try takes nothing from `item`).
  std::optional<MiotEvent> item(std::move(event));
  if (channel.try_send(boost::system::error_code{}, std::move(item))) co_return tl::expected<void, SendError>{};
  auto [ec] = co_await channel.async_send(boost::system::error_code{}, std::move(item),
                                          boost::asio::as_tuple(boost::asio::use_awaitable));
  if (ec) co_return tl::unexpected(SendError{std::nullopt});
  co_return tl::expected<void, SendError>{};
}

MiotEventReceiver::~MiotEventReceiver() {
  if (!core_) return;
  // Wakes senders waiting for room (they fail), then refuses later sends.
  // In this order: Asio's cancel tells waiting senders from waiting
  // receivers by the send state, which close() overwrites.
  core_->channel.cancel();
  core_->channel.close();
}

boost::asio::awaitable<std::optional<MiotEvent>> MiotEventReceiver::receive() {
  auto core = core_;
  for (;;) {
    if (core->senders_gone.load() && !core->channel.ready()) co_return std::nullopt;
    auto [ec, item] = co_await core->channel.async_receive(boost::asio::as_tuple(boost::asio::use_awaitable));
    if (ec) co_return std::nullopt;
    if (item) co_return std::move(item);
  }
}

std::pair<MiotEventSender, MiotEventReceiver> miot_event_queue(boost::asio::any_io_executor executor,
                                                               std::size_t capacity) {
  auto queue = std::make_shared<detail::QueueCore>(std::move(executor), capacity);
  return {MiotEventSender(std::make_shared<detail::SenderCore>(queue)), MiotEventReceiver(queue)};
}

}  // namespace qarno::mijia::event
