#pragma once
// A bounded broadcast channel: every receiver sees every event sent after it
// subscribed, in sending order; a receiver that falls more than `capacity`
// events behind loses the oldest and is told how many. Sending never blocks
// and never fails, whether or not anyone listens.
//
// The ring itself is type-erased (events are shared, immutable objects) and
// lives in broadcast.cpp; `Sender<T>` and `Receiver<T>` are thin typed
// handles over it. The core event bus and each HomeKit bridge's event bus
// are such channels.
//
// Everything here is safe to call from any thread of any io_context.

#include <boost/asio/awaitable.hpp>
#include <tl/expected.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>

namespace qarno::core::eventbus {

// Failure of a receive.
struct RecvError {
  enum class Kind {
    Lagged,     // `lost` events were dropped; the next receive gives the oldest retained one
    Closed,     // the channel is gone and every event has been read
    Empty,      // try_recv only: nothing to read now
    Cancelled,  // the wait was cancelled (e.g. lost a race with a cancellation token)
  };
  Kind kind;
  std::uint64_t lost = 0;

  friend bool operator==(const RecvError&, const RecvError&) = default;
};

namespace broadcast {

struct Channel;
struct Waiter;

// A receiver of the type-erased ring. One receive may be in progress at a
// time, from any thread; the receiver must outlive that receive.
class ErasedReceiver {
 public:
  ErasedReceiver(ErasedReceiver&&) noexcept;
  ErasedReceiver& operator=(ErasedReceiver&&) noexcept;
  ~ErasedReceiver();

  // Waits for the next event without blocking the thread. Supports
  // per-operation cancellation, answering Cancelled: e.g. a race with a
  // cancellation token through awaitable operators (on an io_context with
  // several threads such a race must run on a strand, as Asio's cancellation
  // signals are not thread-safe).
  boost::asio::awaitable<tl::expected<std::shared_ptr<const void>, RecvError>> recv();
  // The next event if one is ready, else Empty (or Lagged / Closed).
  tl::expected<std::shared_ptr<const void>, RecvError> try_recv();

 private:
  friend class ErasedChannel;
  ErasedReceiver(std::shared_ptr<Channel> channel, std::uint64_t next);
  // Takes the doorbell off the channel's list of parked receivers.
  void unlist() noexcept;

  std::shared_ptr<Channel> channel_;
  std::uint64_t next_;              // sequence number of the next event to read
  std::shared_ptr<Waiter> waiter_;  // its entry among the parked receivers while a receive waits
};

// The sending side of the ring. Destroying it closes the ring: receivers
// read what is left and then get Closed.
class ErasedChannel {
 public:
  explicit ErasedChannel(std::size_t capacity);
  ~ErasedChannel();
  ErasedChannel(const ErasedChannel&) = delete;
  ErasedChannel& operator=(const ErasedChannel&) = delete;

  void send(std::shared_ptr<const void> event) const;
  ErasedReceiver subscribe() const;

 private:
  std::shared_ptr<Channel> channel_;
};

template <class T>
class Receiver {
 public:
  explicit Receiver(ErasedReceiver rx) : rx_(std::move(rx)) {}

  // Each receiver gets its own copy of the event.
  boost::asio::awaitable<tl::expected<T, RecvError>> recv() {
    auto event = co_await rx_.recv();
    if (!event) co_return tl::unexpected(event.error());
    co_return *static_cast<const T*>(event->get());
  }
  tl::expected<T, RecvError> try_recv() {
    auto event = rx_.try_recv();
    if (!event) return tl::unexpected(event.error());
    return *static_cast<const T*>(event->get());
  }

 private:
  ErasedReceiver rx_;
};

// Shared handle; copies send on the same channel, which closes when the last
// copy goes.
template <class T>
class Sender {
 public:
  explicit Sender(std::size_t capacity) : channel_(std::make_shared<const ErasedChannel>(capacity)) {}

  void send(T event) const { channel_->send(std::make_shared<const T>(std::move(event))); }
  Receiver<T> subscribe() const { return Receiver<T>(channel_->subscribe()); }

 private:
  std::shared_ptr<const ErasedChannel> channel_;
};

}  // namespace broadcast
}  // namespace qarno::core::eventbus
