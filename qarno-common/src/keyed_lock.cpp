#include "qarno-common/src/keyed_lock.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

namespace qarno::common::keyed_lock_detail {

namespace asio = boost::asio;

// Room for one message: holding the place is having a message in it, so a
// second sender waits until the holder takes its message out again. Waiting
// senders are served in the order they came.
struct Slot::Channel {
  explicit Channel(const asio::any_io_executor& executor) : place(executor, 1) {}
  asio::experimental::concurrent_channel<void(boost::system::error_code)> place;
};

Slot::Slot(const asio::any_io_executor& executor) : channel_(std::make_unique<Channel>(executor)) {}

Slot::~Slot() = default;

asio::awaitable<boost::system::error_code> Slot::acquire() {
  // A cancelled send put no message in: the caller has no place and must not
  // give one up.
  auto [ec] = co_await channel_->place.async_send(boost::system::error_code{}, asio::as_tuple(asio::use_awaitable));
  co_return ec;
}

void Slot::throw_cancelled() { throw boost::system::system_error(asio::error::operation_aborted); }

void Slot::release() {
  // Lets the next waiter's message in, which completes its wait.
  channel_->place.try_receive([](boost::system::error_code) {});
}

}  // namespace qarno::common::keyed_lock_detail
