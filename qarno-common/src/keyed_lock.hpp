#pragma once
// Operation locks by key: the holder of a key's lock runs alone among the
// callers of that key, and those who wait for it are served in the order
// they asked. Used where a series of steps on one thing (a HomeKit bridge,
// a Mi Home gateway) must not interleave with another series on the same
// thing, while different things go on side by side:
//
//   auto lock = co_await locks->lock(id);  // waits without blocking a thread
//   ... stop, read, start ...
//   // released when `lock` (the last copy of it) goes
//
// A key's entry exists only while someone holds or waits for it. The lock is
// no mutex: it may be held across waits, and it is released from whatever
// thread drops it. It is not reentrant: a holder that asks for its own key
// again waits for ever.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/system/error_code.hpp>

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <utility>

namespace qarno::common {

namespace keyed_lock_detail {

// The queue of one key: whoever has its one place holds the lock, the
// others wait for it in order.
class Slot {
 public:
  explicit Slot(const boost::asio::any_io_executor& executor);
  ~Slot();
  Slot(const Slot&) = delete;
  Slot& operator=(const Slot&) = delete;

  // Completes once the caller has the place (no error), or without it when
  // the wait was cancelled (an error).
  boost::asio::awaitable<boost::system::error_code> acquire();
  [[noreturn]] static void throw_cancelled();
  // Gives the place up; the first waiter (if any) has it next.
  void release();

  std::size_t users = 0;  // holder and waiters; guarded by the owning KeyedLocks' mutex

 private:
  struct Channel;
  std::unique_ptr<Channel> channel_;
};

}  // namespace keyed_lock_detail

template <class Key>
class KeyedLocks;

// Proof that the caller holds the lock of one key. Movable; releases the
// lock when destroyed.
template <class Key>
class KeyedLock {
 public:
  KeyedLock(KeyedLock&&) noexcept = default;
  KeyedLock& operator=(KeyedLock&& other) noexcept {
    if (this != &other) {
      unlock();
      locks_ = std::move(other.locks_);
      slot_ = std::move(other.slot_);
      key_ = std::move(other.key_);
    }
    return *this;
  }
  ~KeyedLock() { unlock(); }

  const Key& key() const { return key_; }

 private:
  friend class KeyedLocks<Key>;
  KeyedLock(std::shared_ptr<KeyedLocks<Key>> locks, std::shared_ptr<keyed_lock_detail::Slot> slot, Key key)
      : locks_(std::move(locks)), slot_(std::move(slot)), key_(std::move(key)) {}
  void unlock() {
    if (slot_) locks_->release(slot_, key_);
    slot_.reset();
  }

  std::shared_ptr<KeyedLocks<Key>> locks_;
  std::shared_ptr<keyed_lock_detail::Slot> slot_;
  Key key_{};
};

// The locks of all keys of one kind. Shared by handle: a lock keeps them
// alive.
template <class Key>
class KeyedLocks : public std::enable_shared_from_this<KeyedLocks<Key>> {
 public:
  explicit KeyedLocks(boost::asio::any_io_executor executor) : executor_(std::move(executor)) {}

  // Waits (without blocking a thread) until no one else holds `key`. A wait
  // that is cancelled (the losing side of `lock(k) || timer`, say) gives up
  // its place in line and ends as a cancelled Asio wait does, with a
  // boost::system::system_error of asio::error::operation_aborted: inside an
  // awaitable race the race takes it; any other caller that lets its wait be
  // cancelled catches it at its edge. No caller gets a lock it does not hold.
  boost::asio::awaitable<KeyedLock<Key>> lock(Key key) {
    auto self = this->shared_from_this();  // the waiting task keeps the locks
    std::shared_ptr<keyed_lock_detail::Slot> slot;
    {
      std::lock_guard guard(mutex_);
      auto& entry = entries_[key];
      if (!entry) entry = std::make_shared<keyed_lock_detail::Slot>(executor_);
      ++entry->users;
      slot = entry;
    }
    // A wait that never completes (its task destroyed with the executor)
    // still gives up its count.
    struct Abandoned {
      KeyedLocks* locks;
      const std::shared_ptr<keyed_lock_detail::Slot>* slot;
      const Key* key;
      ~Abandoned() {
        if (locks) locks->forget(*slot, *key);
      }
    } abandoned{self.get(), &slot, &key};
    if (co_await slot->acquire()) keyed_lock_detail::Slot::throw_cancelled();
    abandoned.locks = nullptr;
    co_return KeyedLock<Key>(std::move(self), std::move(slot), std::move(key));
  }

  // Keys someone holds or waits for.
  std::size_t active_keys() const {
    std::lock_guard guard(mutex_);
    return entries_.size();
  }
  // Callers holding or waiting for `key` (0 or 1 holder, and the waiters).
  template <class K>
  std::size_t users(const K& key) const {
    std::lock_guard guard(mutex_);
    auto it = entries_.find(key);
    return it == entries_.end() ? 0 : it->second->users;
  }

 private:
  friend class KeyedLock<Key>;
  void release(const std::shared_ptr<keyed_lock_detail::Slot>& slot, const Key& key) {
    slot->release();
    forget(slot, key);
  }
  void forget(const std::shared_ptr<keyed_lock_detail::Slot>& slot, const Key& key) {
    std::lock_guard guard(mutex_);
    if (--slot->users == 0) {
      auto it = entries_.find(key);
      if (it != entries_.end() && it->second == slot) entries_.erase(it);
    }
  }

  boost::asio::any_io_executor executor_;
  mutable std::mutex mutex_;
  std::map<Key, std::shared_ptr<keyed_lock_detail::Slot>, std::less<>> entries_;  // guarded by mutex_
};

}  // namespace qarno::common
