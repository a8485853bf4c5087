#pragma once
// A hash map safe for concurrent use, split into shards that each have their
// own reader-writer lock, so look-ups of different keys rarely contend.
//
// Values are handed out by copy (they are usually shared handles): no
// reference into the map outlives the call that took it, and no lock is held
// after a call returns. Callbacks of `for_each` run under a shard's read lock
// and must not block or touch the map.

#include <array>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace qarno::core::utils {

// Transparent hash so that string keys can be looked up by string_view
// without building a std::string.
struct StringHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
  std::size_t operator()(const std::string& s) const noexcept { return (*this)(std::string_view(s)); }
  std::size_t operator()(const char* s) const noexcept { return (*this)(std::string_view(s)); }
};

template <class K, class V, class Hash = std::hash<K>, class Eq = std::equal_to<>, std::size_t kShards = 16>
class ConcurrentMap {
  static_assert((kShards & (kShards - 1)) == 0, "shard count must be a power of two");

 public:
  // Inserts or replaces; answers the value that was replaced, if any.
  std::optional<V> insert(K key, V value) {
    auto& s = shard_for(key);
    std::unique_lock lock(s.mutex);
    auto [it, inserted] = s.map.try_emplace(std::move(key), std::move(value));
    if (inserted) return std::nullopt;
    std::optional<V> old(std::move(it->second));
    it->second = std::move(value);
    return old;
  }

  template <class Q>
  std::optional<V> get(const Q& key) const {
    const auto& s = shard_for(key);
    std::shared_lock lock(s.mutex);
    auto it = s.map.find(key);
    if (it == s.map.end()) return std::nullopt;
    return it->second;
  }

  template <class Q>
  bool contains(const Q& key) const {
    const auto& s = shard_for(key);
    std::shared_lock lock(s.mutex);
    return s.map.find(key) != s.map.end();
  }

  // Removes the entry and answers its value, if there was one.
  template <class Q>
  std::optional<V> remove(const Q& key) {
    auto& s = shard_for(key);
    std::unique_lock lock(s.mutex);
    auto it = s.map.find(key);
    if (it == s.map.end()) return std::nullopt;
    std::optional<V> old(std::move(it->second));
    s.map.erase(it);
    return old;
  }

  // Removes every entry and answers their values.
  std::vector<V> drain() {
    std::vector<V> out;
    for (auto& s : shards_) {
      std::unique_lock lock(s.mutex);
      for (auto& [_, v] : s.map) out.push_back(std::move(v));
      s.map.clear();
    }
    return out;
  }

  template <class F>
  void for_each(F&& f) const {
    for (const auto& s : shards_) {
      std::shared_lock lock(s.mutex);
      for (const auto& [k, v] : s.map) f(k, v);
    }
  }

  std::vector<V> values() const {
    std::vector<V> out;
    for_each([&](const K&, const V& v) { out.push_back(v); });
    return out;
  }

  std::size_t size() const {
    std::size_t n = 0;
    for (const auto& s : shards_) {
      std::shared_lock lock(s.mutex);
      n += s.map.size();
    }
    return n;
  }

 private:
  struct alignas(64) Shard {
    mutable std::shared_mutex mutex;
    std::unordered_map<K, V, Hash, Eq> map;  // guarded by mutex
  };

  template <class Q>
  Shard& shard_for(const Q& key) {
    return shards_[mix(Hash{}(key)) & (kShards - 1)];
  }
  template <class Q>
  const Shard& shard_for(const Q& key) const {
    return shards_[mix(Hash{}(key)) & (kShards - 1)];
  }
  // std::hash of integers is the identity; spread the bits before picking a
  // shard so that consecutive ids do not all land in one.
  static std::size_t mix(std::size_t h) {
    h ^= h >> 33;
    h *= 0xff51afd7ed558ccdULL;
    h ^= h >> 33;
    return h;
  }

  std::array<Shard, kShards> shards_;
};

// Map keyed by text, looked up by std::string_view.
template <class V, std::size_t kShards = 16>
using ConcurrentStringMap = ConcurrentMap<std::string, V, StringHash, std::equal_to<>, kShards>;

}  // namespace qarno::core::utils
