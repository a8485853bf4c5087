#pragma once
// A cell that is filled at most once and then only read: readers take a
// lock-free acquire load; the one successful writer publishes with release.

#include <tl/expected.hpp>

#include <atomic>
#include <mutex>
#include <optional>

namespace qarno::common {

template <class T>
class SetOnceCell {
 public:
  // Fills the cell, or hands `value` back when it is already filled.
  tl::expected<void, T> set(T value) {
    std::lock_guard lock(write_mutex_);
    if (ready_.load(std::memory_order_relaxed)) return tl::unexpected(std::move(value));
    value_.emplace(std::move(value));
    ready_.store(true, std::memory_order_release);
    return {};
  }

  // The value, or nullptr while the cell is empty. The pointer stays valid
  // for the cell's lifetime (the value is never replaced).
  const T* get() const { return ready_.load(std::memory_order_acquire) ? &*value_ : nullptr; }

 private:
  std::mutex write_mutex_;  // serialises writers only
  std::optional<T> value_;
  std::atomic<bool> ready_{false};
};

}  // namespace qarno::common
