#pragma once
// One request waiting for its reply (the local gateway's MQTT requests, the
// LAN transport's RPCs). The request and the receive path meet through a
// table of such slots: whoever takes the entry out of the table (under the
// table's lock) decides the outcome, the receive path by handing the reply
// over while it still holds that lock, the request by giving up.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

namespace qarno::mijia::utils::reply_slot {

using Clock = std::chrono::steady_clock;

template <class T>
class ReplySlot {
 public:
  // Room for the reply and one time-out mark of the waiter's timer, so that
  // neither ever pushes the other out.
  explicit ReplySlot(boost::asio::any_io_executor executor) : channel_(std::move(executor), 2) {}

  // Hands the reply to the waiter; false when it no longer waits.
  bool deliver(T value) { return channel_.try_send(boost::system::error_code{}, std::move(value)); }
  // Ends the wait without a reply (an entry replaced in its table).
  void close() { channel_.close(); }

  template <class U>
  friend boost::asio::awaitable<std::optional<U>> await_reply_until(std::shared_ptr<ReplySlot<U>> slot,
                                                                    std::function<Clock::time_point()> until,
                                                                    std::function<bool()> withdraw);

 private:
  // A reply, or the mark `timed_out` that the waiter's timer leaves.
  boost::asio::experimental::concurrent_channel<void(boost::system::error_code, T)> channel_;
};

// The reply, or none when the time that `until` names passed (or the slot
// was closed) first. `until` is asked again when that time comes, so a wait
// whose end was moved later meanwhile goes on. `withdraw` takes the
// request's entry out of its table and answers whether it was still there;
// when it was not, the receive path took it, and the reply it handed over
// meanwhile is picked up.
template <class T>
boost::asio::awaitable<std::optional<T>> await_reply_until(std::shared_ptr<ReplySlot<T>> slot,
                                                           std::function<Clock::time_point()> until,
                                                           std::function<bool()> withdraw) {
  namespace asio = boost::asio;
  auto executor = co_await asio::this_coro::executor;
  asio::steady_timer timer(executor);
  for (;;) {
    timer.expires_at(until());
    timer.async_wait([slot](boost::system::error_code ec) {
      if (!ec) slot->channel_.try_send(asio::error::timed_out, T{});
    });
    auto [ec, value] = co_await slot->channel_.async_receive(asio::as_tuple(asio::use_awaitable));
    if (!ec) {
      timer.cancel();
      co_return std::optional<T>(std::move(value));
    }
    // The mark: the time came, unless it was moved later meanwhile.
    if (ec == asio::error::timed_out && Clock::now() < until()) continue;
    timer.cancel();
    break;
  }
  if (!withdraw()) {
    std::optional<T> late;
    while (!late && slot->channel_.try_receive([&](boost::system::error_code e, T v) {
      if (!e) late = std::move(v);
    })) {
    }
    co_return late;
  }
  co_return std::nullopt;
}

// The same with a fixed time-out.
template <class T>
boost::asio::awaitable<std::optional<T>> await_reply(std::shared_ptr<ReplySlot<T>> slot,
                                                     std::chrono::milliseconds timeout,
                                                     std::function<bool()> withdraw) {
  const auto end = Clock::now() + timeout;
  return await_reply_until(std::move(slot), std::function<Clock::time_point()>([end] { return end; }),
                           std::move(withdraw));
}

}  // namespace qarno::mijia::utils::reply_slot
