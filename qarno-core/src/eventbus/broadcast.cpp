#include "qarno-core/src/eventbus/broadcast.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <mutex>
#include <utility>
#include <vector>

namespace qarno::core::eventbus::broadcast {
namespace {

namespace asio = boost::asio;
using boost::system::error_code;

}  // namespace

using Bell = asio::experimental::concurrent_channel<void(error_code)>;
using Event = std::shared_ptr<const void>;

// A receiver's registration while it waits on an empty channel. The
// doorbell is a channel of capacity 1 made by the waiting receive on its own
// executor and dropped when that receive ends (or its frame is destroyed), so
// no doorbell outlives the wait it serves. Extra rings coalesce, and a ring
// between the receiver's look at the ring buffer and its wait is kept.
struct Waiter {
  std::shared_ptr<Bell> bell;  // guarded by Channel::mutex
  bool listed = false;         // in Channel::waiting; guarded by Channel::mutex
};

// The broadcast ring shared by the sender and its receivers. Event i lives in
// ring[i % capacity] until event i + capacity replaces it; a receiver whose
// next sequence number has been overwritten has lagged.
struct Channel {
  explicit Channel(std::size_t capacity) : ring(capacity) {}

  std::mutex mutex;
  std::vector<Event> ring;                       // guarded by mutex
  std::uint64_t tail = 0;                        // sequence number of the next event; guarded by mutex
  bool closed = false;                           // guarded by mutex
  std::vector<std::shared_ptr<Waiter>> waiting;  // parked receivers; guarded by mutex

  std::uint64_t capacity() const { return ring.size(); }

  // Outcome of looking for the receiver's next event.
  enum class Take { Event, Lagged, Closed, Empty };

  // Caller holds mutex.
  Take take_locked(std::uint64_t& next, Event& out, std::uint64_t& lost) {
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

  // Caller holds mutex. Takes every parked receiver off the list and answers
  // their doorbells, to be rung once the mutex is released.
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

  void send(Event ev) {
    Event evicted;  // destroyed after the lock is released
    std::vector<std::shared_ptr<Bell>> bells;
    {
      std::lock_guard lock(mutex);
      evicted = std::exchange(ring[tail % capacity()], std::move(ev));
      ++tail;
      if (!waiting.empty()) bells = unpark_all_locked();
    }
    for (const auto& b : bells)
      if (b) b->try_send(error_code{});
  }

  // Wakes every parked receiver so that it reads what is left and then
  // learns that the channel is gone. The rings go through each doorbell's
  // executor: the sender may go away while an io_context shuts down (in a
  // destroyed handler), when a doorbell must no longer be touched directly; a
  // posted ring is then discarded with the context's queue.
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

namespace {

tl::expected<Event, RecvError> to_result(Channel::Take take, Event event, std::uint64_t lost) {
  switch (take) {
    case Channel::Take::Event: return event;
    case Channel::Take::Lagged: return tl::unexpected(RecvError{RecvError::Kind::Lagged, lost});
    case Channel::Take::Closed: return tl::unexpected(RecvError{RecvError::Kind::Closed});
    case Channel::Take::Empty: break;
  }
  return tl::unexpected(RecvError{RecvError::Kind::Empty});
}

}  // namespace

// ---- ErasedReceiver ----

ErasedReceiver::ErasedReceiver(std::shared_ptr<Channel> channel, std::uint64_t next)
    : channel_(std::move(channel)), next_(next), waiter_(std::make_shared<Waiter>()) {}

ErasedReceiver::ErasedReceiver(ErasedReceiver&&) noexcept = default;

ErasedReceiver& ErasedReceiver::operator=(ErasedReceiver&& other) noexcept {
  if (this != &other) {
    unlist();
    channel_ = std::move(other.channel_);
    next_ = other.next_;
    waiter_ = std::move(other.waiter_);
  }
  return *this;
}

ErasedReceiver::~ErasedReceiver() { unlist(); }

void ErasedReceiver::unlist() noexcept {
  if (!channel_ || !waiter_) return;
  std::lock_guard lock(channel_->mutex);
  if (waiter_->listed) {
    std::erase(channel_->waiting, waiter_);
    waiter_->listed = false;
  }
  waiter_->bell.reset();
}

tl::expected<Event, RecvError> ErasedReceiver::try_recv() {
  Event event;
  std::uint64_t lost = 0;
  Channel::Take take;
  {
    std::lock_guard lock(channel_->mutex);
    take = channel_->take_locked(next_, event, lost);
  }
  return to_result(take, std::move(event), lost);
}

asio::awaitable<tl::expected<Event, RecvError>> ErasedReceiver::recv() {
  // Unlists the receiver when the wait ends, and also when the coroutine is
  // destroyed while suspended (io_context shut-down), so that nobody rings a
  // doorbell whose executor is gone.
  struct Unpark {
    ErasedReceiver* self;
    ~Unpark() { self->unlist(); }
  };

  std::shared_ptr<Bell> bell;
  for (;;) {
    Event event;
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
    if (take != Channel::Take::Empty) co_return to_result(take, std::move(event), lost);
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

// ---- ErasedChannel ----

ErasedChannel::ErasedChannel(std::size_t capacity) : channel_(std::make_shared<Channel>(capacity)) {}

ErasedChannel::~ErasedChannel() { channel_->close(); }

void ErasedChannel::send(std::shared_ptr<const void> event) const { channel_->send(std::move(event)); }

ErasedReceiver ErasedChannel::subscribe() const {
  std::lock_guard lock(channel_->mutex);
  return ErasedReceiver(channel_, channel_->tail);
}

}  // namespace qarno::core::eventbus::broadcast
