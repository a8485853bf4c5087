#include "qarno-core/src/state/state_writer.hpp"

#include "qarno-core/src/state/state_machine.hpp"
#include "qarno-core/tests/support/async.hpp"
#include "qarno-core/tests/support/core_fixture.hpp"
#include "qarno-core/tests/support/full_disk.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/waiting.hpp"

#include <SQLiteCpp/Database.h>
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <vector>

namespace qarno::core::state {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using nlohmann::json;
using testing::AsyncRunner;
using testing::TestStore;

// Holds the store's write lock from a connection of its own until released,
// so the writer's transaction waits in SQLite's busy handler meanwhile. A
// transaction of the writer's that is under way when it is taken ends first.
class WriteLock {
 public:
  explicit WriteLock(const std::filesystem::path& file)
      : db_(file.string(), SQLite::OPEN_READWRITE, static_cast<int>(qarno::testing::kPatience.count())) {
    db_.exec("BEGIN IMMEDIATE");
  }
  void release() {
    if (held_) db_.exec("COMMIT");
    held_ = false;
  }
  ~WriteLock() { release(); }

 private:
  SQLite::Database db_;
  bool held_ = true;
};

class StateWriterTest : public ::testing::Test {
 protected:
  StoreResult store_and_wait(StateWriter& writer, std::string key, json value) {
    return rt_.run(writer.store_and_wait(std::move(key), std::move(value)));
  }
  std::filesystem::path db_file() const { return store_.file(); }

  qarno::testing::LogCapture logs_;
  AsyncRunner rt_{2};
  TestStore store_;
};

TEST_F(StateWriterTest, WaitedValueIsCommittedAndAKeyEndsWithItsLastValue) {
  StateWriter writer(store_.state());
  for (int i = 0; i < 50; ++i) writer.store("k", json(i));
  EXPECT_TRUE(store_and_wait(writer, "k", json("last")));
  EXPECT_EQ(store_.raw("k"), "\"last\"");
  // Number kinds survive the queue (1.0 is not 1).
  EXPECT_TRUE(store_and_wait(writer, "f", json(1.0)));
  EXPECT_EQ(store_.raw("f"), "1.0");
}

// What is queued while a transaction waits goes out together in the next one.
TEST_F(StateWriterTest, ValuesQueuedDuringATransactionShareTheNextCommit) {
  StateWriter writer(store_.state());
  WriteLock lock(db_file());
  writer.store("first", json(0));
  // The writer is inside its first transaction, waiting for the lock.
  ASSERT_TRUE(qarno::testing::eventually([&] { return writer.stats().writing == 1; }));
  for (int i = 0; i < 200; ++i) writer.store("key." + std::to_string(i), json(i));
  auto flushed = asio::co_spawn(rt_.executor(), writer.flush(), asio::use_future);
  EXPECT_EQ(flushed.wait_for(100ms), std::future_status::timeout) << "a flush must wait for the queued values";
  lock.release();
  ASSERT_EQ(flushed.wait_for(30s), std::future_status::ready);
  for (int i = 0; i < 200; ++i) EXPECT_EQ(store_.raw("key." + std::to_string(i)), std::to_string(i));
  auto stats = writer.stats();
  EXPECT_EQ(stats.rows, 201u);
  EXPECT_LE(stats.transactions, 3u) << "200 values queued behind one transaction are not 200 commits";
}

TEST_F(StateWriterTest, ARowTheStoreRefusesFailsAloneAndTheOthersStay) {
  {
    auto conn = repository::db::connect_file(db_file(), repository::db::OpenMode::ReadWrite);
    ASSERT_TRUE(conn);
    auto lease = conn->acquire();
    ASSERT_TRUE(lease);
    lease->db().exec(
        "CREATE TRIGGER refuse_bad BEFORE INSERT ON qarno_state WHEN NEW.key = 'bad' "
        "BEGIN SELECT RAISE(ABORT, 'refused'); END");
  }
  StateWriter writer(store_.state());
  WriteLock lock(db_file());
  auto good1 = asio::co_spawn(rt_.executor(), writer.store_and_wait("good.1", json(1)), asio::use_future);
  auto bad = asio::co_spawn(rt_.executor(), writer.store_and_wait("bad", json(2)), asio::use_future);
  auto good2 = asio::co_spawn(rt_.executor(), writer.store_and_wait("good.2", json(3)), asio::use_future);
  // All three wait behind the lock (in one transaction or two).
  ASSERT_TRUE(qarno::testing::eventually([&] {
    const auto s = writer.stats();
    return s.queued + s.writing == 3;
  }));
  lock.release();
  EXPECT_TRUE(good1.get());
  auto refused = bad.get();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), StoreFailure::Other);
  EXPECT_TRUE(good2.get());
  EXPECT_EQ(store_.raw("good.1"), "1");
  EXPECT_EQ(store_.raw("good.2"), "3");
  EXPECT_FALSE(store_.raw("bad"));
  EXPECT_EQ(writer.stats().failed, 1u);
  // The writer goes on after a failure.
  EXPECT_TRUE(store_and_wait(writer, "good.3", json(4)));
}

TEST_F(StateWriterTest, DestroyingTheWriterWritesWhatIsQueued) {
  {
    StateWriter writer(store_.state());
    for (int i = 0; i < 100; ++i) writer.store("k." + std::to_string(i), json(i));
  }
  for (int i = 0; i < 100; ++i) EXPECT_EQ(store_.raw("k." + std::to_string(i)), std::to_string(i));
}

TEST_F(StateWriterTest, FlushWithNothingQueuedCompletesAtOnce) {
  StateWriter writer(store_.state());
  rt_.run(writer.flush(), 5s);
}

// A device registered again while a report of it is still queued for the
// store must start from the reported value, not the older stored one.
TEST_F(StateWriterTest, RegistrationAfterAReportStartsFromTheReportedValue) {
  auto bus = eventbus::Eventbus::create();
  auto sm = StateMachine::create(rt_.executor(), bus, store_.state());
  ASSERT_TRUE(store_.state().upsert("d.attr.1", json(1)));
  auto device = testing::make_device("d", {{"d.attr.1", json(0)}});
  rt_.run(sm.init_state("d", device->attributes()));
  ASSERT_EQ(sm.read_attr("d.attr.1"), json(1));

  WriteLock lock(db_file());
  bus.publish(eventbus::AttrReportEvent{"d.attr.1", json(2)});
  ASSERT_TRUE(qarno::testing::eventually([&] { return sm.read_attr("d.attr.1") == json(2); }));
  auto again = asio::co_spawn(rt_.executor(), sm.init_state("d", device->attributes()), asio::use_future);
  // It waits for the report to reach the store, held up by the lock.
  EXPECT_EQ(again.wait_for(100ms), std::future_status::timeout) << "the registration must wait for the queued report";
  lock.release();
  ASSERT_EQ(again.wait_for(30s), std::future_status::ready);
  again.get();
  EXPECT_EQ(sm.read_attr("d.attr.1"), json(2));
  EXPECT_EQ(store_.raw("d.attr.1"), "2");
}

// A stored-only value (no device behind it) is answered once it is
// committed: whoever learns of it may rely on it surviving a crash.
TEST_F(StateWriterTest, UpdateCompletesOnlyOnceTheValueIsCommitted) {
  auto bus = eventbus::Eventbus::create();
  auto sm = StateMachine::create(rt_.executor(), bus, store_.state());
  auto device = testing::make_device("v", {{"v.attr.1", json(false)}});
  rt_.run(sm.init_state("v", device->attributes(), MissingValue::DefaultValue));

  WriteLock lock(db_file());
  auto update = asio::co_spawn(rt_.executor(), sm.update_attr("v.attr.1", json(true), "hap"), asio::use_future);
  // Memory is current before the value is committed.
  EXPECT_TRUE(qarno::testing::eventually([&] { return sm.read_attr("v.attr.1") == json(true); }));
  EXPECT_EQ(update.wait_for(100ms), std::future_status::timeout);
  lock.release();
  ASSERT_EQ(update.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(store_.raw("v.attr.1"), "true");
}

// What a `store_attr` callback was told, in order, and how often memory
// held something else while it was being told.
class Told {
 public:
  Told(StateMachine sm, std::string attr_id) : sm_(std::move(sm)), attr_id_(std::move(attr_id)) {}

  StateMachine::OnApplied callback() {
    return [this](const json& value) {
      const bool held = sm_.read_attr(attr_id_) == value;
      std::lock_guard lock(mutex_);
      values_.push_back(value);
      if (!held) ++not_held_;
    };
  }
  // What was told since the last call.
  std::vector<json> take() {
    std::lock_guard lock(mutex_);
    return std::exchange(values_, {});
  }
  int not_held() {
    std::lock_guard lock(mutex_);
    return not_held_;
  }

 private:
  StateMachine sm_;
  std::string attr_id_;
  std::mutex mutex_;
  std::vector<json> values_;  // guarded by mutex_
  int not_held_ = 0;          // guarded by mutex_
};

// A stored-only value is told exactly when it enters memory: not when a
// later value (a write or a report) got there first, and not when it is the
// value memory holds already.
TEST_F(StateWriterTest, AStoredOnlyValueIsToldOnlyAsItEntersMemoryAndChangesIt) {
  auto bus = eventbus::Eventbus::create();
  auto sm = StateMachine::create(rt_.executor(), bus, store_.state());
  rt_.run(sm.init_state("v", testing::make_device("v", {{"v.attr.1", json(0)}})->attributes(),
                        MissingValue::DefaultValue));
  Told told(sm, "v.attr.1");
  const auto store = [&](json value) { return rt_.run(sm.store_attr("v.attr.1", std::move(value), told.callback())); };
  // A write whose commit comes back to an executor that runs only when the
  // test runs it: its value is numbered and queued, then waits. The store's
  // lock keeps the commit from coming back while the write is started.
  asio::io_context parked;
  const auto park = [&](json value) {
    WriteLock lock(db_file());
    auto done = asio::co_spawn(parked, sm.store_attr("v.attr.1", std::move(value), told.callback()), asio::use_future);
    parked.restart();
    parked.poll();
    return done;
  };
  const auto resume = [&](std::future<tl::expected<void, StoreAttrError>>& done) {
    parked.restart();
    parked.run_for(qarno::testing::kPatience);
    return done.wait_for(0s) == std::future_status::ready && done.get().has_value();
  };

  ASSERT_TRUE(store(json(1)));
  ASSERT_TRUE(store(json(2)));
  ASSERT_TRUE(store(json(2)));
  EXPECT_EQ(told.take(), (std::vector<json>{1, 2})) << "the same value again changes nothing";

  // Overtaken by a later write: stored, and replaced before memory took it.
  // (No assertion ends the test while a parked write waits: its commit comes
  // back to `parked`.)
  auto overtaken = park(json(3));
  EXPECT_TRUE(store(json(4)));
  EXPECT_TRUE(resume(overtaken));
  EXPECT_EQ(sm.read_attr("v.attr.1"), json(4));
  EXPECT_EQ(told.take(), std::vector<json>{4});

  // Overtaken by a report, which is not a stored-only value: nothing told.
  auto behind_report = park(json(5));
  rt_.run(sm.update_attr("v.attr.1", json(6), ""));
  EXPECT_TRUE(resume(behind_report));
  EXPECT_EQ(sm.read_attr("v.attr.1"), json(6));
  EXPECT_TRUE(told.take().empty());

  // Equal to what a report put in memory: nothing changes, nothing is told.
  rt_.run(sm.update_attr("v.attr.1", json(7), ""));
  ASSERT_TRUE(store(json(7)));
  ASSERT_TRUE(store(json(8)));
  EXPECT_EQ(told.take(), std::vector<json>{8});
  EXPECT_EQ(told.not_held(), 0);
  EXPECT_EQ(store_.raw("v.attr.1"), "8");
}

// Many writes and reports of one attribute at once: each value told is the
// one memory holds throughout the telling, so the values are told in the
// order memory took them, each once; the last one told is what memory and
// store end with, unless a report came after it.
TEST_F(StateWriterTest, RacingStoredOnlyValuesAndReportsAreToldInTheOrderMemoryTookThem) {
  auto bus = eventbus::Eventbus::create();
  auto sm = StateMachine::create(rt_.executor(), bus, store_.state());
  rt_.run(sm.init_state("v", testing::make_device("v", {{"v.attr.1", json(-1)}})->attributes(),
                        MissingValue::DefaultValue));
  Told told(sm, "v.attr.1");
  constexpr int kCalls = 400;
  std::size_t told_in_all = 0;
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    // Stored-only values are even, reports odd. A report is in memory at
    // once and overtakes every write not yet committed, so they are sparse.
    std::vector<std::future<tl::expected<void, StoreAttrError>>> writes;
    std::vector<std::future<void>> reports;
    for (int i = round * kCalls; i < (round + 1) * kCalls; ++i) {
      if (i % 50 != 25)
        writes.push_back(asio::co_spawn(rt_.executor(), sm.store_attr("v.attr.1", json(2 * i), told.callback()),
                                        asio::use_future));
      else
        reports.push_back(
            asio::co_spawn(rt_.executor(), sm.update_attr("v.attr.1", json(2 * i + 1), ""), asio::use_future));
    }
    for (auto& w : writes) {
      ASSERT_EQ(w.wait_for(30s), std::future_status::ready);
      EXPECT_TRUE(w.get());
    }
    for (auto& r : reports) ASSERT_EQ(r.wait_for(30s), std::future_status::ready);
    const auto values = told.take();
    told_in_all += values.size();
    std::set<int> seen;
    for (const auto& v : values) {
      EXPECT_EQ(v.get<int>() % 2, 0) << v;
      EXPECT_TRUE(seen.insert(v.get<int>()).second) << v << " told twice";
    }
    const auto memory = sm.read_attr("v.attr.1");
    EXPECT_EQ(store_.raw("v.attr.1"), memory->dump());
    if (memory->get<int>() % 2 == 0) {
      ASSERT_FALSE(values.empty());
      EXPECT_EQ(values.back(), *memory);
    }
  }
  EXPECT_EQ(told.not_held(), 0) << "a value was told while memory held another";
  // Each round may end on a report that overtook every write, but not all.
  EXPECT_GT(told_in_all, 0u) << "no write entered memory: nothing was checked";
}

// Registering a device again while a value of one of its attributes is being
// updated: the registration has read the store (and waits for a device's
// answer about another attribute) when the value is applied or committed.
// What it read is older; memory must end with the newer value, as the store
// does, and a stored-only value is told once, as it enters memory.
TEST_F(StateWriterTest, RegisteringAgainKeepsAValueAppliedOrCommittedMeanwhile) {
  enum class Meanwhile { StoredOnly, StoredOnlyEnteringMemoryAfter, Report };
  struct Case {
    Meanwhile meanwhile;
    const char* label;
  };
  const Case cases[] = {
      {Meanwhile::StoredOnly, "a stored-only value committed and in memory before the registration ends"},
      {Meanwhile::StoredOnlyEnteringMemoryAfter, "a stored-only value committed, entering memory after it ends"},
      {Meanwhile::Report, "a report"},
  };
  auto bus = eventbus::Eventbus::create();
  // The registration's read waits for the test, never for the time-out.
  auto sm = StateMachine::create(rt_.executor(), bus, store_.state(), qarno::testing::kPatience);
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string did = "r" + std::to_string(++n);
    const std::string written = did + ".attr.1", other = did + ".attr.2";
    ASSERT_TRUE(store_.state().upsert(written, json(0)));
    const auto attributes = testing::make_device(did, {{written, json(0)}, {other, json(0)}})->attributes();
    rt_.run(sm.init_state(did, attributes, MissingValue::DefaultValue));
    ASSERT_EQ(sm.read_attr(written), json(0));
    Told told(sm, written);

    // `other` has no stored value: the registration asks the device, after
    // it has read the store for `written`.
    auto probe = bus.subscribe();
    auto again = asio::co_spawn(rt_.executor(), sm.init_state(did, attributes), asio::use_future);
    std::optional<std::uint64_t> read_cmd;
    ASSERT_TRUE(qarno::testing::eventually([&] {
      for (auto e = probe.try_recv(); e; e = probe.try_recv())
        if (auto* r = std::get_if<eventbus::AttrValueReadCmdEvent>(&*e)) read_cmd = r->cmd_id;
      return read_cmd.has_value();
    }));

    // A write whose commit comes back to an executor that runs only when the
    // test runs it (no assertion ends the case while it waits there).
    asio::io_context parked;
    std::optional<std::future<tl::expected<void, StoreAttrError>>> entering;
    switch (c.meanwhile) {
      case Meanwhile::StoredOnly: EXPECT_TRUE(rt_.run(sm.store_attr(written, json(1), told.callback()))); break;
      case Meanwhile::StoredOnlyEnteringMemoryAfter: {
        {
          WriteLock lock(db_file());
          entering = asio::co_spawn(parked, sm.store_attr(written, json(1), told.callback()), asio::use_future);
          parked.poll();
        }
        EXPECT_TRUE(qarno::testing::eventually([&] { return store_.raw(written) == "1"; }));
        break;
      }
      case Meanwhile::Report:
        bus.publish(eventbus::AttrReportEvent{written, json(1), 1});
        EXPECT_TRUE(qarno::testing::eventually(
            [&] { return sm.read_attr(written) == json(1) && store_.raw(written) == "1"; }));
        break;
    }
    bus.complete_request(*read_cmd, eventbus::AttrValueReadRespEvent::create(
                                        *read_cmd, "", std::nullopt, true,
                                        eventbus::AttrValueReadRespEvent::Values{{other, json(5)}}));
    EXPECT_EQ(again.wait_for(qarno::testing::kPatience), std::future_status::ready);
    if (entering) {
      parked.restart();
      parked.run_for(qarno::testing::kPatience);
      ASSERT_EQ(entering->wait_for(0s), std::future_status::ready);
      EXPECT_TRUE(entering->get());
    }
    again.get();

    EXPECT_EQ(sm.read_attr(written), json(1)) << "memory lost the value the store holds";
    EXPECT_EQ(store_.raw(written), "1");
    // What nothing updated meanwhile still takes the registration's value.
    EXPECT_EQ(sm.read_attr(other), json(5));
    EXPECT_EQ(told.take(), c.meanwhile == Meanwhile::Report ? std::vector<json>{} : std::vector<json>{1});
    EXPECT_EQ(told.not_held(), 0) << "told while memory held another value";
    // A value stored after the registration goes to the state reads see.
    EXPECT_TRUE(rt_.run(sm.store_attr(written, json(2), told.callback())));
    EXPECT_EQ(sm.read_attr(written), json(2));
    EXPECT_EQ(told.take(), std::vector<json>{2});
  }
}

// A report's change event comes back through the bus after the report's
// value is in memory. A value issued for the attribute before it is back (a
// stored-only write, committed or still committing, or an update) is newer:
// the returning event must not bring the report's value back over it.
TEST_F(StateWriterTest, AReportsReturningChangeEventKeepsAValueIssuedAfterTheReport) {
  enum class Meanwhile { StoredOnlyCommitted, StoredOnlyCommitting, Update };
  struct Case {
    Meanwhile meanwhile;
    const char* label;
  };
  const Case cases[] = {
      {Meanwhile::StoredOnlyCommitted, "a stored-only value, committed before the change event is back"},
      {Meanwhile::StoredOnlyCommitting, "a stored-only value, committing when the change event is back"},
      {Meanwhile::Update, "an update"},
  };
  auto bus = eventbus::Eventbus::create();
  // The state machine's event task and lanes run only when the test runs
  // them, so the change event waits where the test leaves it.
  asio::io_context events;
  auto sm = StateMachine::create(events.get_executor(), bus, store_.state());
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string did = "e" + std::to_string(++n);
    const std::string id = did + ".attr.1";
    rt_.run(sm.init_state(did, testing::make_device(did, {{id, json(0)}})->attributes(), MissingValue::DefaultValue));
    Told told(sm, id);

    bus.publish(eventbus::AttrReportEvent{id, json(1), 1});
    // One handler at a time until the report's value is in memory: its change
    // event has been published then, and is not back on the lane yet.
    events.restart();
    while (sm.read_attr(id) != json(1)) ASSERT_EQ(events.run_one_for(qarno::testing::kPatience), 1u);

    // A write whose commit comes back to an executor that runs only when the
    // test runs it.
    asio::io_context parked;
    std::optional<std::future<tl::expected<void, StoreAttrError>>> committing;
    switch (c.meanwhile) {
      case Meanwhile::StoredOnlyCommitted: EXPECT_TRUE(rt_.run(sm.store_attr(id, json(2), told.callback()))); break;
      case Meanwhile::StoredOnlyCommitting: {
        WriteLock lock(db_file());
        committing = asio::co_spawn(parked, sm.store_attr(id, json(2), told.callback()), asio::use_future);
        parked.poll();
        break;
      }
      case Meanwhile::Update: rt_.run(sm.update_attr(id, json(2), "")); break;
    }
    events.restart();
    events.poll();  // the change event is handled
    if (committing) {
      parked.restart();
      parked.run_for(qarno::testing::kPatience);
      ASSERT_EQ(committing->wait_for(0s), std::future_status::ready);
      EXPECT_TRUE(committing->get());
    }
    EXPECT_EQ(sm.read_attr(id), json(2)) << "the report's older value came back";
    EXPECT_EQ(told.take(), c.meanwhile == Meanwhile::Update ? std::vector<json>{} : std::vector<json>{2});
  }
}

TEST(StoreFailureKinds, FromTheStoresErrors) {
  using repository::db::DbError;
  using repository::errors::RepositoryError;
  struct Case {
    RepositoryError error;
    StoreFailure kind;
    const char* label;
  };
  const Case cases[] = {
      {DbError::sqlite(13, 13, "database or disk is full"), StoreFailure::Full, "full"},
      {DbError::sqlite(8, 8, "attempt to write a readonly database"), StoreFailure::ReadOnly, "read_only"},
      {DbError::sqlite(8, 1032, "attempt to write a readonly database"), StoreFailure::ReadOnly, "read_only"},
      {DbError::sqlite(10, 778, "disk I/O error"), StoreFailure::IoError, "io_error"},
      {DbError::sqlite(14, 14, "unable to open database file"), StoreFailure::IoError, "io_error"},
      {DbError::sqlite(5, 5, "database is locked"), StoreFailure::Busy, "busy"},
      {DbError::pool_timed_out(), StoreFailure::Busy, "busy"},
      {DbError::sqlite(19, 1811, "refused"), StoreFailure::Other, "other"},
      {DbError::decode("not text"), StoreFailure::Other, "other"},
      {RepositoryError::bad_request("no"), StoreFailure::Other, "other"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error.debug_string());
    EXPECT_EQ(classify(c.error), c.kind);
    EXPECT_EQ(to_string(c.kind), c.label);
  }
}

// A store on a volume the test fills and frees.
class FullStore : public ::testing::Test {
 protected:
  StoreResult store_and_wait(StateWriter& writer, std::string key, json value) {
    return rt_.run(writer.store_and_wait(std::move(key), std::move(value)));
  }
  std::uint64_t counted(StoreFailure kind) const {
    return metrics::core_metrics::get_store_failure_metrics()->get_or_create({kind}).load();
  }
  std::optional<json> stored(const std::string& key) const {
    auto text = store_.raw(key);
    if (!text) return std::nullopt;
    return json::parse(*text);
  }

  testing::FullDisk disk_;  // before the store, whose connections must see it
  qarno::testing::LogCapture logs_;
  AsyncRunner rt_{4};
  TestStore store_{disk_.dir()};
};

// The writer's own notion of now, moved by the test.
class TestClock {
 public:
  StateWriter::Clock clock() {
    return [this] { return std::chrono::steady_clock::time_point(std::chrono::nanoseconds(now_.load())); };
  }
  void advance(std::chrono::nanoseconds span) { now_ += span.count(); }

 private:
  std::atomic<std::int64_t> now_{0};
};

TEST_F(FullStore, RefusedValuesAreCountedAndLoggedOncePerKindAMinuteWithTheNumberSinceTheLastLine) {
  {
    auto lease = repository::db::connect_file(store_.file(), repository::db::OpenMode::ReadWrite)->acquire();
    ASSERT_TRUE(lease);
    lease->db().exec(
        "CREATE TRIGGER refuse_bad BEFORE INSERT ON qarno_state WHEN NEW.key = 'bad' "
        "BEGIN SELECT RAISE(ABORT, 'refused'); END");
  }
  TestClock clock;
  auto counts = metrics::core_metrics::make_store_failure_metrics();
  StateWriter writer(store_.state(), {clock.clock(), counts});
  auto refused = [&](const std::string& key) {
    auto r = store_and_wait(writer, key, json(1));
    return r ? std::optional<StoreFailure>() : r.error();
  };
  const std::string full = "ERROR Storing attribute values failed (full): database or disk is full; "
                           "values not stored since the last such line: ";

  disk_.fill();
  EXPECT_EQ(refused("a.1"), StoreFailure::Full);
  EXPECT_EQ(refused("a.2"), StoreFailure::Full);
  EXPECT_EQ(refused("a.3"), StoreFailure::Full);
  // Another kind has a pace of its own.
  EXPECT_EQ(refused("bad"), StoreFailure::Other);
  clock.advance(std::chrono::seconds(59));
  EXPECT_EQ(refused("a.4"), StoreFailure::Full);
  clock.advance(std::chrono::seconds(1));
  EXPECT_EQ(refused("a.5"), StoreFailure::Full);
  EXPECT_EQ(logs_.lines_of("qarno_core::state::state_writer"),
            (std::vector<std::string>{
                full + "1",
                "ERROR Storing attribute values failed (other): refused; values not stored since the last such line: 1",
                full + "4"}));
  EXPECT_EQ(counts->get_or_create({StoreFailure::Full}).load(), 5u);
  EXPECT_EQ(counts->get_or_create({StoreFailure::Other}).load(), 1u);
  EXPECT_EQ(writer.stats().failed, 6u);

  // Once there is room again, values are stored without a restart.
  disk_.free();
  EXPECT_TRUE(store_and_wait(writer, "a.6", json(6)));
  EXPECT_EQ(stored("a.6"), json(6));
  EXPECT_EQ(stored("a.5"), std::nullopt);
  EXPECT_EQ(logs_.lines_of("qarno_core::state::state_writer").size(), 3u);
}

// The process's family, which /metrics serves, is the writer's by default.
TEST_F(FullStore, RefusedValuesAreCountedInTheFamilyServedAtMetrics) {
  metrics::LockedRegistry registry;
  registry.registry.register_metric("qarno_state_store_failures", "help",
                                    metrics::core_metrics::get_store_failure_metrics());
  const auto before = counted(StoreFailure::Full);
  {
    StateWriter writer(store_.state());
    disk_.fill();
    for (int i = 0; i < 3; ++i) writer.store("k." + std::to_string(i), json(i));
    rt_.run(writer.flush());
  }
  const auto body = metrics::metrics_handler(registry).body;
  EXPECT_NE(body.find("qarno_state_store_failures_total{kind=\"full\"} " + std::to_string(before + 3) + "\n"),
            std::string::npos)
      << body;
}

// A value only the store keeps is taken once it is stored; a device's report
// is the device's truth and is taken at once, stored or not.
TEST_F(FullStore, AStoredOnlyValueTheStoreRefusesLeavesTheValueBeforeAndAReportStaysCurrent) {
  auto bus = eventbus::Eventbus::create();
  auto sm = StateMachine::create(rt_.executor(), bus, store_.state());
  ASSERT_TRUE(store_.state().upsert("d.attr.1", json(1)));
  rt_.run(sm.init_state("v", testing::make_device("v", {{"v.attr.1", json(false)}})->attributes(),
                        MissingValue::DefaultValue));
  rt_.run(sm.init_state("d", testing::make_device("d", {{"d.attr.1", json(0)}})->attributes()));
  const auto before = counted(StoreFailure::Full);

  disk_.fill();
  auto refused = rt_.run(sm.store_attr("v.attr.1", json(true)));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), StoreAttrError::Refused);
  EXPECT_EQ(sm.read_attr("v.attr.1"), json(false)) << "reads show what a restart would";
  EXPECT_EQ(stored("v.attr.1"), std::nullopt);

  bus.publish(eventbus::AttrReportEvent{"d.attr.1", json(2)});
  // The report and the change event it causes may share one refused write.
  ASSERT_TRUE(qarno::testing::eventually([&] { return counted(StoreFailure::Full) >= before + 2; }));
  EXPECT_EQ(sm.read_attr("d.attr.1"), json(2));
  EXPECT_EQ(stored("d.attr.1"), json(1));
  EXPECT_EQ(logs_.count_prefix("Storing attribute values failed (full)"), 1u) << "one line a minute";

  disk_.free();
  EXPECT_TRUE(rt_.run(sm.store_attr("v.attr.1", json(true))));
  EXPECT_EQ(sm.read_attr("v.attr.1"), json(true));
  EXPECT_EQ(stored("v.attr.1"), json(true));
  bus.publish(eventbus::AttrReportEvent{"d.attr.1", json(3)});
  EXPECT_TRUE(qarno::testing::eventually([&] { return stored("d.attr.1") == json(3); }));

  auto none = rt_.run(sm.store_attr("nowhere", json(1)));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), StoreAttrError::NoState);
}

// A value the store refuses never enters memory, so it is never told.
TEST_F(FullStore, AStoredOnlyValueTheStoreRefusesIsNotTold) {
  auto bus = eventbus::Eventbus::create();
  auto sm = StateMachine::create(rt_.executor(), bus, store_.state());
  rt_.run(sm.init_state("v", testing::make_device("v", {{"v.attr.1", json(false)}})->attributes(),
                        MissingValue::DefaultValue));
  Told told(sm, "v.attr.1");
  disk_.fill();
  auto refused = rt_.run(sm.store_attr("v.attr.1", json(true), told.callback()));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), StoreAttrError::Refused);
  EXPECT_TRUE(told.take().empty());
  disk_.free();
  EXPECT_TRUE(rt_.run(sm.store_attr("v.attr.1", json(true), told.callback())));
  EXPECT_EQ(told.take(), std::vector<json>{true});
}

// Concurrent values of one attribute: whatever the store refuses and in
// whatever order the commits come back, memory ends with what the store
// holds, and that is a value that was reported stored.
TEST_F(FullStore, ConcurrentValuesOfOneAttributeLeaveMemoryAndStoreAlike) {
  auto bus = eventbus::Eventbus::create();
  auto sm = StateMachine::create(rt_.executor(), bus, store_.state());
  rt_.run(sm.init_state("v", testing::make_device("v", {{"v.attr.1", json(-1)}})->attributes(),
                        MissingValue::DefaultValue));
  ASSERT_TRUE(rt_.run(sm.store_attr("v.attr.1", json(-1))));
  bool saw_refusal = false;
  bool saw_success = false;
  constexpr int kWrites = 200;
  // A round's values mostly share one transaction, which meets one state of
  // the volume: rounds go on until both states were met (the bound only
  // ends a hang, such as a flapping thread that never gets to run).
  const auto deadline = std::chrono::steady_clock::now() + qarno::testing::kPatience;
  for (int round = 0; !(saw_refusal && saw_success) && std::chrono::steady_clock::now() < deadline; ++round) {
    SCOPED_TRACE(round);
    std::set<int> taken = {sm.read_attr("v.attr.1")->get<int>()};
    std::vector<std::future<tl::expected<void, StoreAttrError>>> writes;
    {
      // The volume fills and frees itself while the values go in.
      std::jthread flapping([this](std::stop_token stop) {
        // Time is the point: the volume changes state at a pace the writes
        // can meet in both states.
        while (!stop.stop_requested()) {
          disk_.fill();
          std::this_thread::sleep_for(std::chrono::microseconds(300));
          disk_.free();
          std::this_thread::sleep_for(std::chrono::microseconds(300));
        }
      });
      for (int i = 0; i < kWrites; ++i)
        writes.push_back(asio::co_spawn(rt_.executor(), sm.store_attr("v.attr.1", json(round * kWrites + i)),
                                        asio::use_future));
      for (int i = 0; i < kWrites; ++i) {
        ASSERT_EQ(writes[i].wait_for(30s), std::future_status::ready);
        if (writes[i].get()) {
          saw_success = true;
          taken.insert(round * kWrites + i);
        } else {
          saw_refusal = true;
        }
      }
    }
    disk_.free();
    const auto memory = sm.read_attr("v.attr.1");
    EXPECT_EQ(memory, stored("v.attr.1"));
    EXPECT_TRUE(taken.contains(memory->get<int>())) << *memory;
  }
  EXPECT_TRUE(saw_refusal && saw_success) << "the volume never changed state during a round";

  // With reports of the same attribute between them (a report is taken at
  // once, a stored-only value once committed), and a store that keeps
  // everything.
  std::vector<std::future<void>> updates;
  std::vector<std::future<tl::expected<void, StoreAttrError>>> writes;
  for (int i = 0; i < kWrites; ++i) {
    if (i % 2 == 0)
      writes.push_back(asio::co_spawn(rt_.executor(), sm.store_attr("v.attr.1", json(i)), asio::use_future));
    else
      updates.push_back(asio::co_spawn(rt_.executor(), sm.update_attr("v.attr.1", json(i), ""), asio::use_future));
  }
  for (auto& w : writes) {
    ASSERT_EQ(w.wait_for(30s), std::future_status::ready);
    EXPECT_TRUE(w.get());
  }
  for (auto& u : updates) ASSERT_EQ(u.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(sm.read_attr("v.attr.1"), stored("v.attr.1"));
}

}  // namespace
}  // namespace qarno::core::state
