#pragma once
// Test support: waiting for something another thread does, and back-off
// waits that are recorded instead of taken.

#include "qarno-common/src/time.hpp"
#include "tests/support/async_runner.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace qarno::testing {

// Polls `pred` until it holds or `timeout` has passed; its last answer.
template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return pred();
}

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
      co_await sleep_for(std::chrono::milliseconds(5));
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
