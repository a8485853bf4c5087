#pragma once
// Waits for a known number of tasks started with co_spawn to end:
//
//   auto join = std::make_shared<TaskJoin>(executor, n);
//   for (...) co_spawn(ex, task(...), TaskJoin::completion(join));
//   if (auto failure = co_await join->wait()) std::rethrow_exception(failure);
//
// Used instead of a ranged parallel group: Boost.Asio 1.81's ranged launcher
// still reads the caller's range after starting each task, and when the
// tasks run on other threads than the caller, the last one may end and
// resume the caller, which frees that range under the launcher. Everything a
// task's completion touches here is shared-owned.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cstddef>
#include <exception>
#include <memory>
#include <mutex>

namespace qarno::common {

class TaskJoin {
 public:
  TaskJoin(const boost::asio::any_io_executor& executor, std::size_t tasks) : all_done_(executor, 1), left_(tasks) {
    if (tasks == 0) all_done_.try_send(boost::system::error_code{});
  }

  // The completion handler of one task's co_spawn.
  static auto completion(std::shared_ptr<TaskJoin> join) {
    return [join = std::move(join)](std::exception_ptr failure) { join->done(failure); };
  }

  // Ends once every task has ended; the first failure to happen, if any.
  boost::asio::awaitable<std::exception_ptr> wait() {
    auto [ec] = co_await all_done_.async_receive(boost::asio::as_tuple(boost::asio::use_awaitable));
    (void)ec;  // only ever sent without an error, and never closed
    // The last completion stored it before sending: ordered by the channel.
    co_return first_failure_;
  }

 private:
  void done(std::exception_ptr failure) {
    {
      std::lock_guard lock(mutex_);
      if (failure && !first_failure_) first_failure_ = failure;
      if (--left_ > 0) return;
    }
    // Capacity 1 and a single send: kept until the receive starts.
    all_done_.try_send(boost::system::error_code{});
  }

  boost::asio::experimental::concurrent_channel<void(boost::system::error_code)> all_done_;
  std::mutex mutex_;
  std::size_t left_;                  // guarded by mutex_
  std::exception_ptr first_failure_;  // guarded by mutex_ until the last task has ended
};

}  // namespace qarno::common
