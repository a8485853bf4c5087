#pragma once
// The process's I/O loops: single-threaded event loops (one io_context and
// one thread each) on which the servers run their connections. A connection
// is handed to one loop (round-robin) and never changes thread, so reading a
// request, handling it and writing its answer wake no other thread, and a
// connection's state needs no lock.
//
// What runs on a loop must not block it: a step that waits in SQLite or
// computes for long is posted to the main pool and awaited, and the loop
// serves its other connections meanwhile.
//
// `IoLoops::process()` is the one set the hub's servers share: the entry
// point installs it before the main task starts; a program that installs
// none (a test) gets one loop per core on first use.

#include <boost/asio/io_context.hpp>

#include <atomic>
#include <cstddef>
#include <memory>
#include <thread>
#include <vector>

namespace qarno::common {

class IoLoops {
 public:
  using Executor = boost::asio::io_context::executor_type;

  // `count` loops (0: one per core), each running on a thread of its own
  // from now on.
  explicit IoLoops(std::size_t count = 0);
  // Stops every loop and joins its thread; work still queued is destroyed
  // with the loops.
  ~IoLoops();

  // Stops every loop and joins its thread, leaving what is queued in place
  // (it is destroyed with the object, if ever). Safe to call again.
  void stop();
  IoLoops(const IoLoops&) = delete;
  IoLoops& operator=(const IoLoops&) = delete;

  std::size_t size() const { return loops_.size(); }
  // The next loop, round-robin; safe from any thread.
  Executor next();
  Executor at(std::size_t index) const { return loops_[index % loops_.size()]->get_executor(); }

  // The process's loops: the installed set, or one made on first use.
  static std::shared_ptr<IoLoops> process();
  // Makes `loops` the process's set (the entry point, before anything asks
  // for it). The set it replaces (and the process's set at exit) is stopped
  // but never destroyed: work still queued on it may refer to objects that
  // are gone by then, and must not run its destructors.
  static void install(std::shared_ptr<IoLoops> loops);

  // Whether `context` is a loop of any live `IoLoops`: work on it runs on
  // one thread, so it needs no strand.
  static bool is_loop(const boost::asio::execution_context& context);

 private:
  std::vector<std::unique_ptr<boost::asio::io_context>> loops_;
  std::vector<std::thread> threads_;
  std::atomic<std::size_t> next_{0};
};

}  // namespace qarno::common
