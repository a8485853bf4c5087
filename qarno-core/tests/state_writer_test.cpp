#include "qarno-core/src/state/state_writer.hpp"

#include "qarno-core/src/state/state_machine.hpp"
#include "qarno-core/tests/support/async.hpp"
#include "qarno-core/tests/support/core_fixture.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/waiting.hpp"

#include <SQLiteCpp/Database.h>
#include <gtest/gtest.h>

#include <future>
#include <optional>
#include <thread>

namespace qarno::core::state {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using nlohmann::json;
using testing::AsyncRunner;
using testing::TestStore;

// Holds the store's write lock from a connection of its own until released,
// so the writer's transaction waits in SQLite's busy handler meanwhile.
class WriteLock {
 public:
  explicit WriteLock(const std::filesystem::path& file) : db_(file.string(), SQLite::OPEN_READWRITE) {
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
  bool store_and_wait(StateWriter& writer, std::string key, json value) {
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
  EXPECT_FALSE(bad.get());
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

}  // namespace
}  // namespace qarno::core::state
