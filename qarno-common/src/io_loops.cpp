#include "qarno-common/src/io_loops.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/steady_timer.hpp>

#include <algorithm>
#include <mutex>
#include <set>
#include <utility>

namespace qarno::common {
namespace {

// Stops a set that must not be destroyed, and keeps it from ever being.
void retire(std::shared_ptr<IoLoops> loops) {
  if (!loops) return;
  loops->stop();
  (void)new std::shared_ptr<IoLoops>(std::move(loops));
}

// The process's set; at exit its threads are joined before the statics
// their work may use go, and the set is retired.
struct ProcessSet {
  std::mutex mutex;
  std::shared_ptr<IoLoops> loops;  // guarded by mutex
  ~ProcessSet() { retire(std::move(loops)); }
};

ProcessSet& process_set() {
  static ProcessSet set;
  return set;
}

std::mutex g_loops_mutex;
std::set<const boost::asio::execution_context*> g_loops;  // guarded by g_loops_mutex

}  // namespace

IoLoops::IoLoops(std::size_t count) {
  if (count == 0) count = std::max(1u, std::thread::hardware_concurrency());
  loops_.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    loops_.push_back(std::make_unique<boost::asio::io_context>(1));
    // Makes the loop's reactor (its epoll and wake-up descriptors) now: made
    // on first use, a socket handed to the loop while the process is out of
    // descriptors would throw where no one catches.
    boost::asio::steady_timer warm_up(*loops_.back());
  }
  {
    std::lock_guard lock(g_loops_mutex);
    for (auto& loop : loops_) g_loops.insert(loop.get());
  }
  threads_.reserve(count);
  for (auto& loop : loops_) {
    threads_.emplace_back([ctx = loop.get()] {
      // Runs until the loops are stopped, with or without connections.
      auto work = boost::asio::make_work_guard(*ctx);
      ctx->run();
    });
  }
}

IoLoops::~IoLoops() {
  {
    std::lock_guard lock(g_loops_mutex);
    for (auto& loop : loops_) g_loops.erase(loop.get());
  }
  stop();
}

void IoLoops::stop() {
  for (auto& loop : loops_)
    if (loop) loop->stop();
  for (std::size_t i = 0; i < threads_.size(); ++i) {
    if (!threads_[i].joinable()) continue;
    if (threads_[i].get_id() == std::this_thread::get_id()) {
      // The last holder was work running on this loop: its thread ends on
      // its own after that work, so the loop must outlive this object.
      threads_[i].detach();
      (void)loops_[i].release();
    } else {
      threads_[i].join();
    }
  }
}

IoLoops::Executor IoLoops::next() {
  return loops_[next_.fetch_add(1, std::memory_order_relaxed) % loops_.size()]->get_executor();
}

std::shared_ptr<IoLoops> IoLoops::process() {
  auto& set = process_set();
  std::lock_guard lock(set.mutex);
  if (!set.loops) set.loops = std::make_shared<IoLoops>();
  return set.loops;
}

bool IoLoops::is_loop(const boost::asio::execution_context& context) {
  std::lock_guard lock(g_loops_mutex);
  return g_loops.contains(&context);
}

void IoLoops::install(std::shared_ptr<IoLoops> loops) {
  auto& set = process_set();
  std::shared_ptr<IoLoops> replaced;
  {
    std::lock_guard lock(set.mutex);
    replaced = std::exchange(set.loops, std::move(loops));
  }
  retire(std::move(replaced));
}

}  // namespace qarno::common
