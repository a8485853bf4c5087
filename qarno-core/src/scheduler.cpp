#include "qarno-core/src/scheduler.hpp"

#include "qarno-common/src/log.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <exception>

namespace qarno::core::scheduler {
namespace {

constexpr std::string_view kLogTarget = "qarno_core::scheduler";

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;
constexpr auto kLateTolerance = std::chrono::milliseconds(5);

// Races the timer against the token. Runs on a strand: the race cancels one
// branch from the other, which must not run on two threads at once.
asio::awaitable<bool> race(asio::steady_timer& timer, common::CancellationToken token) {
  using namespace asio::experimental::awaitable_operators;
  auto winner = co_await (timer.async_wait(asio::as_tuple(asio::use_awaitable)) || token.cancelled());
  co_return winner.index() == 0 && !token.is_cancelled();
}

// Waits until `when`; answers false when the token was cancelled first (or
// already is). `timer` belongs to `strand`.
asio::awaitable<bool> wait_until(asio::strand<asio::any_io_executor>& strand, asio::steady_timer& timer,
                                 Clock::time_point when, const common::CancellationToken& token) {
  if (token.is_cancelled()) co_return false;
  if (when <= Clock::now()) co_return true;
  timer.expires_at(when);
  co_return co_await asio::co_spawn(strand, race(timer, token), asio::use_awaitable);
}

asio::awaitable<void> run_interval(common::CancellationToken token, std::optional<std::chrono::nanoseconds> initial_delay,
                                   std::chrono::nanoseconds period, SchedulerScope::Job job) {
  if (period <= std::chrono::nanoseconds::zero()) period = std::chrono::milliseconds(1);
  const auto step = std::chrono::duration_cast<Clock::duration>(period);
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  asio::steady_timer timer(strand);

  auto first = Clock::now() + std::chrono::duration_cast<Clock::duration>(initial_delay.value_or(period));
  if (!co_await wait_until(strand, timer, first, token)) co_return;

  // The first tick of the periodic timer is due at once.
  auto scheduled = Clock::now();
  for (;;) {
    if (!co_await wait_until(strand, timer, scheduled, token)) co_return;
    // A tick handed out more than kLateTolerance after it was due is late:
    // the rhythm restarts one full period after it. Otherwise ticks keep to
    // the schedule, so timer wake-up jitter does not accumulate.
    const auto now = Clock::now();
    const auto next = now > scheduled + kLateTolerance ? now + step : scheduled + step;
    try {
      co_await job();
    } catch (const std::exception& e) {
      QLOG_ERROR(kLogTarget, "scheduled job failed: {}", e.what());
    }
    scheduled = next;
  }
}

}  // namespace

asio::awaitable<void> SchedulerScope::track_interval(std::optional<std::chrono::nanoseconds> initial_delay,
                                                     std::chrono::nanoseconds period, Job job) const {
  return run_interval(inner_->token, initial_delay, period, std::move(job));
}

const common::CancellationToken& SchedulerScope::token() const { return inner_->token; }

SchedulerScope Scheduler::scope() const { return SchedulerScope(std::make_shared<SchedulerScope::Inner>()); }

}  // namespace qarno::core::scheduler
