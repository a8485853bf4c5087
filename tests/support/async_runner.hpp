#pragma once
// Test support: runs coroutines of a test on an io_context served by several
// threads, with a generous overall limit so that a hang fails the test
// instead of the run.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <stdexcept>
#include <thread>
#include <vector>

namespace qarno::testing {

class AsyncRunner {
 public:
  explicit AsyncRunner(unsigned threads = 4) : guard_(ctx_.get_executor()) {
    for (unsigned i = 0; i < threads; ++i) threads_.emplace_back([this] { ctx_.run(); });
  }
  ~AsyncRunner() { stop(); }
  AsyncRunner(const AsyncRunner&) = delete;
  AsyncRunner& operator=(const AsyncRunner&) = delete;

  boost::asio::io_context& context() { return ctx_; }
  boost::asio::any_io_executor executor() { return ctx_.get_executor(); }

  // Runs `aw` to its end and answers its result; throws when it takes longer
  // than `limit`.
  template <class T>
  T run(boost::asio::awaitable<T> aw, std::chrono::seconds limit = std::chrono::seconds(30)) {
    auto fut = boost::asio::co_spawn(ctx_, std::move(aw), boost::asio::use_future);
    if (fut.wait_for(limit) != std::future_status::ready) throw std::runtime_error("coroutine did not finish in time");
    return fut.get();
  }

  void stop() {
    guard_.reset();
    ctx_.stop();
    for (auto& t : threads_)
      if (t.joinable()) t.join();
  }

  // Stops, then destroys every handler still queued (and the coroutines
  // they hold) while the context's services stay; the context runs nothing
  // more. Objects whose parts live on two runners are safe to drop only once
  // both have done this: a handler queued on one may hold the last reference
  // to something made on the other, which must not go after that other's
  // services.
  void shutdown() {
    stop();
    ctx_.shutdown();
  }

 private:
  // Lends out the context's first teardown step, which io_context keeps
  // protected.
  struct Context : boost::asio::io_context {
    using boost::asio::execution_context::shutdown;
  };
  Context ctx_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard_;
  std::vector<std::thread> threads_;
};

inline boost::asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration d) {
  boost::asio::steady_timer t(co_await boost::asio::this_coro::executor, d);
  co_await t.async_wait(boost::asio::use_awaitable);
}

}  // namespace qarno::testing
