#pragma once
// What a running bridge knows of its controller connections: the registry
// the HAP server fills, who subscribed to which characteristic, and the two
// things a change does with a connection (ask whether it subscribed to a
// characteristic, and queue a notification on it).
//
// The HAP server implements `ConnectionHandle` for its connections and lists
// each one in the bridge's registry from the start of the connection until
// its reading side ends (or the connection is gone); a connection's subscriptions are listed in the
// registry's index while it is there. The registry's lock is held only to
// add, remove or copy entries, never while a connection is called.

#include "integration/qarno-hap/src/codec/http.hpp"

#include <tl/expected.hpp>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace qarno::hap::accessory::context {

// How `ConnectionHandle::queue_event` hands a notification to the
// connection's loop.
enum class EventDelivery {
  // At once when called on the connection's loop, else posted there. Calls
  // made on different threads reach the connection in no particular order,
  // even when the caller made them one after the other under a lock.
  Direct,
  // Always through the connection's own queue, behind every notification
  // queued this way before, also when called on the connection's loop: calls
  // that a producer orders (under a lock of its own, from any threads) reach
  // the connection in that order. No order against `Direct` calls.
  InOrder,
};

class ConnectionHandle {
 public:
  virtual ~ConnectionHandle() = default;

  // Whether the controller asked for events of characteristic (aid, iid).
  // Any thread; must not wait (hold the subscription set's lock only for
  // the lookup).
  virtual bool is_subscribed(std::int64_t aid, std::int64_t iid) const = 0;

  // Queues `event` (an "EVENT/1.0" message, shared by every connection it
  // goes to) behind what the connection has queued, as `delivery` says.
  // Never waits: a connection whose controller stops taking what is queued
  // is closed, so one slow controller holds up no other and no producer.
  // Any thread. Fails, with a reason for the log, once the connection has
  // ended.
  virtual tl::expected<void, std::string> queue_event(std::shared_ptr<const codec::http::HttpResponse> event,
                                                      EventDelivery delivery = EventDelivery::Direct) = 0;
};

// The bridge's connections by the controller's socket address
// ("127.0.0.1:51234", "[::1]:51234"), and an index of their subscriptions.
// Safe to use from any thread.
//
// The registry does not own its connections: a connection holds the
// registry (through the bridge's context) for as long as it runs, so owning
// them here would make a cycle that only the end of the connection's reading
// side breaks, and a connection whose loop stops before that would keep
// itself, its server and the bridge's context alive for good. Whoever makes a
// connection keeps it; one that is gone is left out of every answer.
class ConnectionRegistry {
 public:
  using Entry = std::pair<std::string, std::shared_ptr<ConnectionHandle>>;
  using Subscribers = std::vector<Entry>;

  // Adds the connection; an entry under the same address is replaced and
  // handed back (null when it is gone already).
  std::shared_ptr<ConnectionHandle> insert(std::string peer, const std::shared_ptr<ConnectionHandle>& connection) {
    std::lock_guard lock(mutex_);
    auto& slot = entries_[std::move(peer)];
    return std::exchange(slot, connection).lock();
  }

  // Removes the entry of `peer`; with `only` given, only when the entry is
  // still that connection (a newer connection from the same address stays)
  // or is gone. The removed connection's subscriptions (`only`'s in any
  // case) leave the index.
  void remove(const std::string& peer, const ConnectionHandle* only = nullptr) {
    std::shared_ptr<ConnectionHandle> removed;
    std::lock_guard lock(mutex_);
    auto it = entries_.find(peer);
    if (it != entries_.end()) {
      auto listed = it->second.lock();
      if (only == nullptr || listed == nullptr || listed.get() == only) {
        removed = std::move(listed);
        entries_.erase(it);
      }
    }
    const ConnectionHandle* gone = only != nullptr ? only : removed.get();
    if (gone == nullptr) return;
    for (auto s = subscribers_.begin(); s != subscribers_.end();) {
      std::erase_if(s->second, [gone](const Listed& c) {
        auto alive = c.second.lock();
        return alive == nullptr || alive.get() == gone;
      });
      s = s->second.empty() ? subscribers_.erase(s) : std::next(s);
    }
  }

  // The connections that are still there.
  std::size_t size() const {
    std::lock_guard lock(mutex_);
    return static_cast<std::size_t>(
        std::count_if(entries_.begin(), entries_.end(), [](const auto& e) { return !e.second.expired(); }));
  }

  // The entries at this moment, in address order.
  std::vector<Entry> snapshot() const {
    std::lock_guard lock(mutex_);
    std::vector<Entry> out;
    out.reserve(entries_.size());
    for (const auto& [peer, weak] : entries_)
      if (auto connection = weak.lock()) out.emplace_back(peer, std::move(connection));
    return out;
  }

  // Lists `connection` (from `peer`) as subscribed to (aid, iid), once
  // however often.
  void subscribe(std::int64_t aid, std::int64_t iid, const std::string& peer,
                 const std::shared_ptr<ConnectionHandle>& connection) {
    std::lock_guard lock(mutex_);
    auto& list = subscribers_[{aid, iid}];
    std::erase_if(list, [](const Listed& e) { return e.second.expired(); });
    const bool listed =
        std::any_of(list.begin(), list.end(), [&](const Listed& e) { return e.second.lock() == connection; });
    if (!listed) list.emplace_back(peer, connection);
  }

  void unsubscribe(std::int64_t aid, std::int64_t iid, const ConnectionHandle* connection) {
    std::lock_guard lock(mutex_);
    auto it = subscribers_.find({aid, iid});
    if (it == subscribers_.end()) return;
    std::erase_if(it->second, [connection](const Listed& c) {
      auto alive = c.second.lock();
      return alive == nullptr || alive.get() == connection;
    });
    if (it->second.empty()) subscribers_.erase(it);
  }

  // The connections subscribed to (aid, iid) now, with their addresses, in
  // subscription order; empty (and nothing copied) when none is.
  Subscribers subscribers(std::int64_t aid, std::int64_t iid) const {
    std::lock_guard lock(mutex_);
    auto it = subscribers_.find({aid, iid});
    if (it == subscribers_.end()) return {};
    Subscribers out;
    out.reserve(it->second.size());
    for (const auto& [peer, weak] : it->second)
      if (auto connection = weak.lock()) out.emplace_back(peer, std::move(connection));
    return out;
  }

 private:
  using Listed = std::pair<std::string, std::weak_ptr<ConnectionHandle>>;
  mutable std::mutex mutex_;
  std::map<std::string, std::weak_ptr<ConnectionHandle>> entries_;         // guarded by mutex_
  std::map<std::pair<std::int64_t, std::int64_t>, std::vector<Listed>> subscribers_;  // guarded by mutex_
};

}  // namespace qarno::hap::accessory::context
