#pragma once
// The one writer of table qarno_state. Attribute values reach the store on a
// thread of its own, so no event loop or worker thread ever sleeps in
// SQLite's busy handler, and values queued while a transaction runs are
// written together in the next one (one commit for many values; a key queued
// twice is written once, with its last value).

#include "qarno-repository/src/repository/qarno_state_repository.hpp"

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace qarno::core::state {

class StateWriter {
 public:
  struct Stats {
    std::uint64_t transactions = 0;  // transactions committed
    std::uint64_t rows = 0;          // rows written (committed)
    std::uint64_t coalesced = 0;     // values replaced by a later one before being written
    std::uint64_t failed = 0;        // rows whose write failed
    std::size_t queued = 0;          // values waiting for the next transaction, now
    std::size_t writing = 0;         // values of the transaction under way, now
  };

  explicit StateWriter(repository::repository::QarnoStateRepository repository);
  // Writes what is queued, then ends the thread.
  ~StateWriter();
  StateWriter(const StateWriter&) = delete;
  StateWriter& operator=(const StateWriter&) = delete;

  // Queues `value` under `key`; returns at once. Values of one key are
  // written in the order they were queued (the store ends with the last).
  void store(std::string key, nlohmann::json value);

  // Queues `value` under `key` and completes, on the caller's executor, once
  // its transaction has ended: true when the value is committed.
  boost::asio::awaitable<bool> store_and_wait(std::string key, nlohmann::json value);

  // Completes once every value queued before the call has been written (or
  // has failed).
  boost::asio::awaitable<void> flush();

  Stats stats() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace qarno::core::state
