#pragma once
// When the requesters of a device read stop waiting for it. A read that
// several requesters share lasts until the last of them gives up, so the
// deadline only moves later; whoever waits for the device (the local
// gateway's MQTT request) stops waiting at it and releases what the request
// holds.

#include <atomic>
#include <chrono>
#include <memory>

namespace qarno::mijia::client {

class ReadDeadline {
 public:
  using Clock = std::chrono::steady_clock;

  explicit ReadDeadline(Clock::time_point at) : at_(at.time_since_epoch().count()) {}

  Clock::time_point at() const { return Clock::time_point(Clock::duration(at_.load(std::memory_order_relaxed))); }
  // Moves the deadline to `later` when that is later.
  void extend_to(Clock::time_point later) {
    const auto want = later.time_since_epoch().count();
    auto have = at_.load(std::memory_order_relaxed);
    while (want > have && !at_.compare_exchange_weak(have, want, std::memory_order_relaxed)) {
    }
  }

 private:
  std::atomic<Clock::rep> at_;
};

// Readers (the transports) only look; the read that owns it moves it.
using ReadDeadlinePtr = std::shared_ptr<const ReadDeadline>;

}  // namespace qarno::mijia::client
