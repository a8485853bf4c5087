#include "package/wrenkit/wrenfold/src/queue.hpp"

#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace wrenfold::queue {

// A channel of capacity one carrying no data: try_send from any thread
// either wakes the waiter or leaves one pending wake-up.
struct WakeSignal::Impl {
  explicit Impl(const boost::asio::any_io_executor& executor) : channel(executor, 1) {}
  boost::asio::experimental::concurrent_channel<void(boost::system::error_code)> channel;
};

WakeSignal::WakeSignal(const boost::asio::any_io_executor& executor) : impl_(std::make_unique<Impl>(executor)) {}

WakeSignal::~WakeSignal() = default;

void WakeSignal::notify() { impl_->channel.try_send(boost::system::error_code{}); }

boost::asio::awaitable<void> WakeSignal::wait() { co_await impl_->channel.async_receive(boost::asio::use_awaitable); }

}  // namespace wrenfold::queue
