#pragma once
// A type-keyed store: at most one value per type, shared by whoever holds the
// server. The lock is held for one lookup or insertion.

#include <memory>
#include <mutex>
#include <shared_mutex>
#include <typeindex>
#include <unordered_map>

namespace wrenfold::state {

class State {
 public:
  State() = default;
  State(const State&) = delete;
  State& operator=(const State&) = delete;

  // Stores `value` as the one value of type T, replacing an earlier one.
  template <typename T>
  void insert(T value) {
    auto boxed = std::make_shared<const T>(std::move(value));
    std::unique_lock lock(mutex_);
    values_.insert_or_assign(std::type_index(typeid(T)), std::move(boxed));
  }

  // The value of type T, or null when none is stored.
  template <typename T>
  std::shared_ptr<const T> get() const {
    std::shared_lock lock(mutex_);
    auto it = values_.find(std::type_index(typeid(T)));
    if (it == values_.end()) return nullptr;
    return std::static_pointer_cast<const T>(it->second);
  }

  bool empty() const {
    std::shared_lock lock(mutex_);
    return values_.empty();
  }

 private:
  mutable std::shared_mutex mutex_;
  std::unordered_map<std::type_index, std::shared_ptr<const void>> values_;  // guarded by mutex_
};

}  // namespace wrenfold::state
