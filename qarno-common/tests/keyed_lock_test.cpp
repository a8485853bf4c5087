#include "qarno-common/src/keyed_lock.hpp"

#include "tests/support/async_runner.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace qarno::common {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using namespace std::chrono_literals;

using qarno::testing::sleep_for;

// A wait for a held key that a timer wins must come away with nothing: no
// lock for the impatient caller, its place in line given up, and the
// holder's place left alone, so a third caller still waits for the holder.
TEST(KeyedLocks, AWaitThatLosesARaceToATimerTakesNoLockAndLeavesTheHoldersPlace) {
  asio::io_context io;
  auto locks = std::make_shared<KeyedLocks<std::string>>(io.get_executor());
  std::vector<std::string> steps;
  asio::steady_timer release_holder(io, asio::steady_timer::time_point::max());
  int holders = 0;
  int most_holders = 0;
  auto hold = [&](std::string name) -> asio::awaitable<void> {
    auto lock = co_await locks->lock("gw");
    most_holders = std::max(most_holders, ++holders);
    steps.push_back(name + " holds");
    boost::system::error_code ec;
    co_await release_holder.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    --holders;
    steps.push_back(name + " releases");
  };

  asio::co_spawn(io, hold("first"), asio::detached);
  io.poll();
  ASSERT_EQ(steps, (std::vector<std::string>{"first holds"}));

  bool race_ended = false;
  std::size_t winner = 99;
  bool impatient_threw = false;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        auto won = co_await (locks->lock("gw") || sleep_for(20ms));
        winner = won.index();
        race_ended = true;
      },
      [&](std::exception_ptr e) { impatient_threw = e != nullptr; });
  io.run_for(100ms);
  ASSERT_TRUE(race_ended);
  EXPECT_FALSE(impatient_threw);
  EXPECT_EQ(winner, 1u);
  // Only the holder is left on the key.
  EXPECT_EQ(locks->users("gw"), 1u);

  asio::co_spawn(io, hold("third"), asio::detached);
  io.run_for(50ms);
  EXPECT_EQ(steps, (std::vector<std::string>{"first holds"})) << "the third got in beside the holder";

  release_holder.cancel();
  io.run_for(100ms);
  release_holder.cancel();
  io.run_for(100ms);
  EXPECT_EQ(steps, (std::vector<std::string>{"first holds", "first releases", "third holds", "third releases"}));
  EXPECT_EQ(most_holders, 1);
  EXPECT_EQ(locks->active_keys(), 0u);
}

// A wait cancelled on its own (not raced) ends with the cancellation, as
// any Asio wait does, and a later caller gets the key once the holder goes.
TEST(KeyedLocks, ACancelledWaitEndsWithOperationAborted) {
  asio::io_context io;
  auto work = asio::make_work_guard(io);
  auto locks = std::make_shared<KeyedLocks<int>>(io.get_executor());
  std::optional<KeyedLock<int>> held;
  asio::co_spawn(
      io, [&]() -> asio::awaitable<void> { held.emplace(co_await locks->lock(7)); }, asio::detached);
  io.poll();
  ASSERT_TRUE(held);

  asio::cancellation_signal cancel;
  std::exception_ptr ended;
  bool got_lock = false;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        auto lock = co_await locks->lock(7);
        got_lock = true;
      },
      asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr e) { ended = e; }));
  io.poll();
  EXPECT_EQ(locks->users(7), 2u);
  cancel.emit(asio::cancellation_type::terminal);
  io.poll();
  ASSERT_TRUE(ended);
  EXPECT_FALSE(got_lock);
  try {
    std::rethrow_exception(ended);
  } catch (const boost::system::system_error& e) {
    EXPECT_EQ(e.code(), asio::error::operation_aborted);
  }
  EXPECT_EQ(locks->users(7), 1u);

  bool next = false;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        auto lock = co_await locks->lock(7);
        next = true;
      },
      asio::detached);
  io.poll();
  EXPECT_FALSE(next);
  held.reset();
  io.poll();
  EXPECT_TRUE(next);
  EXPECT_EQ(locks->active_keys(), 0u);
}

}  // namespace
}  // namespace qarno::common
