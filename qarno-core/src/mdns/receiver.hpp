#pragma once
// A single-consumer event queue between the mDNS daemon's thread (the
// sender) and a caller's coroutine (the receiver). The sender never blocks:
// when the receiver has fallen `capacity` events behind, newer events are
// dropped and counted. Dropping the receiver tells the sender to stop (the
// daemon then ends the browse or query it fed).

#include <boost/asio/awaitable.hpp>
#include <tl/expected.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string_view>

namespace qarno::core::mdns {

enum class RecvError {
  Timeout,  // nothing arrived in time (for try_recv: nothing queued)
  Closed,   // the sender closed and every queued event has been taken
};
std::string_view to_string(RecvError error);

namespace detail {
struct Doorbell;
template <class T>
struct ChannelState {
  std::mutex mutex;
  std::deque<T> queue;            // guarded by mutex
  std::size_t capacity = 0;       // immutable
  std::uint64_t dropped = 0;      // guarded by mutex
  bool closed = false;            // guarded by mutex: the sender is done
  bool receiver_gone = false;     // guarded by mutex
  std::shared_ptr<Doorbell> bell;  // guarded by mutex; there while a receive waits, rung on every push and on close
};
}  // namespace detail

template <class T>
class EventSender {
 public:
  explicit EventSender(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}
  // Queues `event`; false when the receiver is gone, the channel is closed or
  // the queue is full (the event is then dropped).
  bool send(T event) const;
  // Ends the stream: the receiver takes what is queued, then sees Closed.
  void close() const;
  bool receiver_alive() const;

 private:
  std::shared_ptr<detail::ChannelState<T>> state_;
};

template <class T>
class EventReceiver {
 public:
  explicit EventReceiver(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}
  EventReceiver(EventReceiver&&) noexcept = default;
  EventReceiver& operator=(EventReceiver&& other) noexcept;
  EventReceiver(const EventReceiver&) = delete;
  EventReceiver& operator=(const EventReceiver&) = delete;
  ~EventReceiver();

  // The next event, waiting at most `timeout`. One receive at a time.
  boost::asio::awaitable<tl::expected<T, RecvError>> recv_for(std::chrono::steady_clock::duration timeout);
  // The next event, waiting until one arrives or the sender closes.
  boost::asio::awaitable<tl::expected<T, RecvError>> recv();
  // The next queued event without waiting.
  tl::expected<T, RecvError> try_recv();
  // Events dropped because the queue was full.
  std::uint64_t dropped() const;

 private:
  void release();
  std::shared_ptr<detail::ChannelState<T>> state_;
};

template <class T>
struct EventChannel {
  EventSender<T> sender;
  EventReceiver<T> receiver;
};

template <class T>
EventChannel<T> make_event_channel(std::size_t capacity);

}  // namespace qarno::core::mdns
