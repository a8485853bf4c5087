/*
 * Holds a bridge's pairings in a vector behind one mutex and implements the storage interface, so
 * tests can run without a file store. Each interface call takes the lock and asks fails() first.
 * When it says so, the call returns a storage error and changes nothing. The failure switches are
 * atomics, so a test can flip them from another thread. snapshot() reads the same vector without
 * the failure check.
 */
#pragma once
// A bridge's pairings kept in memory, with failures on demand, for tests and
// the fuzz target.

#include "integration/qarno-hap/src/storage/storage.hpp"

#include <algorithm>
#include <atomic>
#include <mutex>

namespace qarno::hap::test {

class MemoryStorage final : public storage::Storage {
 public:
  using Pairing = types::pairing::Pairing;
  using Uuid = types::pairing::Uuid;

  tl::expected<Pairing, HapError> load_pairing(const Uuid& id) override {
    std::lock_guard lock(mutex_);
    if (fails()) return tl::unexpected(HapError::storage());
    for (const auto& p : pairings_) {
      if (p.id == id) return p;
    }
    return tl::unexpected(HapError::pairing_not_found());
  }
  // Upsert by id: a matching entry is overwritten in place, otherwise the pairing is appended, so
  // this path never stores two entries with one id.
  tl::expected<void, HapError> upset_pairing(const Pairing& pairing) override {
    std::lock_guard lock(mutex_);
    if (fails()) return tl::unexpected(HapError::storage());
    for (auto& p : pairings_) {
      if (p.id == pairing.id) {
        p = pairing;
        return {};
      }
    }
    pairings_.push_back(pairing);
    return {};
  }
  tl::expected<void, HapError> delete_pairing(const Uuid& id) override {
    std::lock_guard lock(mutex_);
    if (fails()) return tl::unexpected(HapError::storage());
    // Deleting an id that is absent still succeeds.
    std::erase_if(pairings_, [&](const Pairing& p) { return p.id == id; });
    return {};
  }
  tl::expected<std::vector<Pairing>, HapError> list_pairings() override {
    std::lock_guard lock(mutex_);
    if (fails()) return tl::unexpected(HapError::storage());
    return pairings_;
  }
  tl::expected<std::uint64_t, HapError> count_pairings() override {
    std::lock_guard lock(mutex_);
    if (fails()) return tl::unexpected(HapError::storage());
    return pairings_.size();
  }

  std::vector<Pairing> snapshot() const {
    std::lock_guard lock(mutex_);
    return pairings_;
  }

  // Every call fails while `failing`; with `budget` >= 0, that many more
  // calls succeed and the ones after fail.
  std::atomic<bool> failing{false};
  std::atomic<long> budget{-1};

 private:
  bool fails() {
    // failing wins over budget and, while set, leaves budget untouched.
    if (failing) return true;
    if (budget.load() < 0) return false;
    return budget.fetch_sub(1) <= 0;
  }

  // mutable so that the const snapshot() can lock it.
  mutable std::mutex mutex_;
  std::vector<Pairing> pairings_;
};

}  // namespace qarno::hap::test
