#include "qarno-common/src/cancellation.hpp"

#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <vector>

namespace qarno::common {

CancellationToken::CancellationToken() : state_(std::make_shared<State>()) {}

void CancellationToken::cancel() const {
  auto& st = *state_;
  std::unique_lock lock(st.mutex);
  if (st.cancelled) return;
  st.cancelled = true;
  st.canceller = std::this_thread::get_id();
  // One at a time, each out of the table while it runs and destroyed
  // before the next: whoever removes a callback waits only for the one
  // running, and once it ends nothing of the callback stays here (what it
  // holds may belong to an executor that goes right after).
  while (!st.callbacks.empty()) {
    std::function<void()> callback;
    {
      auto node = st.callbacks.extract(st.callbacks.begin());
      st.running = node.key();
      callback = std::move(node.mapped());
    }
    lock.unlock();
    // Ends the run, the callback thrown out of included.
    struct Ended {
      State& st;
      std::unique_lock<std::mutex>& lock;
      std::function<void()>& callback;
      ~Ended() {
        callback = nullptr;
        lock.lock();
        st.running = 0;
        st.callback_ended.notify_all();
      }
    } ended{st, lock, callback};
    callback();
  }
}

bool CancellationToken::is_cancelled() const {
  std::lock_guard lock(state_->mutex);
  return state_->cancelled;
}

std::uint64_t CancellationToken::on_cancel(std::function<void()> callback) const {
  {
    std::lock_guard lock(state_->mutex);
    if (!state_->cancelled) {
      auto id = state_->next_id++;
      state_->callbacks.emplace(id, std::move(callback));
      return id;
    }
  }
  callback();
  return 0;
}

void CancellationToken::remove_callback(std::uint64_t id) const {
  auto& st = *state_;
  std::unique_lock lock(st.mutex);
  if (st.callbacks.erase(id) > 0 || id == 0) return;
  if (st.canceller == std::this_thread::get_id()) return;
  st.callback_ended.wait(lock, [&] { return st.running != id; });
}

CancellationToken CancellationToken::child() const {
  CancellationToken child_token;
  // The parent keeps only a weak reference so that a dropped child does not
  // linger in a long-lived parent beyond its callback entry.
  std::weak_ptr<State> weak = child_token.state_;
  on_cancel([weak] {
    if (auto st = weak.lock()) {
      CancellationToken t;
      t.state_ = st;
      t.cancel();
    }
  });
  return child_token;
}

namespace {

// One wait of `cancelled()`. The token's callback runs on whichever thread
// cancels, and the waiting coroutine may run on any thread of a pool, so
// the timer is touched only on a strand of its own: there the cancel's
// expiry and the start of the wait are serialized, and a wait that starts
// after the expiry finds the timer already expired and completes at once.
struct Wakeup {
  explicit Wakeup(const boost::asio::any_io_executor& executor)
      : strand(boost::asio::make_strand(executor)), timer(strand, boost::asio::steady_timer::time_point::max()) {}

  // Ends the wait, whether it has started yet or not.
  static void ring(const std::shared_ptr<Wakeup>& self) {
    boost::asio::post(self->strand, [self] { self->timer.expires_at(boost::asio::steady_timer::time_point::min()); });
  }

  boost::asio::strand<boost::asio::any_io_executor> strand;
  boost::asio::steady_timer timer;
};

// Starts the wait on the wake-up's strand and completes on the waiter's own
// executor. The waiter's cancellation slot is served here, on the thread
// that starts the wait, as for any Asio operation; the timer's own wait is
// given no slot, since it would be installed on another thread than the one
// that emits the signal.
template <class CompletionToken>
auto wait_for(std::shared_ptr<Wakeup> wakeup, CompletionToken&& token) {
  return boost::asio::async_initiate<CompletionToken, void(boost::system::error_code)>(
      [](auto handler, std::shared_ptr<Wakeup> wakeup) {
        auto slot = boost::asio::get_associated_cancellation_slot(handler);
        if (slot.is_connected()) slot.assign([wakeup](boost::asio::cancellation_type) { Wakeup::ring(wakeup); });
        boost::asio::post(wakeup->strand, [wakeup, handler = boost::asio::bind_cancellation_slot(
                                                       boost::asio::cancellation_slot(), std::move(handler))]() mutable {
          wakeup->timer.async_wait(std::move(handler));
        });
      },
      token, std::move(wakeup));
}

}  // namespace

boost::asio::awaitable<void> CancellationToken::cancelled() const {
  if (is_cancelled()) co_return;
  auto executor = co_await boost::asio::this_coro::executor;
  // Held by this frame past the deregistration below: the strand and timer
  // belong to the waiter's executor, which may go as soon as the waiter has
  // ended, so the last reference must not be a canceller's on its thread.
  const auto wakeup = std::make_shared<Wakeup>(executor);
  auto id = on_cancel([wakeup] { Wakeup::ring(wakeup); });
  // Once this has run the token neither runs nor holds the callback.
  struct Deregister {
    const CancellationToken& token;
    std::uint64_t id;
    ~Deregister() {
      if (id) token.remove_callback(id);
    }
  } deregister{*this, id};
  boost::system::error_code ec;
  // See the g++ 12 rule in docs/architecture.md.
  auto wait = wait_for(wakeup, boost::asio::redirect_error(boost::asio::use_awaitable, ec));
  co_await std::move(wait);
}

}  // namespace qarno::common
