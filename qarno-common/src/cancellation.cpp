#include "qarno-common/src/cancellation.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <vector>

namespace qarno::common {

CancellationToken::CancellationToken() : state_(std::make_shared<State>()) {}

void CancellationToken::cancel() const {
  std::map<std::uint64_t, std::function<void()>> callbacks;
  {
    std::lock_guard lock(state_->mutex);
    if (state_->cancelled) return;
    state_->cancelled = true;
    callbacks.swap(state_->callbacks);
  }
  for (auto& [_, cb] : callbacks) cb();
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
  std::lock_guard lock(state_->mutex);
  state_->callbacks.erase(id);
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

boost::asio::awaitable<void> CancellationToken::cancelled() const {
  auto executor = co_await boost::asio::this_coro::executor;
  auto timer = std::make_shared<boost::asio::steady_timer>(executor,
                                                           boost::asio::steady_timer::time_point::max());
  auto id = on_cancel([timer] {
    boost::asio::post(timer->get_executor(), [timer] { timer->cancel(); });
  });
  struct Deregister {
    const CancellationToken& token;
    std::uint64_t id;
    ~Deregister() {
      if (id) token.remove_callback(id);
    }
  } deregister{*this, id};
  if (is_cancelled()) co_return;
  boost::system::error_code ec;
  co_await timer->async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
}

}  // namespace qarno::common
