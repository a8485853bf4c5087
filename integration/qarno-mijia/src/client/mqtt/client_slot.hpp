#pragma once
// The client slot of an MQTT connection: the live client handle, or none
// while the connection is down, behind a fair asynchronous read-write lock.
// Requests and subscriptions read it (many at once); the connection's
// reconnect task and the client's start write it (empty it, fill it).
//
// Fairness: waiters are served in arrival order, so a writer that waits is
// served before readers that come after it, and readers that arrive while
// a writer waits queue behind it. No access is ever held across a wait:
// readers copy the handle out and release at once, writers only swap it, so
// a writer waits for nothing longer than a pointer copy.

#include "integration/qarno-mijia/src/client/mqtt/mqtt_client.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>

namespace qarno::mijia::client::mqtt::client_slot {

// A fair (first come, first served) asynchronous read-write lock.
class FairRwLock {
 public:
  class Guard {
   public:
    Guard(Guard&& other) noexcept : lock_(other.lock_), writer_(other.writer_) { other.lock_ = nullptr; }
    Guard& operator=(Guard&&) = delete;
    ~Guard() { release(); }
    void release();

   private:
    friend class FairRwLock;
    Guard(FairRwLock* lock, bool writer) : lock_(lock), writer_(writer) {}
    FairRwLock* lock_;
    bool writer_;
  };

  FairRwLock() = default;
  FairRwLock(const FairRwLock&) = delete;
  FairRwLock& operator=(const FairRwLock&) = delete;

  // Shared access; waits while a writer holds the lock or waits before us.
  boost::asio::awaitable<Guard> read();
  // Exclusive access; waits for every holder and every earlier waiter.
  boost::asio::awaitable<Guard> write();

  // Holders and waiters, for tests.
  std::size_t readers() const;
  bool writer_holds() const;
  std::size_t waiting() const;

 private:
  struct Waiter;
  boost::asio::awaitable<Guard> acquire(bool writer);
  void unlock(bool writer);
  // Grants the lock to waiters at the head that may now hold it.
  void grant_locked(std::deque<std::shared_ptr<Waiter>>& woken);

  mutable std::mutex mutex_;
  std::size_t readers_ = 0;                      // guarded by mutex_
  bool writer_ = false;                          // guarded by mutex_
  std::deque<std::shared_ptr<Waiter>> waiters_;  // guarded by mutex_
};

// The slot: an optional MQTT client handle under a FairRwLock. Shared by
// handle between a client, its reconnect task and its requests.
class ClientSlot {
 public:
  using AsyncClient = mqtt_client::AsyncClient;

  // A copy of the handle, taken under read access; none while empty.
  boost::asio::awaitable<std::optional<AsyncClient>> get() const;
  // Puts `client` in (replacing any handle), under write access.
  boost::asio::awaitable<void> put(AsyncClient client);
  // Takes the handle out, leaving the slot empty, under write access.
  boost::asio::awaitable<std::optional<AsyncClient>> take();

  const FairRwLock& lock() const { return lock_; }

 private:
  mutable FairRwLock lock_;
  std::optional<AsyncClient> client_;  // guarded by lock_
};

}  // namespace qarno::mijia::client::mqtt::client_slot
