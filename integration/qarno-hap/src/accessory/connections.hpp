#pragma once
// What a running bridge knows of its controller connections: the registry
// the HAP server fills, and the two things the bridge's event loop does with
// a connection (ask whether it subscribed to a characteristic, and queue a
// notification on it).
//
// The HAP server implements `ConnectionHandle` for its connections and keeps
// each one in the bridge's registry from the start of the connection until
// its reading side ends. The registry's lock is held only to add, remove or
// copy entries: the event loop works on a snapshot, so no lock is held while
// it waits for room in a connection's queue.

#include "integration/qarno-hap/src/proto/tcp/http.hpp"

#include <boost/asio/awaitable.hpp>
#include <tl/expected.hpp>

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace qarno::hap::accessory::context {

class ConnectionHandle {
 public:
  virtual ~ConnectionHandle() = default;

  // Whether the controller asked for events of characteristic (aid, iid).
  // Called from the event loop on any thread; must not wait (hold the
  // subscription set's lock only for the lookup).
  virtual bool is_subscribed(std::int64_t aid, std::int64_t iid) const = 0;

  // Puts `event` (an "EVENT/1.0" message) on the connection's response
  // queue, behind the replies already queued, waiting without blocking the
  // thread while the queue is full. Fails, with a reason for the log, when
  // the queue is closed (the connection's writer has ended).
  virtual boost::asio::awaitable<tl::expected<void, std::string>> send_event(
      proto::tcp::http::HttpResponse event) = 0;
};

// The bridge's connections by the controller's socket address
// ("127.0.0.1:51234", "[::1]:51234"). Safe to use from any thread.
class ConnectionRegistry {
 public:
  using Entry = std::pair<std::string, std::shared_ptr<ConnectionHandle>>;

  // Adds the connection; an entry under the same address is replaced and
  // handed back.
  std::shared_ptr<ConnectionHandle> insert(std::string peer, std::shared_ptr<ConnectionHandle> connection) {
    std::lock_guard lock(mutex_);
    auto& slot = entries_[std::move(peer)];
    return std::exchange(slot, std::move(connection));
  }

  // Removes the entry of `peer`; with `only` given, only when the entry is
  // still that connection (a newer connection from the same address stays).
  void remove(const std::string& peer, const ConnectionHandle* only = nullptr) {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(peer);
    if (it != entries_.end() && (only == nullptr || it->second.get() == only)) entries_.erase(it);
  }

  std::size_t size() const {
    std::lock_guard lock(mutex_);
    return entries_.size();
  }

  // The entries at this moment, in address order.
  std::vector<Entry> snapshot() const {
    std::lock_guard lock(mutex_);
    return {entries_.begin(), entries_.end()};
  }

 private:
  mutable std::mutex mutex_;
  std::map<std::string, std::shared_ptr<ConnectionHandle>> entries_;  // guarded by mutex_
};

}  // namespace qarno::hap::accessory::context
