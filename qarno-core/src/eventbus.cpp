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

using Bell = concurrent_channel<void(error_code)>;

// A subscriber's registration while it waits on an empty channel. The
// doorbell is a channel of capacity 1 made by the waiting receive on its own
// executor and dropped when that receive ends (or its frame is destroyed), so
// no doorbell outlives the wait it serves. Extra rings coalesce, and a ring
// between the subscriber's look at the ring buffer and its wait is kept.
struct Waiter {
  std::shared_ptr<Bell> bell;  // guarded by Channel::mutex
  bool listed = false;         // in Channel::waiting; guarded by Channel::mutex
};

// The broadcast ring shared by the bus and its subscribers. Event i lives in
// ring[i % capacity] until event i + capacity replaces it; a subscriber whose
// next sequence number has been overwritten has lagged.
struct Channel {
  explicit Channel(std::size_t capacity) : ring(capacity) {}

  std::mutex mutex;
  std::vector<std::shared_ptr<const CoreEvent>> ring;  // guarded by mutex
  std::uint64_t tail = 0;                              // sequence number of the next event; guarded by mutex
  bool closed = false;                                 // guarded by mutex
  std::vector<std::shared_ptr<Waiter>> waiting;        // parked subscribers; guarded by mutex

  std::uint64_t capacity() const { return ring.size(); }

  // Outcome of looking for the subscriber's next event.
  enum class Take { Event, Lagged, Closed, Empty };

  // Caller holds mutex.
  Take take_locked(std::uint64_t& next, std::shared_ptr<const CoreEvent>& out, std::uint64_t& lost) {
    if (next < tail) {
      if (tail - next > capacity()) {
        lost = tail - capacity() - next;
        next = tail - capacity();
        return Take::Lagged;
      }
      out = ring[next % capacity()];
      ++next;
      return Take::Event;
    }
    return closed ? Take::Closed : Take::Empty;
  }

  // Caller holds mutex. Takes every parked subscriber off the list and
  // answers their doorbells, to be rung once the mutex is released.
  std::vector<std::shared_ptr<Bell>> unpark_all_locked() {
    std::vector<std::shared_ptr<Bell>> bells;
    bells.reserve(waiting.size());
    for (auto& w : waiting) {
      w->listed = false;
      bells.push_back(std::move(w->bell));
    }
    waiting.clear();
    return bells;
  }

  static void ring_bells(const std::vector<std::shared_ptr<Bell>>& bells) {
    for (const auto& b : bells)
      if (b) b->try_send(error_code{});
  }

  // Wakes every parked subscriber so that it reads what is left and then
  // learns that the bus is gone. The rings go through each doorbell's
  // executor: the last handle of a bus may go away while an io_context shuts
  // down (in a destroyed handler), when a doorbell must no longer be touched
  // directly; a posted ring is then discarded with the context's queue.
  void close() {
    std::vector<std::shared_ptr<Bell>> bells;
    {
      std::lock_guard lock(mutex);
      closed = true;
      bells = unpark_all_locked();
    }
    for (auto& b : bells)
      if (b) asio::post(b->get_executor(), [b] { b->try_send(error_code{}); });
  }
};

struct Eventbus::Inner {
  Inner() : channel(std::make_shared<Channel>(kChannelCapacity)) {}
  ~Inner() { channel->close(); }

  std::shared_ptr<Channel> channel;
  utils::ConcurrentMap<std::uint64_t, ReplySlotPtr> pending;  // reply slots of the requests in flight
  std::atomic<std::uint64_t> counter{0};

  void publish(CoreEvent event) {
    auto ev = std::make_shared<const CoreEvent>(std::move(event));
    std::shared_ptr<const CoreEvent> evicted;  // destroyed after the lock is released
    std::vector<std::shared_ptr<Bell>> bells;
    {
      std::lock_guard lock(channel->mutex);
      evicted = std::exchange(channel->ring[channel->tail % channel->capacity()], std::move(ev));
      ++channel->tail;
      if (!channel->waiting.empty()) bells = channel->unpark_all_locked();
    }
    Channel::ring_bells(bells);
  }
};

namespace {

tl::expected<CoreEvent, RecvError> to_result(Channel::Take take, const std::shared_ptr<const CoreEvent>& event,
                                             std::uint64_t lost) {
  switch (take) {
    case Channel::Take::Event: return *event;  // each receiver gets its own copy
    case Channel::Take::Lagged: return tl::unexpected(RecvError{RecvError::Kind::Lagged, lost});
    case Channel::Take::Closed: return tl::unexpected(RecvError{RecvError::Kind::Closed});
    case Channel::Take::Empty: break;
  }
  return tl::unexpected(RecvError{RecvError::Kind::Empty});
}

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

Subscriber::Subscriber(std::shared_ptr<Channel> channel, std::uint64_t next)
    : channel_(std::move(channel)), next_(next), waiter_(std::make_shared<Waiter>()) {}

Subscriber::Subscriber(Subscriber&&) noexcept = default;

Subscriber& Subscriber::operator=(Subscriber&& other) noexcept {
  if (this != &other) {
    unlist();
    channel_ = std::move(other.channel_);
    next_ = other.next_;
    waiter_ = std::move(other.waiter_);
  }
  return *this;
}

Subscriber::~Subscriber() { unlist(); }

void Subscriber::unlist() noexcept {
  if (!channel_ || !waiter_) return;
  std::lock_guard lock(channel_->mutex);
  if (waiter_->listed) {
    std::erase(channel_->waiting, waiter_);
    waiter_->listed = false;
  }
  waiter_->bell.reset();
}

tl::expected<CoreEvent, RecvError> Subscriber::try_recv() {
  std::shared_ptr<const CoreEvent> event;
  std::uint64_t lost = 0;
  Channel::Take take;
  {
    std::lock_guard lock(channel_->mutex);
    take = channel_->take_locked(next_, event, lost);
  }
  return to_result(take, event, lost);
}

asio::awaitable<tl::expected<CoreEvent, RecvError>> Subscriber::recv() {
  // Unlists the subscriber when the wait ends, and also when the coroutine is
  // destroyed while suspended (io_context shut-down), so that nobody rings a
  // doorbell whose executor is gone.
  struct Unpark {
    Subscriber* self;
    ~Unpark() { self->unlist(); }
  };

  std::shared_ptr<Bell> bell;
  for (;;) {
    std::shared_ptr<const CoreEvent> event;
    std::uint64_t lost = 0;
    Channel::Take take;
    {
      std::lock_guard lock(channel_->mutex);
      take = channel_->take_locked(next_, event, lost);
      if (take == Channel::Take::Empty && bell) {
        waiter_->bell = bell;
        if (!waiter_->listed) {
          channel_->waiting.push_back(waiter_);
          waiter_->listed = true;
        }
      }
    }
    if (take != Channel::Take::Empty) co_return to_result(take, event, lost);
    if (!bell) {
      // About to park: make the doorbell on this coroutine's executor, then
      // look again before listing it.
      bell = std::make_shared<Bell>(co_await asio::this_coro::executor, 1);
      continue;
    }
    Unpark unpark{this};
    auto [ec] = co_await bell->async_receive(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return tl::unexpected(RecvError{RecvError::Kind::Cancelled});
  }
}

// ---- Eventbus ----

Eventbus Eventbus::create() { return Eventbus(std::make_shared<Inner>()); }

std::uint64_t Eventbus::next_cmd_id() const { return inner_->counter.fetch_add(1); }

void Eventbus::publish(CoreEvent event) const { inner_->publish(std::move(event)); }

Subscriber Eventbus::subscribe() const {
  std::lock_guard lock(inner_->channel->mutex);
  return Subscriber(inner_->channel, inner_->channel->tail);
}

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
