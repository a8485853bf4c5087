#include "qarno-core/src/scheduler.hpp"

#include "qarno-core/tests/support/async.hpp"
#include "tests/support/waiting.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

namespace qarno::core::scheduler {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using qarno::testing::eventually;
using testing::AsyncRunner;

struct Runs {
  std::mutex mutex;
  std::vector<Clock::time_point> at;
  std::size_t count() {
    std::lock_guard l(mutex);
    return at.size();
  }
};

SchedulerScope::Job recorder(std::shared_ptr<Runs> runs, Clock::duration busy = {}) {
  return [runs, busy]() -> asio::awaitable<void> {
    {
      std::lock_guard l(runs->mutex);
      runs->at.push_back(Clock::now());
    }
    // Time is the point: a job that takes `busy`.
    if (busy > Clock::duration::zero()) co_await testing::sleep_for(busy);
  };
}

TEST(SchedulerScope, DroppedDuringInitialDelayEndsWithoutARun) {
  AsyncRunner rt(2);
  auto runs = std::make_shared<Runs>();
  std::optional<SchedulerScope> scope = Scheduler{}.scope();
  auto loop = asio::co_spawn(rt.context(), scope->track_interval(24h, 24h, recorder(runs)), asio::use_future);
  // Pacing only: the loop should be in its delay by then; dropped before it
  // starts, it ends without a run all the same.
  std::this_thread::sleep_for(20ms);
  scope.reset();
  ASSERT_EQ(loop.wait_for(10s), std::future_status::ready);
  loop.get();
  EXPECT_EQ(runs->count(), 0u);
}

TEST(SchedulerScope, FirstRunFollowsTheInitialDelayThenOnePeriodApart) {
  AsyncRunner rt(2);
  auto runs = std::make_shared<Runs>();
  auto scope = Scheduler{}.scope();
  const auto start = Clock::now();
  // A period of a day after a short delay: exactly one run, right after the delay.
  auto daily = asio::co_spawn(rt.context(), scope.track_interval(30ms, 24h, recorder(runs)), asio::use_future);
  ASSERT_TRUE(eventually([&] { return runs->count() == 1; }));
  {
    std::lock_guard l(runs->mutex);
    EXPECT_GE(runs->at[0] - start, 30ms);
  }
  // Time is the point: no second run within a span well past the delay.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(runs->count(), 1u);

  // Without an initial delay the first run waits one period.
  auto runs2 = std::make_shared<Runs>();
  const auto start2 = Clock::now();
  auto periodic = asio::co_spawn(rt.context(), scope.track_interval(std::nullopt, 40ms, recorder(runs2)), asio::use_future);
  ASSERT_TRUE(eventually([&] { return runs2->count() >= 3; }));
  std::lock_guard l(runs2->mutex);
  EXPECT_GE(runs2->at[0] - start2, 40ms);
  EXPECT_GE(runs2->at[1] - runs2->at[0], 35ms);  // never bunched up
}

TEST(SchedulerScope, OverrunningJobDoesNotPileUpTicks) {
  AsyncRunner rt(2);
  auto runs = std::make_shared<Runs>();
  auto scope = Scheduler{}.scope();
  // Each run takes 60 ms against a 20 ms period: the next run starts as soon
  // as the previous ends, never two at once and never a burst of catch-up
  // runs.
  auto loop = asio::co_spawn(rt.context(), scope.track_interval(0ms, 20ms, recorder(runs, 60ms)), asio::use_future);
  ASSERT_TRUE(eventually([&] { return runs->count() >= 4; }));
  std::lock_guard l(runs->mutex);
  for (std::size_t i = 1; i < runs->at.size(); ++i) EXPECT_GE(runs->at[i] - runs->at[i - 1], 55ms) << i;
}

TEST(SchedulerScope, CancellationIsNoticedBetweenRunsAndStopsEveryJobOfTheScope) {
  AsyncRunner rt(4);
  auto a = std::make_shared<Runs>();
  auto b = std::make_shared<Runs>();
  std::optional<SchedulerScope> scope = Scheduler{}.scope();
  auto other = Scheduler{}.scope();
  auto c = std::make_shared<Runs>();
  auto la = asio::co_spawn(rt.context(), scope->track_interval(0ms, 5ms, recorder(a)), asio::use_future);
  auto lb = asio::co_spawn(rt.context(), scope->track_interval(0ms, 5ms, recorder(b, 50ms)), asio::use_future);
  auto lc = asio::co_spawn(rt.context(), other.track_interval(0ms, 5ms, recorder(c)), asio::use_future);
  ASSERT_TRUE(eventually([&] { return a->count() >= 2 && b->count() >= 1; }));

  // A copy of the scope keeps it alive; dropping the last one stops its jobs.
  auto copy = *scope;
  scope.reset();
  // Time is the point: the job goes on for a while (some 4 periods).
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(la.wait_for(0s), std::future_status::timeout);
  { auto drop = std::move(copy); }
  ASSERT_EQ(la.wait_for(10s), std::future_status::ready);
  ASSERT_EQ(lb.wait_for(10s), std::future_status::ready);  // after its current run
  const auto after = a->count();
  // Time is the point: no run within a span of several periods.
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(a->count(), after);
  // Another scope is unaffected.
  EXPECT_EQ(lc.wait_for(0s), std::future_status::timeout);
  const auto cc = c->count();
  ASSERT_TRUE(eventually([&] { return c->count() > cc; }));
}

TEST(SchedulerScope, ChildTokenOfAScopeIsCancelledWithIt) {
  std::optional<SchedulerScope> scope = Scheduler{}.scope();
  auto child = scope->token().child();
  EXPECT_FALSE(child.is_cancelled());
  scope.reset();
  EXPECT_TRUE(child.is_cancelled());
}

}  // namespace
}  // namespace qarno::core::scheduler
