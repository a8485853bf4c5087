#include "qarno-core/src/state/state_writer.hpp"

#include "qarno-common/src/log.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <array>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <vector>

namespace qarno::core::state {
namespace {

namespace asio = boost::asio;
using nlohmann::json;
using repository::repository::StateRow;

constexpr std::string_view kWriterLogTarget = "qarno_core::state::state_writer";

using Handler = asio::any_completion_handler<void(StoreResult)>;

// Someone waiting for a write: completed on its own executor, which counts
// the wait as outstanding work (its io_context does not run dry meanwhile).
struct Waiter {
  template <class H>
  static Waiter of(H handler) {
    asio::any_io_executor executor = asio::get_associated_executor(handler);
    return of(std::move(executor), Handler(std::move(handler)));
  }
  static Waiter of(asio::any_io_executor executor, Handler handler) {
    return Waiter{asio::prefer(std::move(executor), asio::execution::outstanding_work.tracked), std::move(handler)};
  }
  asio::any_io_executor executor;
  Handler handler;
};

struct Item {
  StateRow row;
  std::vector<Waiter> waiters;
  StoreResult outcome = tl::unexpected(StoreFailure::Other);
};

void complete(std::vector<Waiter>& waiters, const StoreResult& outcome) {
  for (auto& w : waiters) {
    auto executor = std::move(w.executor);
    asio::post(executor, [h = std::move(w.handler), outcome]() mutable { std::move(h)(outcome); });
  }
  waiters.clear();
}

// The pace of the failure lines: per kind at most one a minute, each telling
// how many values of its kind were refused since the previous one. A store
// that stays full refuses every value for as long as it stays full; one line
// a minute says so without filling the log (and the volume it may share).
// Used by the writer's thread only.
class FailureLines {
 public:
  static constexpr std::chrono::minutes kInterval{1};

  // Notes `count` more values refused with `kind`; the number to report
  // when a line is due now.
  std::optional<std::uint64_t> note(StoreFailure kind, std::uint64_t count, std::chrono::steady_clock::time_point now) {
    auto& k = kinds_[static_cast<std::size_t>(kind)];
    k.unreported += count;
    if (k.last_line && now - *k.last_line < kInterval) return std::nullopt;
    k.last_line = now;
    return std::exchange(k.unreported, 0);
  }

 private:
  struct PerKind {
    std::optional<std::chrono::steady_clock::time_point> last_line;
    std::uint64_t unreported = 0;
  };
  std::array<PerKind, kStoreFailures.size()> kinds_;
};

// The refusals of one batch, by kind, with the text of the last of each.
struct BatchFailures {
  struct PerKind {
    std::uint64_t count = 0;
    std::string text;
  };
  std::array<PerKind, kStoreFailures.size()> kinds;

  StoreFailure add(const repository::errors::RepositoryError& error) {
    const StoreFailure kind = classify(error);
    auto& k = kinds[static_cast<std::size_t>(kind)];
    ++k.count;
    k.text = error.cause() ? error.cause()->to_string() : error.to_string();
    return kind;
  }
};

}  // namespace

struct StateWriter::Impl {
  Impl(repository::repository::QarnoStateRepository repo, Options options)
      : repository(std::move(repo)),
        clock(options.clock ? std::move(options.clock) : Clock([] { return std::chrono::steady_clock::now(); })),
        failures(options.failures ? std::move(options.failures) : metrics::core_metrics::get_store_failure_metrics()) {}

  const repository::repository::QarnoStateRepository repository;
  const Clock clock;
  const std::shared_ptr<metrics::core_metrics::StoreFailureMetrics> failures;
  FailureLines failure_lines;  // the writer's thread only

  mutable std::mutex mutex;
  std::condition_variable wake;
  // Guarded by mutex: the next batch, its keys' positions, waiters for the
  // whole batch (flushes), and whether a batch is being written (and of how
  // many rows, one per attribute).
  std::vector<Item> queue;
  std::unordered_map<std::string, std::size_t> positions;
  std::vector<Waiter> barriers;
  bool writing = false;
  std::size_t writing_rows = 0;
  bool stopping = false;
  Stats stats;

  std::thread thread;

  void enqueue(std::string key, json value, std::optional<Waiter> waiter) {
    std::lock_guard lock(mutex);
    const bool was_idle = queue.empty() && barriers.empty();
    auto [it, fresh] = positions.try_emplace(key, queue.size());
    if (fresh) {
      queue.push_back(Item{StateRow{std::move(key), std::move(value)}, {}});
    } else {
      queue[it->second].row.value = std::move(value);
      ++stats.coalesced;
    }
    if (waiter) queue[it->second].waiters.push_back(std::move(*waiter));
    if (was_idle) wake.notify_one();
  }

  void add_barrier(Waiter waiter) {
    std::unique_lock lock(mutex);
    if (queue.empty() && barriers.empty() && !writing) {
      lock.unlock();
      std::vector<Waiter> now;
      now.push_back(std::move(waiter));
      complete(now, {});
      return;
    }
    const bool was_idle = queue.empty() && barriers.empty();
    barriers.push_back(std::move(waiter));
    if (was_idle) wake.notify_one();
  }

  void run() {
    std::unique_lock lock(mutex);
    for (;;) {
      wake.wait(lock, [this] { return stopping || !queue.empty() || !barriers.empty(); });
      if (queue.empty() && barriers.empty()) break;  // stopping, nothing left
      std::vector<Item> batch = std::move(queue);
      std::vector<Waiter> flushed = std::move(barriers);
      queue.clear();
      barriers.clear();
      positions.clear();
      writing = true;
      writing_rows = batch.size();
      lock.unlock();

      Stats done = write(batch);
      lock.lock();
      writing = false;
      writing_rows = 0;
      stats.transactions += done.transactions;
      stats.rows += done.rows;
      stats.failed += done.failed;
      lock.unlock();
      // After the counts: whoever learns the outcome sees them.
      for (auto& item : batch) complete(item.waiters, item.outcome);
      complete(flushed, {});
      lock.lock();
    }
  }

  // Writes the batch and gives each item its outcome.
  Stats write(std::vector<Item>& batch) {
    Stats done;
    if (batch.empty()) return done;
    std::vector<StateRow> rows;
    rows.reserve(batch.size());
    for (auto& item : batch) rows.push_back(std::move(item.row));
    if (repository.upsert_all(rows)) {
      done.transactions = 1;
      done.rows = rows.size();
      for (auto& item : batch) item.outcome = {};
      return done;
    }
    // One row the store refuses must not take the others with it: each on
    // its own.
    BatchFailures refused;
    for (std::size_t i = 0; i < rows.size(); ++i) {
      auto stored = repository.upsert(rows[i].key, rows[i].value);
      if (stored) {
        ++done.rows;
        batch[i].outcome = {};
      } else {
        ++done.failed;
        batch[i].outcome = tl::unexpected(refused.add(stored.error()));
      }
    }
    if (done.failed != 0) report(refused);
    return done;
  }

  void report(const BatchFailures& refused) {
    const auto now = clock();
    for (auto kind : kStoreFailures) {
      const auto& k = refused.kinds[static_cast<std::size_t>(kind)];
      if (k.count == 0) continue;
      failures->get_or_create({kind}).fetch_add(k.count, std::memory_order_relaxed);
      if (auto lost = failure_lines.note(kind, k.count, now)) {
        QLOG_ERROR(kWriterLogTarget, "Storing attribute values failed ({}): {}; values not stored since the last such line: {}",
                   to_string(kind), k.text, *lost);
      }
    }
  }
};

StateWriter::StateWriter(repository::repository::QarnoStateRepository repository, Options options)
    : impl_(std::make_unique<Impl>(std::move(repository), std::move(options))) {
  impl_->thread = std::thread([impl = impl_.get()] { impl->run(); });
}

StateWriter::~StateWriter() {
  {
    std::lock_guard lock(impl_->mutex);
    impl_->stopping = true;
  }
  impl_->wake.notify_one();
  impl_->thread.join();
}

void StateWriter::store(std::string key, json value) { impl_->enqueue(std::move(key), std::move(value), std::nullopt); }

void StateWriter::store_then(std::string key, json value, asio::any_io_executor executor,
                             asio::any_completion_handler<void(StoreResult)> done) {
  impl_->enqueue(std::move(key), std::move(value), Waiter::of(std::move(executor), std::move(done)));
}

asio::awaitable<StoreResult> StateWriter::store_and_wait(std::string key, json value) {
  Impl* impl = impl_.get();
  auto stored = asio::async_initiate<const asio::use_awaitable_t<>&, void(StoreResult)>(
      [impl, &key, &value](auto handler) {
        impl->enqueue(std::move(key), std::move(value), Waiter::of(std::move(handler)));
      },
      asio::use_awaitable);
  co_return co_await std::move(stored);
}

asio::awaitable<void> StateWriter::flush() {
  Impl* impl = impl_.get();
  auto flushed = asio::async_initiate<const asio::use_awaitable_t<>&, void(StoreResult)>(
      [impl](auto handler) { impl->add_barrier(Waiter::of(std::move(handler))); },
      asio::use_awaitable);
  (void)co_await std::move(flushed);
}

StateWriter::Stats StateWriter::stats() const {
  std::lock_guard lock(impl_->mutex);
  Stats now = impl_->stats;
  now.queued = impl_->queue.size();
  now.writing = impl_->writing_rows;
  return now;
}

}  // namespace qarno::core::state
