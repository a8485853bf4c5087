#include "qarno-common/src/cancellation.hpp"
#include "tests/support/async_runner.hpp"
#include "tests/support/waiting.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/require.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <latch>
#include <memory>
#include <optional>
#include <thread>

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

// The token is never cancelled: the wait ends through the race's own
// cancellation of its losing side.
TEST(CancellationToken, AWaitThatLosesARaceEndsWithoutTheTokenBeingCancelled) {
  asio::io_context io;
  CancellationToken token;
  std::optional<std::size_t> winner;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        auto r = co_await (sleep_for(1ms) || token.cancelled());
        winner = r.index();
      },
      asio::detached);
  io.run_for(5s);
  EXPECT_EQ(winner, 0u);
  EXPECT_FALSE(token.is_cancelled());
}

// The wake-up of a waiter that has just begun on a pool without a strand,
// cancelled from another thread: it must not be lost in the moment between
// the waiter's check of the flag and the start of its wait. That moment is
// short, so many waiters are raced, a batch at a time, each cancelled as soon
// as it has begun.
TEST(CancellationToken, EveryWaiterOnAPoolEndsWhenCancelledFromAnotherThreadJustAsItBegins) {
  constexpr int kWaiters = 64 * 1600;
  constexpr int kBatch = 64;
  static_assert(kWaiters % kBatch == 0);
  struct Waiter {
    CancellationToken token;
    std::atomic<bool> begun{false};
  };
  // Declared before the pool: a waiter that never ends is destroyed with the
  // pool's context and must find these still there.
  auto waiters = std::make_unique<Waiter[]>(kWaiters);
  std::atomic<int> ended{0};
  qarno::testing::AsyncRunner pool(4);
  for (int first = 0; first < kWaiters; first += kBatch) {
    for (int i = first; i < first + kBatch; ++i) {
      asio::co_spawn(
          pool.executor(),
          [](Waiter& w, std::atomic<int>& ended) -> asio::awaitable<void> {
            w.begun.store(true);
            co_await w.token.cancelled();
            ended.fetch_add(1);
          }(waiters[i], ended),
          asio::detached);
    }
    for (int i = first; i < first + kBatch; ++i) {
      // Spun on rather than slept on: the cancel must follow the start closely.
      const auto deadline = std::chrono::steady_clock::now() + qarno::testing::kPatience;
      while (!waiters[i].begun.load()) ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "waiter " << i;
      waiters[i].token.cancel();
    }
  }
  EXPECT_TRUE(qarno::testing::eventually([&] { return ended.load() == kWaiters; }, 10s))
      << kWaiters - ended.load() << " waiters never woke";
}

// A canceller runs the callbacks one after another on its thread. A waiter
// it has woken may end, and its executor go, while the canceller is still
// busy with a later callback: by then the token must hold nothing made on
// that executor. Here the waiter's context counts every copy of its
// executor as work, so its `run` ends only once nothing holds one.
TEST(CancellationToken, AWaiterThatHasEndedLeavesTheCancellerNothingOfItsExecutor) {
  asio::io_context waiter_context;
  CancellationToken token;
  bool woke = false;
  asio::co_spawn(
      asio::any_io_executor(asio::require(waiter_context.get_executor(), asio::execution::outstanding_work.tracked)),
      [&]() -> asio::awaitable<void> {
        co_await token.cancelled();
        woke = true;
      },
      asio::detached);
  waiter_context.poll();  // the waiter waits now, its callback registered first

  std::latch later_runs{1};
  std::latch release{1};
  token.on_cancel([&] {
    later_runs.count_down();
    release.wait();
  });
  std::jthread canceller([&] { token.cancel(); });
  const qarno::testing::OnScopeExit let_go([&] { release.count_down(); });
  later_runs.wait();  // the waiter's callback has run

  waiter_context.restart();
  waiter_context.run_for(qarno::testing::kPatience);
  EXPECT_TRUE(woke);
  EXPECT_TRUE(waiter_context.stopped()) << "the canceller still holds something of the waiter's executor";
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
