#include "qarno-core/src/mdns/receiver.hpp"

#include "qarno-core/src/mdns/events.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace qarno::core::mdns {

namespace asio = boost::asio;

std::string_view to_string(RecvError error) {
  switch (error) {
    case RecvError::Timeout: return "timed out waiting on channel";
    case RecvError::Closed: return "receiving on a closed channel";
  }
  return "receive error";
}

namespace detail {
// A one-slot wake-up signal built on the consumer's executor for one
// `recv_for` call. Its concurrent_channel is the only part the sender's
// thread touches, always under the state's mutex. The call takes it out of
// the state when it ends, however it ends (its frame destroyed with the
// context included), so a receiver kept past its context holds no channel of
// that context.
struct Doorbell {
  explicit Doorbell(const asio::any_io_executor& ex) : channel(ex, 1) {}
  asio::experimental::concurrent_channel<void(boost::system::error_code)> channel;
  void ring() { (void)channel.try_send(boost::system::error_code{}); }
};
}  // namespace detail

template <class T>
bool EventSender<T>::send(T event) const {
  std::lock_guard lock(state_->mutex);
  if (state_->receiver_gone || state_->closed) return false;
  if (state_->queue.size() >= state_->capacity) {
    ++state_->dropped;
    return false;
  }
  state_->queue.push_back(std::move(event));
  if (state_->bell) state_->bell->ring();
  return true;
}

template <class T>
void EventSender<T>::close() const {
  std::lock_guard lock(state_->mutex);
  state_->closed = true;
  if (state_->bell) state_->bell->ring();
}

template <class T>
bool EventSender<T>::receiver_alive() const {
  std::lock_guard lock(state_->mutex);
  return !state_->receiver_gone;
}

template <class T>
EventReceiver<T>& EventReceiver<T>::operator=(EventReceiver&& other) noexcept {
  if (this != &other) {
    release();
    state_ = std::move(other.state_);
  }
  return *this;
}

template <class T>
EventReceiver<T>::~EventReceiver() {
  release();
}

template <class T>
void EventReceiver<T>::release() {
  if (!state_) return;
  std::lock_guard lock(state_->mutex);
  state_->receiver_gone = true;
  state_->queue.clear();
  state_->bell.reset();
}

template <class T>
tl::expected<T, RecvError> EventReceiver<T>::try_recv() {
  std::lock_guard lock(state_->mutex);
  if (!state_->queue.empty()) {
    T event = std::move(state_->queue.front());
    state_->queue.pop_front();
    return event;
  }
  if (state_->closed) return tl::unexpected(RecvError::Closed);
  return tl::unexpected(RecvError::Timeout);
}

template <class T>
std::uint64_t EventReceiver<T>::dropped() const {
  std::lock_guard lock(state_->mutex);
  return state_->dropped;
}

template <class T>
asio::awaitable<tl::expected<T, RecvError>> EventReceiver<T>::recv_for(std::chrono::steady_clock::duration timeout) {
  using namespace asio::experimental::awaitable_operators;
  auto ex = co_await asio::this_coro::executor;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  struct BellOff {
    std::shared_ptr<detail::ChannelState<T>> state;
    ~BellOff() {
      std::shared_ptr<detail::Doorbell> bell;  // destroyed after the lock is released
      std::lock_guard lock(state->mutex);
      bell = std::move(state->bell);
    }
  } bell_off{state_};
  for (;;) {
    std::shared_ptr<detail::Doorbell> bell;
    {
      std::lock_guard lock(state_->mutex);
      if (!state_->queue.empty()) {
        T event = std::move(state_->queue.front());
        state_->queue.pop_front();
        co_return event;
      }
      if (state_->closed) co_return tl::unexpected(RecvError::Closed);
      if (!state_->bell) state_->bell = std::make_shared<detail::Doorbell>(ex);
      bell = state_->bell;
    }
    if (std::chrono::steady_clock::now() >= deadline) co_return tl::unexpected(RecvError::Timeout);
    asio::steady_timer timer(ex, deadline);
    // Either side finishing cancels the other; a stale ring only costs one
    // more pass of the loop.
    co_await (bell->channel.async_receive(asio::as_tuple(asio::use_awaitable)) ||
              timer.async_wait(asio::as_tuple(asio::use_awaitable)));
  }
}

template <class T>
asio::awaitable<tl::expected<T, RecvError>> EventReceiver<T>::recv() {
  // A century: no deadline in practice, far from overflowing time_point.
  return recv_for(std::chrono::hours(24 * 365 * 100));
}

template <class T>
EventChannel<T> make_event_channel(std::size_t capacity) {
  auto state = std::make_shared<detail::ChannelState<T>>();
  state->capacity = capacity;
  return EventChannel<T>{EventSender<T>(state), EventReceiver<T>(state)};
}

template class EventSender<ServiceEvent>;
template class EventReceiver<ServiceEvent>;
template EventChannel<ServiceEvent> make_event_channel<ServiceEvent>(std::size_t);
template class EventSender<HostnameResolutionEvent>;
template class EventReceiver<HostnameResolutionEvent>;
template EventChannel<HostnameResolutionEvent> make_event_channel<HostnameResolutionEvent>(std::size_t);

}  // namespace qarno::core::mdns
