#pragma once
// A multi-producer, single-consumer queue for tasks: the receiver awaits the
// next item. Unbounded (make_queue): senders never wait. Bounded
// (make_bounded_queue): a sender first awaits room (wait_for_space), then
// sends. A receive or a wait for room that is abandoned (cancelled) before it
// completes takes nothing from the queue and puts nothing into it.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace wrenfold::queue {

// Wakes one waiting task from any thread. A notify with nobody waiting is
// kept (at most one) for the next wait, so a wake-up is never lost; waits
// may therefore return spuriously and callers re-check their condition. The
// wake-up runs on the executor given at construction, which must outlive
// the signal (like any Asio I/O object's context).
class WakeSignal {
 public:
  explicit WakeSignal(const boost::asio::any_io_executor& executor);
  ~WakeSignal();
  WakeSignal(const WakeSignal&) = delete;
  WakeSignal& operator=(const WakeSignal&) = delete;

  void notify();
  // One waiter at a time. Cancellable.
  boost::asio::awaitable<void> wait();

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

namespace detail {

template <typename T>
struct State {
  State(const boost::asio::any_io_executor& executor, std::size_t cap)
      : wake(executor), space(executor), capacity(cap) {}
  std::mutex mutex;
  std::deque<T> items;         // guarded by mutex
  bool senders_gone = false;   // guarded by mutex
  bool receiver_gone = false;  // guarded by mutex
  WakeSignal wake;             // the receiver waits here for items
  WakeSignal space;            // a sender waits here for room (bounded queues)
  const std::size_t capacity;  // 0: unbounded
};

// Shared by every copy of a Sender; its end closes the queue.
template <typename T>
struct SenderLife {
  explicit SenderLife(std::shared_ptr<State<T>> s) : state(std::move(s)) {}
  ~SenderLife() {
    {
      std::lock_guard lock(state->mutex);
      state->senders_gone = true;
    }
    state->wake.notify();
  }
  SenderLife(const SenderLife&) = delete;
  SenderLife& operator=(const SenderLife&) = delete;
  std::shared_ptr<State<T>> state;
};

}  // namespace detail

template <typename T>
class Sender;
template <typename T>
class Receiver;
template <typename T>
std::pair<Sender<T>, Receiver<T>> make_queue(const boost::asio::any_io_executor& executor);
template <typename T>
std::pair<Sender<T>, Receiver<T>> make_bounded_queue(const boost::asio::any_io_executor& executor,
                                                     std::size_t capacity);

template <typename T>
class Sender {
 public:
  // False when the receiver is gone (the item is dropped). Never waits; on
  // a bounded queue await wait_for_space first, or the bound is exceeded.
  bool send(T item) const {
    auto& s = *life_->state;
    {
      std::lock_guard lock(s.mutex);
      if (s.receiver_gone) return false;
      s.items.push_back(std::move(item));
    }
    s.wake.notify();
    return true;
  }

  // Returns once the queue holds fewer items than its capacity, or the
  // receiver is gone. One waiting sender at a time per queue. Cancellable.
  boost::asio::awaitable<void> wait_for_space() const {
    auto life = life_;  // keeps the state alive while suspended
    auto& s = *life->state;
    for (;;) {
      {
        std::lock_guard lock(s.mutex);
        if (s.receiver_gone || s.capacity == 0 || s.items.size() < s.capacity) co_return;
      }
      co_await s.space.wait();
    }
  }

  bool receiver_gone() const {
    auto& s = *life_->state;
    std::lock_guard lock(s.mutex);
    return s.receiver_gone;
  }

 private:
  friend std::pair<Sender<T>, Receiver<T>> make_queue<T>(const boost::asio::any_io_executor&);
  friend std::pair<Sender<T>, Receiver<T>> make_bounded_queue<T>(const boost::asio::any_io_executor&,
                                                                 std::size_t);
  explicit Sender(std::shared_ptr<detail::SenderLife<T>> life) : life_(std::move(life)) {}
  std::shared_ptr<detail::SenderLife<T>> life_;
};

template <typename T>
class Receiver {
 public:
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&&) noexcept = default;
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  ~Receiver() {
    if (!state_) return;
    std::deque<T> dropped;
    {
      std::lock_guard lock(state_->mutex);
      state_->receiver_gone = true;
      dropped.swap(state_->items);
    }
    state_->space.notify();
  }

  // The next item, or nothing once every sender is gone and the queue is
  // empty. One receive at a time.
  boost::asio::awaitable<std::optional<T>> receive() {
    auto state = state_;  // keeps the state alive while suspended
    for (;;) {
      {
        std::lock_guard lock(state->mutex);
        if (!state->items.empty()) {
          std::optional<T> item(std::move(state->items.front()));
          state->items.pop_front();
          if (state->capacity != 0) state->space.notify();
          co_return item;
        }
        if (state->senders_gone) co_return std::nullopt;
      }
      co_await state->wake.wait();
    }
  }

  // The next item if one is queued now.
  std::optional<T> try_receive() {
    std::lock_guard lock(state_->mutex);
    if (state_->items.empty()) return std::nullopt;
    std::optional<T> item(std::move(state_->items.front()));
    state_->items.pop_front();
    if (state_->capacity != 0) state_->space.notify();
    return item;
  }

 private:
  friend std::pair<Sender<T>, Receiver<T>> make_queue<T>(const boost::asio::any_io_executor&);
  friend std::pair<Sender<T>, Receiver<T>> make_bounded_queue<T>(const boost::asio::any_io_executor&,
                                                                 std::size_t);
  explicit Receiver(std::shared_ptr<detail::State<T>> state) : state_(std::move(state)) {}
  std::shared_ptr<detail::State<T>> state_;
};

// A new unbounded queue whose waiters wake on `executor`.
template <typename T>
std::pair<Sender<T>, Receiver<T>> make_queue(const boost::asio::any_io_executor& executor) {
  auto state = std::make_shared<detail::State<T>>(executor, 0);
  auto life = std::make_shared<detail::SenderLife<T>>(state);
  return {Sender<T>(std::move(life)), Receiver<T>(std::move(state))};
}

// A new queue of at most `capacity` (> 0) items whose waiters wake on
// `executor`.
template <typename T>
std::pair<Sender<T>, Receiver<T>> make_bounded_queue(const boost::asio::any_io_executor& executor,
                                                     std::size_t capacity) {
  auto state = std::make_shared<detail::State<T>>(executor, capacity);
  auto life = std::make_shared<detail::SenderLife<T>>(state);
  return {Sender<T>(std::move(life)), Receiver<T>(std::move(state))};
}

}  // namespace wrenfold::queue
