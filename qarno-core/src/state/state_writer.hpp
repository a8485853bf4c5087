#pragma once
// The one writer of table qarno_state. Attribute values reach the store on a
// thread of its own, so no event loop or worker thread ever sleeps in
// SQLite's busy handler, and values queued while a transaction runs are
// written together in the next one (one commit for many values; a key queued
// twice is written once, with its last value).
//
// Every value the store refuses is counted by kind of failure and logged at
// error level, at most one line per kind per minute; a line tells how many
// values of its kind were not stored since the previous line of that kind.

#include "qarno-core/src/metrics/core_metrics.hpp"
#include "qarno-core/src/state/store_failure.hpp"
#include "qarno-repository/src/repository/qarno_state_repository.hpp"

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace qarno::core::state {

// Committed, or why the store refused the value.
using StoreResult = tl::expected<void, StoreFailure>;

class StateWriter {
 public:
  struct Stats {
    std::uint64_t transactions = 0;  // transactions committed
    std::uint64_t rows = 0;          // rows written (committed)
    std::uint64_t coalesced = 0;     // values replaced by a later one before being written
    std::uint64_t failed = 0;        // rows whose write failed
    // Now: attributes waiting for the next transaction (an attribute queued
    // again keeps one place, with its last value), and the rows of the
    // transaction under way.
    std::size_t queued = 0;
    std::size_t writing = 0;
  };

  // The writer's notion of now, for the pace of its failure lines.
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  struct Options {
    Clock clock;  // empty: the steady clock
    // Where refused values are counted; empty: the process's family
    // served at /metrics.
    std::shared_ptr<metrics::core_metrics::StoreFailureMetrics> failures;
  };

  explicit StateWriter(repository::repository::QarnoStateRepository repository, Options options = {});
  // Writes what is queued, then ends the thread.
  ~StateWriter();
  StateWriter(const StateWriter&) = delete;
  StateWriter& operator=(const StateWriter&) = delete;

  // Queues `value` under `key`; returns at once. Values of one key are
  // written in the order they were queued (the store ends with the last).
  void store(std::string key, nlohmann::json value);

  // As `store`, queued before it returns; `done` gets the outcome of the
  // transaction that wrote the key, on its own executor. A value replaced by
  // a later one of the same key before its transaction shares that
  // transaction's outcome.
  template <class Handler>
  void store(std::string key, nlohmann::json value, Handler&& done) {
    boost::asio::any_io_executor executor = boost::asio::get_associated_executor(done);
    store_then(std::move(key), std::move(value), std::move(executor),
               boost::asio::any_completion_handler<void(StoreResult)>(std::forward<Handler>(done)));
  }

  // Queues `value` under `key` and completes, on the caller's executor, once
  // its transaction has ended, with its outcome.
  boost::asio::awaitable<StoreResult> store_and_wait(std::string key, nlohmann::json value);

  // Completes once every value queued before the call has been written (or
  // has failed).
  boost::asio::awaitable<void> flush();

  Stats stats() const;

  struct Impl;

 private:
  void store_then(std::string key, nlohmann::json value, boost::asio::any_io_executor executor,
                  boost::asio::any_completion_handler<void(StoreResult)> done);

  std::unique_ptr<Impl> impl_;
};

}  // namespace qarno::core::state
