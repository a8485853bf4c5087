#pragma once
// A shared cancellation token for long-running loops: cheap to copy, every
// copy sees the same state, and a child token is cancelled with its parent.
//
//   using namespace boost::asio::experimental::awaitable_operators;
//   co_await (run_loop() || token.cancelled());
//
// `cancelled()` itself may be awaited on any executor, a pool without a strand
// too, and the token cancelled from any thread. But on an io_context run by
// several threads, run such a race on a strand: Asio's per-operation
// cancellation of the losing side is not safe when the two sides complete on
// different threads at once.

#include <boost/asio/awaitable.hpp>

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

namespace qarno::common {

class CancellationToken {
 public:
  CancellationToken();

  void cancel() const;
  bool is_cancelled() const;

  // A new token that is cancelled when this one is (and may be cancelled on
  // its own without touching this one).
  CancellationToken child() const;

  // Completes once the token is cancelled (at once when it already is),
  // whichever thread cancels it.
  boost::asio::awaitable<void> cancelled() const;

  // Runs `callback` once when the token is cancelled (at once, on the calling
  // thread, when it already is); returns an id for `remove_callback`.
  // Callbacks run on the thread that cancels, one after another, and must
  // not block. Each is destroyed as soon as it has run.
  std::uint64_t on_cancel(std::function<void()> callback) const;
  // Once this returns the token neither runs nor holds the callback: when
  // another thread is running it, this waits until it has returned and been
  // destroyed, so the caller may free what it uses (its executor too).
  // Called from within the callback itself, it does not wait.
  void remove_callback(std::uint64_t id) const;

 private:
  struct State {
    std::mutex mutex;
    bool cancelled = false;
    std::uint64_t next_id = 1;
    std::map<std::uint64_t, std::function<void()>> callbacks;
    // The callback `cancel` is running (0: none) and the thread it runs on;
    // guarded by mutex. `callback_ended` is told each time one has ended.
    std::uint64_t running = 0;
    std::thread::id canceller;
    std::condition_variable callback_ended;
  };
  std::shared_ptr<State> state_;
};

}  // namespace qarno::common
