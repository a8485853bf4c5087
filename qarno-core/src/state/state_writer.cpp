#include "qarno-core/src/state/state_writer.hpp"

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/use_awaitable.hpp>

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

using Handler = asio::any_completion_handler<void(bool)>;

// Someone waiting for a write: completed on its own executor, which counts
// the wait as outstanding work (its io_context does not run dry meanwhile).
struct Waiter {
  template <class H>
  static Waiter of(H handler) {
    asio::any_io_executor executor =
        asio::prefer(asio::get_associated_executor(handler), asio::execution::outstanding_work.tracked);
    return Waiter{std::move(executor), Handler(std::move(handler))};
  }
  asio::any_io_executor executor;
  Handler handler;
};

struct Item {
  StateRow row;
  std::vector<Waiter> waiters;
  bool committed = false;
};

void complete(std::vector<Waiter>& waiters, bool ok) {
  for (auto& w : waiters) {
    auto executor = std::move(w.executor);
    asio::post(executor, [h = std::move(w.handler), ok]() mutable { std::move(h)(ok); });
  }
  waiters.clear();
}

}  // namespace

struct StateWriter::Impl {
  explicit Impl(repository::repository::QarnoStateRepository repo) : repository(std::move(repo)) {}

  const repository::repository::QarnoStateRepository repository;

  mutable std::mutex mutex;
  std::condition_variable wake;
  // Guarded by mutex: the next batch, its keys' positions, waiters for the
  // whole batch (flushes), and whether a batch is being written (and of how
  // many values).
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
      complete(now, true);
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
      for (auto& item : batch) complete(item.waiters, item.committed);
      complete(flushed, true);
      lock.lock();
    }
  }

  // Writes the batch and marks each item committed or not.
  Stats write(std::vector<Item>& batch) const {
    Stats done;
    if (batch.empty()) return done;
    std::vector<StateRow> rows;
    rows.reserve(batch.size());
    for (auto& item : batch) rows.push_back(std::move(item.row));
    if (repository.upsert_all(rows)) {
      done.transactions = 1;
      done.rows = rows.size();
      for (auto& item : batch) item.committed = true;
      return done;
    }
    // One row the store refuses must not take the others with it: each on
    // its own. A failure is not reported further: memory stays current and
    // the next value of that attribute is written again.
    for (std::size_t i = 0; i < rows.size(); ++i) {
      if (repository.upsert(rows[i].key, rows[i].value)) {
        ++done.rows;
        batch[i].committed = true;
      } else {
        ++done.failed;
      }
    }
    return done;
  }
};

StateWriter::StateWriter(repository::repository::QarnoStateRepository repository)
    : impl_(std::make_unique<Impl>(std::move(repository))) {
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

asio::awaitable<bool> StateWriter::store_and_wait(std::string key, json value) {
  Impl* impl = impl_.get();
  auto stored = asio::async_initiate<const asio::use_awaitable_t<>&, void(bool)>(
      [impl, &key, &value](auto handler) {
        impl->enqueue(std::move(key), std::move(value), Waiter::of(std::move(handler)));
      },
      asio::use_awaitable);
  const bool ok = co_await std::move(stored);
  co_return ok;
}

asio::awaitable<void> StateWriter::flush() {
  Impl* impl = impl_.get();
  auto flushed = asio::async_initiate<const asio::use_awaitable_t<>&, void(bool)>(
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
