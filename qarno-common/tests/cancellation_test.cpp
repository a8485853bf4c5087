#include "qarno-common/src/cancellation.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include <chrono>

namespace qarno::common {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using namespace std::chrono_literals;

asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

TEST(CancellationToken, CancelWakesWaiterAndStopsRace) {
  asio::io_context io;
  CancellationToken token;
  bool loop_finished = false;
  bool done = false;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        auto r = co_await (sleep_for(10s) || token.cancelled());
        loop_finished = r.index() == 0;
        done = true;
      },
      asio::detached);
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        co_await sleep_for(5ms);
        token.cancel();
      },
      asio::detached);
  io.run_for(5s);
  EXPECT_TRUE(done);
  EXPECT_FALSE(loop_finished);
}

TEST(CancellationToken, ChildFollowsParentButNotTheOtherWay) {
  CancellationToken parent;
  auto child = parent.child();
  auto other = parent.child();
  other.cancel();
  EXPECT_FALSE(parent.is_cancelled());
  EXPECT_FALSE(child.is_cancelled());
  parent.cancel();
  EXPECT_TRUE(child.is_cancelled());
}

TEST(CancellationToken, AlreadyCancelledCompletesAtOnce) {
  asio::io_context io;
  CancellationToken token;
  token.cancel();
  bool done = false;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        co_await token.cancelled();
        done = true;
      },
      asio::detached);
  io.run_for(1s);
  EXPECT_TRUE(done);
}

TEST(CancellationToken, RemovedCallbackNeverRuns) {
  CancellationToken token;
  int calls = 0;
  auto id = token.on_cancel([&] { ++calls; });
  token.on_cancel([&] { calls += 10; });
  token.remove_callback(id);
  token.cancel();
  token.cancel();
  EXPECT_EQ(calls, 10);
}

}  // namespace
}  // namespace qarno::common
