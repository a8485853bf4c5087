/*
 * Implements the fair lock and the slot built on it. `acquire` grants at once only when the lock
 * is free and nobody queues; otherwise it queues a `Waiter` and waits on its bell. `unlock` and
 * `grant_locked` update the counters for the waiter before ringing it. `grant_locked` serves the
 * queue head in order: a run of readers together, or one writer alone. The slot's calls hold a
 * guard only for a copy or swap.
 */
#include "integration/qarno-mijia/src/client/mqtt/client_slot.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace qarno::mijia::client::mqtt::client_slot {

namespace asio = boost::asio;

// A queued request for the lock; `bell` is rung once the lock has been
// granted to it (the counters already include it then).
struct FairRwLock::Waiter {
  // Capacity 1 lets `try_send` buffer the one grant without waiting, even before the waiter starts
  // receiving.
  Waiter(asio::any_io_executor ex, bool w) : bell(std::move(ex), 1), writer(w) {}
  asio::experimental::concurrent_channel<void(boost::system::error_code)> bell;
  bool writer;
};

void FairRwLock::Guard::release() {
  if (!lock_) return;
  lock_->unlock(writer_);
  lock_ = nullptr;
}

asio::awaitable<FairRwLock::Guard> FairRwLock::read() { return acquire(false); }
asio::awaitable<FairRwLock::Guard> FairRwLock::write() { return acquire(true); }

asio::awaitable<FairRwLock::Guard> FairRwLock::acquire(bool writer) {
  auto executor = co_await asio::this_coro::executor;
  std::shared_ptr<Waiter> waiter;
  {
    std::lock_guard lock(mutex_);
    const bool free = writer ? (!writer_ && readers_ == 0) : !writer_;
    // Requiring an empty queue keeps newcomers from overtaking: a reader arriving while readers
    // hold and a writer waits queues behind that writer.
    if (free && waiters_.empty()) {
      if (writer) writer_ = true;
      else ++readers_;
      co_return Guard(this, writer);
    }
    waiter = std::make_shared<Waiter>(executor, writer);
    waiters_.push_back(waiter);
  }
  auto [ec] = co_await waiter->bell.async_receive(asio::as_tuple(asio::use_awaitable));
  if (ec) {
    // The wait was cancelled: leave the queue, or give back a grant that
    // came at the same time.
    std::deque<std::shared_ptr<Waiter>> woken;
    bool granted = true;
    {
      std::lock_guard lock(mutex_);
      // Still queued means no grant came; if it is gone, `grant_locked` already counted it, so the
      // grant must be handed back through `unlock`.
      for (auto it = waiters_.begin(); it != waiters_.end(); ++it) {
        if (*it == waiter) {
          waiters_.erase(it);
          granted = false;
          break;
        }
      }
      // Removing a waiter can free those behind it: a cancelled writer queued behind holding
      // readers had blocked later readers, which are admitted now.
      if (!granted) grant_locked(woken);
    }
    // Bells are rung after the mutex is released.
    for (auto& w : woken) w->bell.try_send(boost::system::error_code{});
    if (granted) unlock(writer);
    throw boost::system::system_error(ec);
  }
  co_return Guard(this, writer);
}

void FairRwLock::grant_locked(std::deque<std::shared_ptr<Waiter>>& woken) {
  while (!waiters_.empty()) {
    auto& head = waiters_.front();
    if (head->writer) {
      if (writer_ || readers_ > 0) return;
      writer_ = true;
      woken.push_back(std::move(head));
      waiters_.pop_front();
      return;
    }
    // Consecutive readers at the head are all admitted; the loop stops at a writer that cannot
    // hold yet.
    if (writer_) return;
    ++readers_;
    woken.push_back(std::move(head));
    waiters_.pop_front();
  }
}

void FairRwLock::unlock(bool writer) {
  std::deque<std::shared_ptr<Waiter>> woken;
  {
    std::lock_guard lock(mutex_);
    if (writer) writer_ = false;
    else --readers_;
    grant_locked(woken);
  }
  for (auto& w : woken) w->bell.try_send(boost::system::error_code{});
}

std::size_t FairRwLock::readers() const {
  std::lock_guard lock(mutex_);
  return readers_;
}
bool FairRwLock::writer_holds() const {
  std::lock_guard lock(mutex_);
  return writer_;
}
std::size_t FairRwLock::waiting() const {
  std::lock_guard lock(mutex_);
  return waiters_.size();
}

asio::awaitable<std::optional<ClientSlot::AsyncClient>> ClientSlot::get() const {
  auto guard = co_await lock_.read();
  co_return client_;
}

asio::awaitable<void> ClientSlot::put(AsyncClient client) {
  auto guard = co_await lock_.write();
  client_ = std::move(client);
}

asio::awaitable<std::optional<ClientSlot::AsyncClient>> ClientSlot::take() {
  auto guard = co_await lock_.write();
  auto out = std::move(client_);
  // A moved-from optional still holds a value, so `reset` is needed to leave the slot empty.
  client_.reset();
  co_return out;
}

}  // namespace qarno::mijia::client::mqtt::client_slot
