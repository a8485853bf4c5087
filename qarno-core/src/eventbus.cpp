#include "qarno-core/src/eventbus.hpp"

#include "qarno-common/src/log.hpp"
#include "qarno-core/src/utils/concurrent_map.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <map>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace qarno::core::eventbus {
namespace {

constexpr std::string_view kLogTarget = "qarno_core::eventbus";

namespace asio = boost::asio;
using boost::system::error_code;
using asio::experimental::concurrent_channel;

// One-shot reply slot of a request: capacity 1, written once by
// complete_request, read once by the requester.
using ReplySlot = concurrent_channel<void(error_code, CoreEvent)>;
using ReplySlotPtr = std::shared_ptr<ReplySlot>;
using Clock = std::chrono::steady_clock;

// The reply deadlines of one execution context, served by a single timer set
// to the earliest of them. A timer per request would cost two system calls
// per round trip (the kernel timer is re-armed whenever the earliest expiry
// changes); here a deadline later than the armed one, the usual case with
// equal time-outs, only takes a map entry. An expired deadline cancels its
// reply slot, which ends the requester's wait with channel_cancelled.
//
// As a service of the context it is shut down with it: no timer outlives the
// context and no deadline is served after it stops.
class Deadlines final : public asio::execution_context::service {
 public:
  // Keyed by deadline and a sequence number, so that removing an entry that
  // expiry has already taken is a harmless no-op.
  using Key = std::pair<Clock::time_point, std::uint64_t>;
  using Entries = std::map<Key, std::weak_ptr<ReplySlot>>;

  static inline asio::execution_context::id id;

  explicit Deadlines(asio::execution_context& ctx) : service(ctx) {}

  // Answers none when the context is shutting down (the wait then has no
  // deadline; nothing will run it anyway).
  std::optional<Key> add(const asio::any_io_executor& ex, Clock::time_point deadline, const ReplySlotPtr& slot) {
    std::lock_guard lock(mutex_);
    if (shut_) return std::nullopt;
    Key key{deadline, next_seq_++};
    entries_.emplace_hint(entries_.end(), key, slot);
    if (!timer_) timer_.emplace(ex);
    if (deadline < armed_) arm_locked(deadline);
    return key;
  }

  // Forgets a deadline whose request has ended (if expiry has not already).
  void remove(const Key& key) {
    std::lock_guard lock(mutex_);
    entries_.erase(key);
  }

  void shutdown() override {
    std::lock_guard lock(mutex_);
    shut_ = true;
    entries_.clear();
    timer_.reset();
  }

 private:
  // Caller holds mutex_. Re-arming cancels the previous wait, whose handler
  // then returns without looking at the entries.
  void arm_locked(Clock::time_point when) {
    armed_ = when;
    timer_->expires_at(when);
    timer_->async_wait([this](error_code ec) {
      if (ec != asio::error::operation_aborted) expire();
    });
  }

  void expire() {
    std::vector<ReplySlotPtr> due;
    {
      std::lock_guard lock(mutex_);
      if (shut_) return;
      const auto now = Clock::now();
      auto end = entries_.upper_bound(Key{now, ~std::uint64_t{0}});
      for (auto it = entries_.begin(); it != end; ++it)
        if (auto slot = it->second.lock()) due.push_back(std::move(slot));
      entries_.erase(entries_.begin(), end);
      armed_ = Clock::time_point::max();
      if (!entries_.empty()) arm_locked(entries_.begin()->first.first);
    }
    for (auto& slot : due) slot->cancel();
  }

  std::mutex mutex_;  // guards everything below; every use of timer_ happens under it
  bool shut_ = false;
  Entries entries_;
  std::uint64_t next_seq_ = 0;
  std::optional<asio::steady_timer> timer_;
  Clock::time_point armed_ = Clock::time_point::max();
};

}  // namespace

struct Eventbus::Inner {
  Inner() : channel(kChannelCapacity) {}

  broadcast::ErasedChannel channel;
  utils::ConcurrentMap<std::uint64_t, ReplySlotPtr> pending;  // reply slots of the requests in flight
  std::atomic<std::uint64_t> counter{0};

  void publish(CoreEvent event) { channel.send(std::make_shared<const CoreEvent>(std::move(event))); }
};

namespace {

asio::awaitable<tl::expected<CoreEvent, RequestError>> run_request(std::shared_ptr<Eventbus::Inner> inner,
                                                                   Eventbus::CommandBuilder build,
                                                                   std::chrono::nanoseconds timeout) {
  auto executor = co_await asio::this_coro::executor;
  const std::uint64_t cmd_id = inner->counter.fetch_add(1);
  auto slot = std::make_shared<ReplySlot>(executor, 1);
  if (auto replaced = inner->pending.insert(cmd_id, slot)) (*replaced)->close();
  inner->publish(build(cmd_id));

  // The deadline is forgotten however the wait ends, also when the
  // coroutine is destroyed while it waits.
  struct DeadlineGuard {
    Deadlines* service = nullptr;
    std::optional<Deadlines::Key> handle;
    ~DeadlineGuard() {
      if (handle) service->remove(*handle);
    }
  } deadline;
  const auto now = Clock::now();
  if (timeout < Clock::time_point::max() - now) {
    auto& service = asio::use_service<Deadlines>(asio::query(executor, asio::execution::context));
    deadline.service = &service;
    deadline.handle = service.add(executor, now + std::chrono::duration_cast<Clock::duration>(timeout), slot);
  }

  auto [ec, answer] = co_await slot->async_receive(asio::as_tuple(asio::use_awaitable));
  if (!ec) co_return std::move(answer);

  const bool was_pending = inner->pending.remove(cmd_id).has_value();
  if (!was_pending) {
    // complete_request took the slot at the deadline; its answer may already
    // be in it.
    std::optional<CoreEvent> late;
    slot->try_receive([&](error_code rec, CoreEvent e) {
      if (!rec) late = std::move(e);
    });
    if (late) co_return std::move(*late);
  }
  // A send that comes after this fails, and complete_request says so.
  slot->close();

  if (ec == asio::experimental::error::channel_cancelled) {
    QLOG_WARN(kLogTarget, "event cmd timeout :{}", cmd_id);
    co_return tl::unexpected(RequestError::Timeout);
  }
  if (ec == asio::experimental::error::channel_closed) QLOG_WARN(kLogTarget, "event oneshot channel closed");
  // Closed by a replacing request, or the caller's own wait was cancelled.
  co_return tl::unexpected(RequestError::ChannelClosed);
}

}  // namespace

std::string_view debug_string(RequestError error) {
  switch (error) {
    case RequestError::Timeout: return "Timeout";
    case RequestError::ChannelClosed: return "ChannelClosed";
  }
  return "ChannelClosed";
}

// ---- Subscriber ----

Subscriber::Subscriber(broadcast::ErasedReceiver rx) : rx_(std::move(rx)) {}

tl::expected<CoreEvent, RecvError> Subscriber::try_recv() {
  auto event = rx_.try_recv();
  if (!event) return tl::unexpected(event.error());
  return *static_cast<const CoreEvent*>(event->get());  // each receiver gets its own copy
}

asio::awaitable<tl::expected<CoreEvent, RecvError>> Subscriber::recv() {
  auto event = co_await rx_.recv();
  if (!event) co_return tl::unexpected(event.error());
  co_return *static_cast<const CoreEvent*>(event->get());
}

// ---- Eventbus ----

Eventbus Eventbus::create() { return Eventbus(std::make_shared<Inner>()); }

std::uint64_t Eventbus::next_cmd_id() const { return inner_->counter.fetch_add(1); }

void Eventbus::publish(CoreEvent event) const { inner_->publish(std::move(event)); }

Subscriber Eventbus::subscribe() const { return Subscriber(inner_->channel.subscribe()); }

asio::awaitable<tl::expected<CoreEvent, RequestError>> Eventbus::request(CommandBuilder build,
                                                                         std::chrono::nanoseconds timeout) const {
  return run_request(inner_, std::move(build), timeout);
}

void Eventbus::complete_request(std::uint64_t cmd_id, CoreEvent answer) const {
  auto slot = inner_->pending.remove(cmd_id);
  if (!slot) {
    QLOG_WARN(kLogTarget, "event oneshot channel closed");
    return;
  }
  if (!(*slot)->try_send(error_code{}, std::move(answer))) QLOG_WARN(kLogTarget, "failed to complete request: {}", cmd_id);
}

std::size_t Eventbus::pending_count() const { return inner_->pending.size(); }

}  // namespace qarno::core::eventbus
