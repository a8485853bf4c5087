#include "package/wrenkit/wrenfold/src/queue.hpp"

#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace wrenfold::queue {

// A channel of capacity one carrying no data: a try_send either wakes the
// waiter or leaves one pending wake-up.
//
// notify() does not touch the channel itself but posts the try_send to the
// executor: a sender may be dropped while its io_context is being torn down
// (coroutine frames are destroyed then), and Asio's channel must not be used
// once its service has shut down; a posted handler simply never runs then.
struct WakeSignal::Impl {
  explicit Impl(const boost::asio::any_io_executor& ex) : executor(ex), channel(ex, 1) {}
  boost::asio::any_io_executor executor;
  boost::asio::experimental::concurrent_channel<void(boost::system::error_code)> channel;
};

WakeSignal::WakeSignal(const boost::asio::any_io_executor& executor)
    : impl_(std::make_shared<Impl>(executor)) {}

WakeSignal::~WakeSignal() = default;

void WakeSignal::notify() {
  boost::asio::post(impl_->executor, [weak = std::weak_ptr<Impl>(impl_)] {
    if (auto impl = weak.lock()) impl->channel.try_send(boost::system::error_code{});
  });
}

boost::asio::awaitable<void> WakeSignal::wait() {
  auto impl = impl_;  // kept alive while suspended
  co_await impl->channel.async_receive(boost::asio::use_awaitable);
}

}  // namespace wrenfold::queue
