/*
 * Exercises the SQLite connection layer. connect parses a sqlite URL into a file or in-memory
 * database and opens a pool, acquire hands out a PooledConnection lease that gives its connection
 * back when it is destroyed, and stats reports the open and idle counts. The tests cover the pool
 * limits, the idle reaper, cleanup of a lease given back mid-transaction or mid-query, the
 * per-connection prepared-statement cache and the two text forms of DbError. A pool with one
 * connection can only hand it out again after the earlier lease has ended, by scope or by reset.
 */
#include "qarno-repository/src/db.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/waiting.hpp"

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <gtest/gtest.h>

#include <optional>
#include <thread>

namespace qarno::repository::db {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Returns the first column of the first row as text. It uses EXPECT rather than ASSERT because
// gtest's ASSERT macros only work in functions that return void, and it prints the SQL when no row
// comes back.
std::string read_one(PooledConnection& c, const std::string& sql) {
  SQLite::Statement q(c.db(), sql);
  EXPECT_TRUE(q.executeStep()) << sql;
  return q.getColumn(0).getString();
}

TEST(Connect, UrlForms) {
  qarno::testing::TempDir tmp;
  const std::string existing = (tmp.path() / "existing.db").string();
  { SQLite::Database db(existing, SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE); }
  // The directory carries the decoded name, while the URL below spells the space as %20. The file
  // must appear here once the escape is decoded.
  fs::create_directory(tmp.path() / "with space");

  struct Case {
    std::string url;
    bool ok;
    std::string error;  // expected text when refused ("" = any)
  } cases[] = {
      {"sqlite://" + existing, true, ""},
      {"sqlite://" + existing + "?mode=rw", true, ""},
      {"sqlite://" + existing + "?mode=ro", true, ""},
      {"sqlite://" + (tmp.path() / "new.db").string() + "?mode=rwc", true, ""},
      {"sqlite://" + (tmp.path() / "with%20space" / "x.db").string() + "?mode=rwc", true, ""},
      {"sqlite::memory:", true, ""},
      {"sqlite://:memory:", true, ""},
      {"sqlite://whatever?mode=memory", true, ""},
      {"sqlite://" + (tmp.path() / "absent.db").string(), false, "unable to open database file"},
      {"sqlite://", false, "database URL names no file"},
      {"sqlite://x.db?mode=wr", false, "unsupported database URL mode (expected ro, rw, rwc or memory)"},
      {"sqlite://x.db?journal=wal", false, "unsupported database URL option \"journal\""},
      {"sqlite://x%2.db", false, "malformed percent escape in database URL"},
      {"sqlite://x%00.db", false, "database URL path holds a NUL byte"},
      {"postgres://admin:hunter2@db/x", false, "unsupported database URL scheme \"postgres\""},
      {"admin:hunter2@db", false, "malformed database URL"},
      {"", false, "malformed database URL"},
  };
  // min_connections = 1 makes connect open a connection itself, so a file that cannot be opened is
  // refused by connect rather than by a later acquire.
  for (const auto& c : cases) {
    auto conn = connect(c.url, PoolOptions{.min_connections = 1});
    // On a mismatch, the refusal text is printed after the URL.
    EXPECT_EQ(conn.has_value(), c.ok) << c.url << (conn ? "" : " -> " + conn.error().to_string());
    if (!conn && !c.error.empty()) {
      EXPECT_EQ(conn.error().to_string(), c.error) << c.url;
    }
  }
  // rwc creates missing files, including the one under the percent-decoded directory. The plain
  // form leaves absent.db uncreated.
  EXPECT_TRUE(fs::exists(tmp.path() / "new.db"));
  EXPECT_TRUE(fs::exists(tmp.path() / "with space" / "x.db"));
  EXPECT_FALSE(fs::exists(tmp.path() / "absent.db"));
}

TEST(Connect, FileDatabaseUsesWalAndReadOnlyRefusesWrites) {
  qarno::testing::TempDir tmp;
  const std::string path = (tmp.path() / "x.db").string();
  auto rw = connect("sqlite://" + path + "?mode=rwc");
  ASSERT_TRUE(rw.has_value());
  {
    // The scope ends this lease before the read-only pool opens the same file.
    auto c = rw->acquire();
    EXPECT_EQ(read_one(*c, "PRAGMA journal_mode"), "wal");
    EXPECT_EQ(read_one(*c, "PRAGMA busy_timeout"), "5000");
    c->db().exec("CREATE TABLE t (v)");
  }
  auto ro = connect("sqlite://" + path + "?mode=ro", PoolOptions{.min_connections = 1});
  ASSERT_TRUE(ro.has_value());
  auto c = ro->acquire();
  // The ro pool opens the file created above, but the engine refuses the write, and SQLiteCpp
  // raises that as an exception.
  EXPECT_THROW(c->db().exec("INSERT INTO t VALUES (1)"), SQLite::Exception);
}

TEST(Connect, MemoryDatabaseIsSharedByThePoolOnly) {
  auto a = connect_memory();
  auto b = connect_memory();
  ASSERT_TRUE(a && b);
  {
    // Both leases are held at once, so they are two distinct connections that still see one
    // in-memory database.
    auto first = a->acquire();
    auto second = a->acquire();  // another connection of the same pool
    first->db().exec("CREATE TABLE t (v); INSERT INTO t VALUES ('shared')");
    EXPECT_EQ(read_one(*second, "SELECT v FROM t"), "shared");
  }
  // A second pool gets a database of its own, and its schema table is empty.
  auto other = b->acquire();
  EXPECT_EQ(read_one(*other, "SELECT count(*) FROM sqlite_master"), "0");
}

TEST(Pool, KeepsMinimumWaitsAtMaximumAndTimesOut) {
  // Two connections are opened at connect and sit idle, at most three can be open, and an acquire
  // that waits longer than 150 ms fails.
  auto conn = connect_memory(PoolOptions{.min_connections = 2, .max_connections = 3, .connect_timeout = 150ms});
  ASSERT_TRUE(conn.has_value());
  EXPECT_EQ(conn->stats().open, 2u);
  EXPECT_EQ(conn->stats().idle, 2u);

  // Leases kept in this vector stay out of the pool until the test ends.
  std::vector<PooledConnection> held;
  for (int i = 0; i < 3; ++i) {
    auto c = conn->acquire();
    ASSERT_TRUE(c.has_value());
    held.push_back(std::move(*c));
  }
  // The third lease opened one connection beyond the minimum.
  EXPECT_EQ(conn->stats().open, 3u);
  auto start = std::chrono::steady_clock::now();
  // All three connections are leased and the maximum is reached, so this call waits out the
  // timeout and fails.
  auto timed_out = conn->acquire();
  ASSERT_FALSE(timed_out.has_value());
  EXPECT_EQ(timed_out.error().kind(), DbError::Kind::PoolTimedOut);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 150ms);

  // A waiter gets the connection given back meanwhile: on a pool whose
  // time-out only ends a hang, so that a slow giver cannot fail the case.
  auto patient = connect_memory(PoolOptions{.min_connections = 1, .max_connections = 1,
                                            .connect_timeout = qarno::testing::kPatience});
  ASSERT_TRUE(patient.has_value());
  auto lease = patient->acquire();
  ASSERT_TRUE(lease.has_value());
  // The lease is wrapped in an optional so the other thread can give it back through reset() while
  // the main thread blocks in acquire.
  std::optional<PooledConnection> given(std::move(*lease));
  std::jthread giver([&] {
    // Pacing only: the acquire below should be waiting by then. Should it
    // come later, it finds the connection idle and the case checks less.
    std::this_thread::sleep_for(20ms);
    given.reset();
  });
  const auto waited = patient->acquire();
  giver.join();
  EXPECT_TRUE(waited.has_value());
}

TEST(Pool, IdleConnectionsBeyondMinimumAreClosed) {
  // Only connections above min_connections that stay idle for 50 ms get closed.
  auto conn = connect_memory(PoolOptions{.min_connections = 1, .max_connections = 4, .idle_timeout = 50ms});
  ASSERT_TRUE(conn.has_value());
  {
    std::vector<PooledConnection> held;
    for (int i = 0; i < 4; ++i) held.push_back(std::move(*conn->acquire()));
    EXPECT_EQ(conn->stats().open, 4u);
  }
  // Ending the scope returns all four leases, so all four are idle before the reaper acts.
  EXPECT_EQ(conn->stats().idle, 4u);
  // Polls until the reaper has closed three of them, leaving the one kept by min_connections.
  EXPECT_TRUE(qarno::testing::eventually([&] { return conn->stats().open == 1; }));
  EXPECT_EQ(conn->stats().open, 1u);
  EXPECT_EQ(conn->stats().idle, 1u);
}

TEST(Pool, LeaseLeftInATransactionIsRolledBack) {
  // With a single connection, the second acquire gets the same connection the first lease gave
  // back.
  auto conn = connect_memory(PoolOptions{.min_connections = 1, .max_connections = 1});
  ASSERT_TRUE(conn.has_value());
  {
    auto c = conn->acquire();
    c->db().exec("CREATE TABLE t (v)");
    // The lease ends with BEGIN still open and the insert uncommitted.
    c->db().exec("BEGIN; INSERT INTO t VALUES (1)");
  }
  auto c = conn->acquire();
  // The table, created before BEGIN, survives, but the row does not, so the transaction was rolled
  // back when the connection came back.
  EXPECT_EQ(read_one(*c, "SELECT count(*) FROM t"), "0");
  // A fresh BEGIN would throw if a transaction were still open.
  EXPECT_NO_THROW(c->db().exec("BEGIN; COMMIT"));
}

TEST(Pool, PreparedStatementIsReusedAndStartsClean) {
  auto conn = connect_memory(PoolOptions{.min_connections = 1, .max_connections = 1});
  ASSERT_TRUE(conn.has_value());
  auto c = conn->acquire();
  c->db().exec("CREATE TABLE t (k PRIMARY KEY, v); INSERT INTO t VALUES ('a', 1), ('b', 2)");
  // prepared caches the statement by its SQL text on this connection and returns a reference to
  // the cached statement.
  auto& insert = c->prepared("INSERT INTO t VALUES (?, ?)");
  insert.bind(1, "a");
  insert.bind(2, 9);
  // Key 'a' already exists, so this insert breaks the primary key.
  EXPECT_THROW(insert.exec(), SQLite::Exception);  // leaves the statement with an error
  auto& again = c->prepared("INSERT INTO t VALUES (?, ?)");
  // The same text gives back the same cached object.
  EXPECT_EQ(&again, &insert);
  again.bind(1, "c");  // parameter 2 was cleared: NULL
  EXPECT_NO_THROW(again.exec());
  // coalesce turns the NULL into text so read_one can compare it.
  EXPECT_EQ(read_one(*c, "SELECT coalesce(v, 'null') FROM t WHERE k = 'c'"), "null");

  // A statement left mid-result does not hold its read open past the lease.
  auto& select = c->prepared("SELECT k FROM t ORDER BY k");
  ASSERT_TRUE(select.executeStep());
  EXPECT_EQ(select.getColumn(0).getString(), "a");
  // Asking again resets the cached select, so stepping starts over at 'a' instead of going on to
  // 'b'.
  auto& select_again = c->prepared("SELECT k FROM t ORDER BY k");
  ASSERT_TRUE(select_again.executeStep());
  EXPECT_EQ(select_again.getColumn(0).getString(), "a");
}

TEST(DbError, DisplayAndDebugForms) {
  // sqlite() takes two numeric codes and the engine message, and to_string shows only the message.
  auto e = DbError::sqlite(19, 2067, "UNIQUE constraint failed: t.\"k\"");
  EXPECT_EQ(e.to_string(), "UNIQUE constraint failed: t.\"k\"");
  EXPECT_EQ(e.debug_string(), R"(Sqlite { code: 19, extended_code: 2067, message: "UNIQUE constraint failed: t.\"k\"" })");
  // The debug form quotes the text and escapes the newline as \n.
  EXPECT_EQ(DbError::custom("a\nb").debug_string(), R"(Custom("a\nb"))");
  EXPECT_EQ(DbError::pool_timed_out().to_string(), "pool timed out while waiting for an open connection");
}

}  // namespace
}  // namespace qarno::repository::db
