#pragma once
// An unbounded multi-producer, single-consumer queue for tasks: senders never
// wait, the receiver awaits the next item. A receive that is abandoned
// (cancelled) before it completes takes nothing from the queue.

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
  explicit State(const boost::asio::any_io_executor& executor) : wake(executor) {}
  std::mutex mutex;
  std::deque<T> items;         // guarded by mutex
  bool senders_gone = false;   // guarded by mutex
  bool receiver_gone = false;  // guarded by mutex
  WakeSignal wake;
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
class Sender {
 public:
  // False when the receiver is gone (the item is dropped).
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

 private:
  friend std::pair<Sender<T>, Receiver<T>> make_queue<T>(const boost::asio::any_io_executor&);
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
    std::lock_guard lock(state_->mutex);
    state_->receiver_gone = true;
    dropped.swap(state_->items);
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
    return item;
  }

 private:
  friend std::pair<Sender<T>, Receiver<T>> make_queue<T>(const boost::asio::any_io_executor&);
  explicit Receiver(std::shared_ptr<detail::State<T>> state) : state_(std::move(state)) {}
  std::shared_ptr<detail::State<T>> state_;
};

// A new queue whose receiver wakes on `executor`.
template <typename T>
std::pair<Sender<T>, Receiver<T>> make_queue(const boost::asio::any_io_executor& executor) {
  auto state = std::make_shared<detail::State<T>>(executor);
  auto life = std::make_shared<detail::SenderLife<T>>(state);
  return {Sender<T>(std::move(life)), Receiver<T>(std::move(state))};
}

}  // namespace wrenfold::queue
