#pragma once
// Test support: waiting for something another thread does, and back-off
// waits that are recorded instead of taken.
//
// A test waits for the condition it needs, never for a span of time that
// usually suffices. The bounds below only end hangs: a busy two-core machine
// may run a test ten times slower than an idle one, and a wait that holds
// returns as soon as it does, so the bound costs nothing on success.

#include "qarno-common/src/time.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace qarno::testing {

// The default bound of a wait for a condition.
inline constexpr std::chrono::milliseconds kPatience = std::chrono::seconds(30);

// Polls `pred` until it holds or `timeout` has passed; its last answer.
template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds timeout = kPatience) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return pred();
}

// The same for a coroutine: polls on a timer of its executor, so that the
// thread it runs on stays free for the work it waits for.
template <class Pred>
boost::asio::awaitable<bool> co_eventually(Pred pred, std::chrono::milliseconds timeout = kPatience) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  while (std::chrono::steady_clock::now() < deadline) {
    if (pred()) co_return true;
    timer.expires_after(std::chrono::milliseconds(5));
    co_await timer.async_wait(boost::asio::use_awaitable);
  }
  co_return pred();
}

// Runs a function when it goes out of scope, whichever way: declared after a
// thread, it tells the thread to finish before the thread is joined.
template <class F>
class OnScopeExit {
 public:
  explicit OnScopeExit(F f) : f_(std::move(f)) {}
  ~OnScopeExit() { f_(); }
  OnScopeExit(const OnScopeExit&) = delete;
  OnScopeExit& operator=(const OnScopeExit&) = delete;

 private:
  F f_;
};

// Stands in for a sleep function: notes each span asked for (in the debug
// form log lines use, "1s") and waits only a moment. Must outlive the
// sleepers it hands out.
class RecordedSleeps {
 public:
  std::function<boost::asio::awaitable<void>(std::chrono::nanoseconds)> sleeper() {
    return [this](std::chrono::nanoseconds span) -> boost::asio::awaitable<void> {
      {
        std::lock_guard lock(mutex_);
        spans_.push_back(qarno::common::time::debug_duration(span));
      }
      // A moment rather than the span: the code under test gets on with its
      // retries at once, but still yields between them.
      boost::asio::steady_timer moment(co_await boost::asio::this_coro::executor, std::chrono::milliseconds(5));
      co_await moment.async_wait(boost::asio::use_awaitable);
    };
  }

  std::vector<std::string> taken() {
    std::lock_guard lock(mutex_);
    return spans_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> spans_;  // guarded by mutex_
};

}  // namespace qarno::testing
