/*
 * Tests QarnoStateRepository over a migrated store from MigratedStoreTest. upsert writes a key's
 * JSON value as text along with the current time, and get_value reads it back as an optional Json,
 * which is empty for a missing row or for text that does not parse. Helpers read raw rows so tests
 * can check the stored text itself, and rows written by hand check how get_value treats values it
 * did not write.
 */
#include "qarno-common/src/json.hpp"
#include "qarno-common/src/time.hpp"
#include "qarno-repository/src/migration.hpp"
#include "qarno-repository/src/repository.hpp"
#include "qarno-repository/tests/store_fixture.hpp"
#include "tests/support/waiting.hpp"

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <thread>

namespace qarno::repository::repository {
namespace {

using qarno::common::Json;

class StateRepositoryTest : public testing::MigratedStoreTest {
 protected:
  struct Row {
    std::string value;
    std::string update_time;
  };
  // Reads every row for the key directly, so a test sees both the stored text and how many rows
  // exist.
  std::vector<Row> rows(const std::string& key) {
    auto lease = conn_->acquire();
    SQLite::Statement q(lease->db(), "SELECT value, update_time FROM qarno_state WHERE key = ?");
    q.bind(1, key);
    std::vector<Row> out;
    while (q.executeStep()) out.push_back({q.getColumn(0).getString(), q.getColumn(1).getString()});
    return out;
  }
  const QarnoStateRepository& repo() { return repos_->qarno_state_repository; }
};

TEST_F(StateRepositoryTest, RoundTripKeepsValueAndNumberKind) {
  // Stored text is compact JSON with object keys sorted. Floats keep a fractional part, so 1.0
  // stays a float, and the largest unsigned 64-bit value is kept exactly.
  struct Case {
    Json value;
    const char* stored;
  } cases[] = {
      {Json(nullptr), "null"},
      {Json(true), "true"},
      {Json(1), "1"},
      {Json(-7), "-7"},
      {Json(1.0), "1.0"},
      {Json(0.25), "0.25"},
      {Json(18446744073709551615ULL), "18446744073709551615"},
      {Json("on"), "\"on\""},
      {Json("客厅 \"灯\""), "\"客厅 \\\"灯\\\"\""},
      {Json::parse(R"({"b":[1,2.5,"x"],"a":{"c":null}})"), R"({"a":{"c":null},"b":[1,2.5,"x"]})"},
  };
  int i = 0;
  for (const auto& c : cases) {
    // A new key per case, so each upsert inserts a fresh row.
    const std::string key = "mijia.1.attr.2." + std::to_string(i++);
    ASSERT_TRUE(repo().upsert(key, c.value).has_value());
    auto stored = rows(key);
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0].value, c.stored);
    auto back = repo().get_value(key);
    ASSERT_TRUE(back.has_value()) << back.error().to_string();
    ASSERT_TRUE(back->has_value()) << c.stored;  // null is a value, not an absence
    EXPECT_TRUE(qarno::common::json_equal(**back, c.value)) << c.stored << " read back as " << (*back)->dump();
    // 1 and 1.0 must come back as an integer and a float respectively, not merely as equal
    // numbers.
    EXPECT_EQ((*back)->is_number_float(), c.value.is_number_float()) << c.stored;
  }
}

TEST_F(StateRepositoryTest, SecondUpsertReplacesValueAndTime) {
  ASSERT_TRUE(repo().upsert("k", Json(1)));
  auto first = rows("k");
  // The clock must have moved on for the second write to carry another time.
  ASSERT_TRUE(qarno::testing::eventually([&] {
    return qarno::common::time::to_datetime_text(qarno::common::time::now_utc()) != first[0].update_time;
  }));
  auto before = qarno::common::time::now_utc();
  ASSERT_TRUE(repo().upsert("k", Json("two")));
  auto after = qarno::common::time::now_utc();
  auto second = rows("k");
  ASSERT_EQ(second.size(), 1u);
  EXPECT_EQ(second[0].value, "\"two\"");
  EXPECT_NE(second[0].update_time, first[0].update_time);
  auto t = qarno::common::time::parse_datetime_text(second[0].update_time);
  ASSERT_TRUE(t.has_value()) << second[0].update_time;
  // The stored time lies between the two readings taken around the write.
  EXPECT_LE(before, *t);
  EXPECT_LE(*t, after);
}

TEST_F(StateRepositoryTest, AbsentRowAndNonJsonTextReadAsNone) {
  auto none = repo().get_value("nothing");
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());
  // Empty text, an object with a repeated key, two values and truncated JSON all read as no value
  // rather than as an error.
  for (const char* text : {"not json", "", "{\"a\":1,\"a\":2}", "1 2", "[1,"}) {
    exec("DELETE FROM qarno_state");
    auto lease = conn_->acquire();
    // Written by hand so the value need not be JSON at all.
    SQLite::Statement ins(lease->db(), "INSERT INTO qarno_state VALUES ('k', ?, '2026-03-28 10:00:00')");
    ins.bind(1, text);
    ins.exec();
    auto r = repo().get_value("k");
    ASSERT_TRUE(r.has_value()) << text;
    EXPECT_FALSE(r->has_value()) << text;
  }
}

TEST_F(StateRepositoryTest, RowThatDoesNotFitTheRecordIsADatabaseError) {
  // A blob in place of text, or a time that does not parse, fails the whole read as a
  // DatabaseError, unlike text that is not JSON.
  for (const char* sql : {"INSERT INTO qarno_state VALUES ('k', x'3132', '2026-03-28 10:00:00')",
                          "INSERT INTO qarno_state VALUES ('k', '1', 'yesterday')"}) {
    exec("DELETE FROM qarno_state");
    exec(sql);
    auto r = repo().get_value("k");
    ASSERT_FALSE(r.has_value()) << sql;
    EXPECT_EQ(r.error().kind(), errors::RepositoryError::Kind::DatabaseError);
    EXPECT_EQ(r.error().to_string().rfind("database error ", 0), 0u) << r.error().to_string();
  }
}

TEST_F(StateRepositoryTest, KeysAreBoundNotSpliced) {
  // Pasted into the SQL, this text would end the statement and drop the table. Stored as a bound
  // value, it is just a key.
  const std::string evil = "x'); DROP TABLE qarno_state; --";
  ASSERT_TRUE(repo().upsert(evil, Json(5)));
  auto r = repo().get_value(evil);
  ASSERT_TRUE(r.has_value() && r->has_value());
  EXPECT_TRUE(qarno::common::json_equal(**r, Json(5)));
  // The text before the quote does not become a key of its own.
  EXPECT_FALSE(repo().get_value("x")->has_value());
}

TEST_F(StateRepositoryTest, ParallelWritersLeaveOneRowPerKey) {
  std::vector<std::jthread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([this, t] {
      for (int i = 0; i < 50; ++i) {
        // 8 threads share 5 keys, for 400 upserts in all.
        auto r = repo().upsert("key" + std::to_string(i % 5), Json(t * 1000 + i));
        EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().to_string());
      }
    });
  }
  for (auto& th : threads) th.join();
  auto lease = conn_->acquire();
  SQLite::Statement q(lease->db(), "SELECT count(*) FROM qarno_state");
  ASSERT_TRUE(q.executeStep());
  // Every upsert either updated an existing row or inserted its key's only row, leaving exactly 5.
  EXPECT_EQ(q.getColumn(0).getInt(), 5);
}

}  // namespace
}  // namespace qarno::repository::repository
