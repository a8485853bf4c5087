/*
 * Tests schema migration. db_utils turns TableDef and ColumnDef descriptions into CREATE TABLE and
 * CREATE INDEX text and runs it through a SchemaManager over one lease, printing each outcome to
 * stdout. migrator_up takes the list held in a MigrationsCell, checks it against the names
 * recorded in qarno_migrations, then runs each pending migration's up in list order and records
 * it. A cell yields its list only once, so a second run needs reset, and the process-wide cell
 * stops the process if it is taken twice or added to after the take. FakeMigration records its
 * calls so tests can see which migrations ran.
 */
#include "qarno-repository/src/entity/qarno_area.hpp"
#include "qarno-repository/src/entity/qarno_device_config.hpp"
#include "qarno-repository/src/entity/qarno_state.hpp"
#include "qarno-repository/src/migration.hpp"
#include "qarno-repository/src/migration/db_utils.hpp"
#include "tests/support/log_capture.hpp"

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>

namespace qarno::repository::migration {
namespace {

using db_utils::IndexKind;
using entity::ColumnDef;
using entity::TableDef;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Each call builds a new pool over its own in-memory database, so tests never see each other's
// tables.
db::DbConnection memory_db() {
  auto conn = db::connect_memory();
  EXPECT_TRUE(conn.has_value());
  return std::move(*conn);
}

// name -> sql of every table and index in the schema.
std::map<std::string, std::string> schema(const db::DbConnection& conn) {
  auto lease = conn.acquire();
  std::map<std::string, std::string> out;
  // The engine stores NULL sql for indexes it makes itself, so coalesce keeps every map value a
  // string. Names starting with sqlite_ are the engine's internal tables.
  SQLite::Statement q(lease->db(), "SELECT name, coalesce(sql, '') FROM sqlite_master WHERE name NOT LIKE 'sqlite_%'");
  while (q.executeStep()) out[q.getColumn(0).getString()] = q.getColumn(1).getString();
  return out;
}

std::vector<std::string> recorded(const db::DbConnection& conn) {
  auto lease = conn.acquire();
  std::vector<std::string> out;
  // rowid order is insertion order, which here is the order the migrations were applied.
  SQLite::Statement q(lease->db(), "SELECT name FROM qarno_migrations ORDER BY rowid");
  while (q.executeStep()) out.push_back(q.getColumn(0).getString());
  return out;
}

// Records each call; optionally fails.
class FakeMigration final : public Migration {
 public:
  FakeMigration(std::string name, std::vector<std::string>* calls, bool fail = false)
      : name_(std::move(name)), calls_(calls), fail_(fail) {}
  std::string_view name() const override { return name_; }
  tl::expected<void, db::DbError> up(SchemaManager&) const override {
    // The name is recorded before the failure, so a failing migration still appears in calls.
    calls_->push_back(name_);
    if (fail_) return tl::unexpected(db::DbError::custom("boom"));
    return {};
  }
  tl::expected<void, db::DbError> down(SchemaManager&) const override { return {}; }

 private:
  std::string name_;
  // Not owned; the vector must outlive the migration list.
  std::vector<std::string>* calls_;
  bool fail_;
};

MigrationList fakes(std::vector<std::string>* calls, std::initializer_list<std::pair<const char*, bool>> items) {
  MigrationList list;
  // Each pair gives a migration name and whether its up fails.
  for (auto [name, fail] : items) list.push_back(std::make_unique<FakeMigration>(name, calls, fail));
  return list;
}

// --- statements ------------------------------------------------------------

constexpr ColumnDef kRuleColumns[] = {
    {.name = "rule_id", .sql_type = "bigint", .primary_key = true, .auto_increment = true},
    {.name = "temp_id", .sql_type = "text"},
    {.name = "note", .sql_type = "text", .optional = true},
};
// An optional primary key drops NOT NULL, and default_sql is pasted after DEFAULT as it stands, as
// the bridge case below shows.
constexpr ColumnDef kBridgeColumns[] = {
    {.name = "bridge_id", .sql_type = "integer", .optional = true, .primary_key = true},
    {.name = "pairings", .sql_type = "varchar", .default_sql = "'[]'"},
    {.name = "status_flag", .sql_type = "integer", .default_sql = "0"},
    {.name = "max_peers", .sql_type = "integer", .optional = true},
};
// The quote inside the name exercises identifier escaping.
constexpr ColumnDef kOddColumns[] = {{.name = "we\"ird", .sql_type = "text", .unique = true}};

TEST(CreateTableStatement, ExactText) {
  // For rule, bigint with auto_increment becomes "integer NOT NULL PRIMARY KEY AUTOINCREMENT",
  // while qarno_area's key without auto_increment keeps bigint. A quote inside a name is doubled
  // within the double quotes.
  struct Case {
    TableDef table;
    const char* sql;
  } cases[] = {
      {entity::qarno_state::kTable,
       R"(CREATE TABLE IF NOT EXISTS "qarno_state" ( "key" varchar NOT NULL PRIMARY KEY, "value" varchar NOT NULL, "update_time" datetime_text NOT NULL ))"},
      {entity::qarno_area::kTable,
       R"(CREATE TABLE IF NOT EXISTS "qarno_area" ( "id" bigint NOT NULL PRIMARY KEY, "name" text NOT NULL, "normalized_name" text NOT NULL UNIQUE, "picture" text, "aliases" text, "floor_id" text, "sort_order" integer NOT NULL, "created_at" text NOT NULL, "updated_at" text NOT NULL ))"},
      {entity::qarno_device_config::kTable,
       R"(CREATE TABLE IF NOT EXISTS "qarno_device_config" ( "did" varchar NOT NULL PRIMARY KEY, "area" bigint ))"},
      {TableDef{"rule", kRuleColumns},
       R"(CREATE TABLE IF NOT EXISTS "rule" ( "rule_id" integer NOT NULL PRIMARY KEY AUTOINCREMENT, "temp_id" text NOT NULL, "note" text ))"},
      {TableDef{"bridge", kBridgeColumns},
       R"(CREATE TABLE IF NOT EXISTS "bridge" ( "bridge_id" integer PRIMARY KEY, "pairings" varchar NOT NULL DEFAULT '[]', "status_flag" integer NOT NULL DEFAULT 0, "max_peers" integer ))"},
      {TableDef{"t\"x", kOddColumns}, R"(CREATE TABLE IF NOT EXISTS "t""x" ( "we""ird" text NOT NULL UNIQUE ))"},
  };
  for (const auto& c : cases) EXPECT_EQ(db_utils::create_table_statement(c.table), c.sql);
}

TEST(CreateIndexStatement, ExactTextPerKind) {
  // Only the table's name reaches the statement. The index columns are never checked against
  // kRuleColumns, which has no "did".
  const TableDef t{"miot_device", kRuleColumns};
  EXPECT_EQ(db_utils::create_index_statement("uk_did", t, {"did"}, IndexKind::Unique),
            R"(CREATE UNIQUE INDEX "uk_did" ON "miot_device" ("did"))");
  EXPECT_EQ(db_utils::create_index_statement("idx", t, {"a", "b"}, IndexKind::Plain),
            R"(CREATE INDEX "idx" ON "miot_device" ("a", "b"))");
  // Primary and FullText have no index form of their own here: Primary produces a unique index and
  // FullText a plain one.
  EXPECT_EQ(db_utils::create_index_statement("p", t, {"a"}, IndexKind::Primary),
            R"(CREATE UNIQUE INDEX "p" ON "miot_device" ("a"))");
  EXPECT_EQ(db_utils::create_index_statement("f", t, {"a"}, IndexKind::FullText),
            R"(CREATE INDEX "f" ON "miot_device" ("a"))");
}

// --- utilities against the engine ---------------------------------------------

TEST(CreateTableIndex, SecondCreationPrintsTheEngineErrorAndSucceeds) {
  auto conn = memory_db();
  auto lease = conn.acquire();
  SchemaManager manager(*lease);
  const TableDef rule{"rule", kRuleColumns};
  ::testing::internal::CaptureStdout();
  // create_one_table prints a success line, and create_table_index prints the table, the index
  // name and the quoted column list.
  ASSERT_TRUE(db_utils::create_one_table(manager, rule).has_value());
  ASSERT_TRUE(db_utils::create_table_index(manager, "idx_two", rule, {"temp_id", "note"}, IndexKind::Plain));
  // Reusing the index name makes the engine refuse. The refusal text is printed, yet the call
  // still reports success.
  auto again = db_utils::create_table_index(manager, "idx_two", rule, {"temp_id"}, IndexKind::Unique);
  // A column the table lacks is a real failure. Its engine text, which names the column, is
  // printed as well.
  auto bad_column = db_utils::create_table_index(manager, "idx_bad", rule, {"nope"}, IndexKind::Plain);
  std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_TRUE(again.has_value());
  ASSERT_FALSE(bad_column.has_value());
  EXPECT_EQ(out,
            "创建表格成功:rule\n"
            "成功创建索引,表格:rule,索引名:idx_two,索引列:[\"temp_id\", \"note\"]\n"
            "index idx_two already exists\n" +
                bad_column.error().to_string() + "\n");
  EXPECT_THAT(bad_column.error().to_string(), HasSubstr("nope"));
}

TEST(CreateOneTable, EngineRefusalIsPrintedAndAnswered) {
  auto conn = memory_db();
  auto lease = conn.acquire();
  SchemaManager manager(*lease);
  // The same column name twice is refused by the engine when the table is created.
  constexpr ColumnDef twice[] = {{.name = "a", .sql_type = "text"}, {.name = "a", .sql_type = "text"}};
  ::testing::internal::CaptureStdout();
  auto r = db_utils::create_one_table(manager, TableDef{"dup", twice});
  std::string out = ::testing::internal::GetCapturedStdout();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), db::DbError::Kind::Sqlite);
  // The only output is the error's own text, with no success line.
  EXPECT_EQ(out, r.error().to_string() + "\n");
  EXPECT_THAT(out, HasSubstr("duplicate column name"));
}

// --- the runner -----------------------------------------------------------------

TEST(MigratorUp, FreshDatabaseThenNothingPending) {
  auto conn = memory_db();
  qarno::testing::LogCapture logs{spdlog::level::debug};
  // core_migrations holds the two built-in migrations, both named in the log lines below.
  MigrationsCell cell(core_migrations());

  ::testing::internal::CaptureStdout();
  // migrator_up takes the list out of the cell, leaving the cell empty.
  ASSERT_TRUE(migrator_up(conn, cell).has_value());
  std::string out = ::testing::internal::GetCapturedStdout();

  // The second migration's statements find their tables and change nothing,
  // but still report success.
  EXPECT_EQ(out,
            "创建表格成功:qarno_state\n创建表格成功:qarno_area\n创建表格成功:qarno_device_config\n"
            "创建表格成功:qarno_area\n创建表格成功:qarno_device_config\n");
  // Runner lines go to the migration logger, and each migration's own line goes to a child logger
  // named after it.
  EXPECT_THAT(logs.lines(),
              ElementsAre("qarno_repository::migration|info|Applying all pending migrations",
                          "qarno_repository::migration|info|Applying migration 'm20260124_000001_create_table'",
                          "qarno_repository::migration::m20260124_000001_create_table|info|开始第一次初始化数据库----------",
                          "qarno_repository::migration|info|Migration 'm20260124_000001_create_table' has been applied",
                          "qarno_repository::migration|info|Applying migration 'm20260328_000002_qarno_area'",
                          "qarno_repository::migration::m20260328_000002_qarno_area|info|创建 qarno_area / qarno_device_config 表",
                          "qarno_repository::migration|info|Migration 'm20260328_000002_qarno_area' has been applied"));
  EXPECT_THAT(recorded(conn), ElementsAre("m20260124_000001_create_table", "m20260328_000002_qarno_area"));

  // The schema as the engine keeps it: the statements without IF NOT EXISTS.
  auto s = schema(conn);
  for (const TableDef* t :
       {&entity::qarno_state::kTable, &entity::qarno_area::kTable, &entity::qarno_device_config::kTable}) {
    std::string expected = db_utils::create_table_statement(*t);
    // 14 is the length of "IF NOT EXISTS ", which the engine does not keep in sqlite_master.
    expected.replace(expected.find("IF NOT EXISTS "), 14, "");
    EXPECT_EQ(s[std::string(t->name)], expected);
  }

  // A second run of the same list (next start of the process).
  qarno::testing::LogCapture logs2{spdlog::level::debug};
  // The first run took the list, so the cell is filled again, the way a new process start would.
  cell.reset(core_migrations());
  ::testing::internal::CaptureStdout();
  ASSERT_TRUE(migrator_up(conn, cell).has_value());
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  EXPECT_THAT(logs2.lines(), ElementsAre("qarno_repository::migration|info|No pending migrations"));
  EXPECT_EQ(recorded(conn).size(), 2u);
}

TEST(MigratorUp, AppliesOnlyPendingInListOrderNotNameOrder) {
  auto conn = memory_db();
  std::vector<std::string> calls;
  MigrationsCell first(fakes(&calls, {{"m3_c", false}, {"m1_a", false}}));
  ASSERT_TRUE(migrator_up(conn, first));
  // The second list repeats the two applied names, so only m9_z and m2_b are pending.
  MigrationsCell second(fakes(&calls, {{"m3_c", false}, {"m1_a", false}, {"m9_z", false}, {"m2_b", false}}));
  ASSERT_TRUE(migrator_up(conn, second));
  // calls spans both runs, so each migration ran exactly once, and m2_b ran after m9_z even though
  // its name sorts earlier.
  EXPECT_THAT(calls, ElementsAre("m3_c", "m1_a", "m9_z", "m2_b"));
  EXPECT_THAT(recorded(conn), ElementsAre("m3_c", "m1_a", "m9_z", "m2_b"));
}

TEST(MigratorUp, RecordedNameMissingFromListRefusesBeforeApplyingAnything) {
  auto conn = memory_db();
  {
    auto lease = conn.acquire();
    // Writes the record table by hand, including two names the list below lacks.
    lease->db().exec(
        R"(CREATE TABLE "qarno_migrations" ( "name" varchar NOT NULL PRIMARY KEY, "applied_at" bigint NOT NULL );
           INSERT INTO qarno_migrations VALUES ('m_gone_b', 1), ('m_gone_a', 2), ('m_kept', 3))");
  }
  std::vector<std::string> calls;
  MigrationsCell cell(fakes(&calls, {{"m_kept", false}, {"m_new", false}}));
  auto r = migrator_up(conn, cell);
  ASSERT_FALSE(r.has_value());
  // Every missing name is reported, one per line, and m_gone_a comes before m_gone_b even though
  // it was inserted after it.
  EXPECT_EQ(r.error().to_string(),
            "Migration file of version 'm_gone_a' is missing, this migration has been applied but its file is missing\n"
            "Migration file of version 'm_gone_b' is missing, this migration has been applied but its file is missing");
  // The check happens before any up runs, so m_new is neither run nor recorded.
  EXPECT_TRUE(calls.empty());
  EXPECT_EQ(recorded(conn).size(), 3u);
}

TEST(MigratorUp, FailureStopsTheRunAndKeepsEarlierRecords) {
  auto conn = memory_db();
  std::vector<std::string> calls;
  MigrationsCell cell(fakes(&calls, {{"m1", false}, {"m2", true}, {"m3", false}}));
  auto r = migrator_up(conn, cell);
  ASSERT_FALSE(r.has_value());
  // The migration's own error comes back unchanged.
  EXPECT_EQ(r.error().to_string(), "boom");
  // m3 never runs once m2 has failed.
  EXPECT_THAT(calls, ElementsAre("m1", "m2"));
  // m1's record, written before m2 ran, is kept.
  EXPECT_THAT(recorded(conn), ElementsAre("m1"));
}

// A migration whose table cannot be created is not recorded as applied.
class BadTableMigration final : public Migration {
 public:
  std::string_view name() const override { return "m_bad_table"; }
  tl::expected<void, db::DbError> up(SchemaManager& m) const override {
    // Neither column is auto_increment, so both keep PRIMARY KEY and the engine refuses the table.
    static constexpr ColumnDef cols[] = {{.name = "id", .sql_type = "bigint", .primary_key = true},
                                         {.name = "id2", .sql_type = "bigint", .primary_key = true}};
    return db_utils::create_one_table(m, TableDef{"two_keys", cols});
  }
  tl::expected<void, db::DbError> down(SchemaManager&) const override { return {}; }
};

TEST(MigratorUp, TableCreationFailureFailsTheMigration) {
  auto conn = memory_db();
  MigrationList list;
  list.push_back(std::make_unique<BadTableMigration>());
  MigrationsCell cell(std::move(list));
  ::testing::internal::CaptureStdout();
  auto r = migrator_up(conn, cell);
  std::string out = ::testing::internal::GetCapturedStdout();
  ASSERT_FALSE(r.has_value());
  // create_one_table printed the engine's refusal, and its error became the migration's error.
  EXPECT_THAT(out, HasSubstr("has more than one primary key"));
  // recorded() succeeds, so the record table exists even though no migration was applied.
  EXPECT_TRUE(recorded(conn).empty());
}

TEST(MigratorUp, DuplicateNameInListIsRefused) {
  auto conn = memory_db();
  std::vector<std::string> calls;
  MigrationsCell cell(fakes(&calls, {{"m1", false}, {"m1", false}}));
  // The repeated name is refused before any migration runs.
  EXPECT_FALSE(migrator_up(conn, cell).has_value());
  EXPECT_TRUE(calls.empty());
}

// --- the process-wide list -----------------------------------------------------

TEST(MigrationsCell, AppendKeepsOrderAndRefusesAfterTake) {
  std::vector<std::string> calls;
  MigrationsCell cell(fakes(&calls, {{"a", false}}));
  // append succeeds while the list has not yet been taken.
  EXPECT_TRUE(cell.append(fakes(&calls, {{"b", false}, {"c", false}})));
  auto list = cell.take();
  ASSERT_TRUE(list.has_value());
  std::vector<std::string_view> names;
  for (const auto& m : *list) names.push_back(m->name());
  EXPECT_THAT(names, ElementsAre("a", "b", "c"));
  // A second take yields nothing, and an append after the take is refused without stopping the
  // process.
  EXPECT_FALSE(cell.take().has_value());
  EXPECT_FALSE(cell.append(fakes(&calls, {{"d", false}})));
}

TEST(GlobalMigrationsDeathTest, TakingTwiceAndRegisteringAfterTheRunStopTheProcess) {
  // The threadsafe style runs each death check in a freshly started copy of the test binary, so
  // threads left by earlier tests do not matter to the child.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Each block refills the global cell first, since an earlier test may already have taken it.
  EXPECT_EXIT(
      {
        global_migrations().reset(core_migrations());
        (void)Migrator::migrations();
        (void)Migrator::migrations();
      },
      ::testing::ExitedWithCode(1), "Migrations can only be taken once");
  // Registering after the take is the second way the process is stopped.
  EXPECT_EXIT(
      {
        global_migrations().reset(core_migrations());
        (void)Migrator::migrations();
        register_migrations({});
      },
      ::testing::ExitedWithCode(1), "MIGRATIONS has been taken");
}

TEST(GlobalMigrations, RegisteredMigrationsRunAfterTheCoreOnes) {
  auto conn = memory_db();
  std::vector<std::string> calls;
  // Other tests may have taken the global list, so it is refilled before registering.
  global_migrations().reset(core_migrations());
  register_migrations(fakes(&calls, {{"m20260208_000001_create_home_info", false}}));
  // Registration order, not name order, decides where a migration runs.
  register_migrations(fakes(&calls, {{"m20260128_000001_create_table", false}}));
  ::testing::internal::CaptureStdout();
  // With no argument, migrator_up runs the global list: the core migrations, then the two
  // registered ones in registration order.
  ASSERT_TRUE(qarno::repository::migrator_up(conn).has_value());
  ::testing::internal::GetCapturedStdout();
  EXPECT_THAT(recorded(conn), ElementsAre("m20260124_000001_create_table", "m20260328_000002_qarno_area",
                                          "m20260208_000001_create_home_info", "m20260128_000001_create_table"));
  // Restores the global cell to just the core list for the tests that run afterwards.
  global_migrations().reset(core_migrations());
}

}  // namespace
}  // namespace qarno::repository::migration
