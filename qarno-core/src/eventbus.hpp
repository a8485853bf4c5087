#pragma once
// The core event bus: one broadcast channel of CoreEvent that every
// subscriber reads in publishing order, plus command round trips whose
// answers go straight to the waiting requester, never over the broadcast.
//
// Everything here is safe to call from any thread of any io_context: publish,
// subscribe, request and complete_request may run at the same time.

#include "qarno-core/src/eventbus/broadcast.hpp"
#include "qarno-core/src/eventbus/event.hpp"

#include <boost/asio/awaitable.hpp>
#include <tl/expected.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

namespace qarno::core::eventbus {

// Events a subscriber may fall behind by before it loses the oldest.
inline constexpr std::size_t kChannelCapacity = 10240;

// Failure of a command round trip.
enum class RequestError { Timeout, ChannelClosed };
// "Timeout" or "ChannelClosed".
std::string_view debug_string(RequestError error);

// A receiver of the broadcast. It sees every event published after it was
// made, in publishing order. One receive may be in progress at a time, from
// any thread; the subscriber must outlive that receive.
class Subscriber {
 public:
  // Waits for the next event without blocking the thread. Supports
  // per-operation cancellation, answering Cancelled: e.g. a race with a
  // cancellation token through awaitable operators (on an io_context with
  // several threads such a race must run on a strand, as Asio's cancellation
  // signals are not thread-safe).
  boost::asio::awaitable<tl::expected<CoreEvent, RecvError>> recv();
  // The next event if one is ready, else Empty (or Lagged / Closed).
  tl::expected<CoreEvent, RecvError> try_recv();

 private:
  friend class Eventbus;
  explicit Subscriber(broadcast::ErasedReceiver rx);

  broadcast::ErasedReceiver rx_;
};

// Shared handle; copies refer to the same bus. The bus stays open while any
// handle exists; when the last one goes, subscribers read what is left and
// then get Closed.
class Eventbus {
 public:
  static Eventbus create();

  // 0, 1, 2, ... from one atomic counter; unique within the process.
  std::uint64_t next_cmd_id() const;

  // Never blocks and never fails: a subscriber that is more than
  // kChannelCapacity events behind loses the oldest.
  void publish(CoreEvent event) const;

  Subscriber subscribe() const;

  using CommandBuilder = std::function<CoreEvent(std::uint64_t cmd_id)>;

  // One round trip: takes a command id, registers its reply slot, publishes
  // the command that `build` makes from the id (the slot exists before the
  // command is visible, so an immediate answer is never lost), and waits for
  // the answer until `timeout` has passed. A timeout too large for the clock
  // means no deadline. On time-out or closure the slot is removed from the
  // pending map before this returns. The returned awaitable owns everything
  // it needs; this handle may go away before it is awaited.
  boost::asio::awaitable<tl::expected<CoreEvent, RequestError>> request(CommandBuilder build,
                                                                      std::chrono::nanoseconds timeout) const;

  // Hands `answer` to the requester waiting on `cmd_id`. An id that is not
  // pending (answered already, given up, never issued) drops the answer with
  // a warning. Never blocks.
  void complete_request(std::uint64_t cmd_id, CoreEvent answer) const;

  // Requests currently waiting for an answer.
  std::size_t pending_count() const;

  struct Inner;

 private:
  explicit Eventbus(std::shared_ptr<Inner> inner) : inner_(std::move(inner)) {}
  std::shared_ptr<Inner> inner_;
};

}  // namespace qarno::core::eventbus
