#pragma once
// Periodic jobs grouped in scopes: dropping the last handle of a scope
// cancels its token, and every job started under it stops after its current
// run.

#include "qarno-common/src/cancellation.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

namespace qarno::core::scheduler {

class SchedulerScope {
 public:
  using Job = std::function<boost::asio::awaitable<void>()>;

  // The loop of one periodic job; the caller starts it as a task of its own
  // (co_spawn). It waits `initial_delay` (one `period` when absent), then runs
  // `job` at once and every `period` after; a run that overruns its period is
  // followed by the next one at once and the rhythm restarts from there (ticks
  // never pile up). Cancellation of the scope is noticed only between runs.
  // The job handles its own failures; an exception that escapes it is logged
  // and the loop goes on. A non-positive period is treated as one millisecond.
  // The returned awaitable holds only the scope's token, not the scope.
  boost::asio::awaitable<void> track_interval(std::optional<std::chrono::nanoseconds> initial_delay,
                                              std::chrono::nanoseconds period, Job job) const;

  // The scope's token, e.g. to derive a child token for jobs of one object.
  const common::CancellationToken& token() const;

 private:
  friend class Scheduler;
  struct Inner {
    common::CancellationToken token;
    ~Inner() { token.cancel(); }
  };
  explicit SchedulerScope(std::shared_ptr<Inner> inner) : inner_(std::move(inner)) {}
  std::shared_ptr<Inner> inner_;
};

// Hands out scopes; has no state of its own.
class Scheduler {
 public:
  // A new scope with a token of its own.
  SchedulerScope scope() const;
};

}  // namespace qarno::core::scheduler
