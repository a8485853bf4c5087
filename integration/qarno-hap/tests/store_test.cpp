// The HomeKit tables: their migration, the two repositories, and the bridge
// store (pairings, and the configuration built from a bridge row).

#include "integration/qarno-hap/src/db/migration.hpp"
#include "integration/qarno-hap/src/db/migration/m20260128_000001_create_table.hpp"
#include "integration/qarno-hap/src/db/repository.hpp"
#include "integration/qarno-hap/src/storage/db_storage.hpp"
#include "integration/qarno-hap/tests/test_util.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/migration_support.hpp"
#include "tests/support/temp_dir.hpp"

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <thread>

namespace qarno::hap {
namespace {

using ::testing::ElementsAre;
using db::entity::hap_accessory::kVirtualDeviceId;
using db::types::BridgeCategory;
using qarno::common::time::parse_rfc3339;
using qarno::common::time::UtcTime;
using qarno::repository::db::DbConnection;
using storage::DbStorage;
using types::pairing::Pairing;
using types::pairing::Permissions;
namespace bridge_entity = db::entity::hap_bridge;
namespace accessory_entity = db::entity::hap_accessory;

// value() throws if the text does not parse, so a bad timestamp literal ends the test at once.
UtcTime at(const char* text) { return parse_rfc3339(text).value(); }

using qarno::testing::schema;

// Runs `up` of the HomeKit migration on its own.
std::pair<bool, std::vector<std::string>> run_up(const DbConnection& conn) {
  // Returns whether up succeeded and the migration's messages, one per table.
  return qarno::testing::run_migration_up(db::migration::m20260128_000001_create_table::Migration{}, conn);
}

void exec(const DbConnection& conn, const std::string& sql) {
  // The lease is held for the whole exec, so the statement runs on the acquired connection.
  auto lease = conn.acquire();
  lease->db().exec(sql);
}

// A migrated store in a file of its own, as the hub uses it.
class HapStore : public ::testing::Test {
 protected:
  // Each test gets a fresh file in its own temporary directory. value() throws if the file cannot
  // be opened, and the tables are created before the repositories are made.
  void SetUp() override {
    conn_ = qarno::repository::db::connect_file(dir_.path() / "data.db",
                                                qarno::repository::db::OpenMode::ReadWriteCreate)
                .value();
    ASSERT_TRUE(run_up(*conn_).first);
    repo_ = db::make_hap_repository(*conn_);
  }

  const db::repository::HapBridgeRepository& bridges() const { return repo_->bridge_repository; }
  const db::repository::HapAccessoryRepository& accessories() const { return repo_->accessory_repository; }

  qarno::testing::TempDir dir_;
  std::optional<DbConnection> conn_;
  db::HapRepository repo_;
};

// RFC 8032, test 1.
constexpr const char* kSecretHex = "9d68b2611d09c6f951f6cec145ff2f35cd9047342d34e1508eb9f3485dc22c1f";
constexpr const char* kPublicHex = "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a";

// Builds a complete, valid bridge row with id-based name. The half second in create_at checks that
// sub-second times survive a round trip.
bridge_entity::Model bridge_row(std::int64_t id, std::uint16_t port = 0) {
  bridge_entity::Model m;
  m.bridge_id = id;
  m.pin_code = "03145154";
  m.port = port;
  m.category = BridgeCategory::Bridge;
  m.name = "Qarno Bridge " + std::to_string(id);
  m.mac = "0E:B2:2D:4B:8E:9A";
  m.setup_id = "7OSX";
  m.disabled = false;
  m.pairings = "[]";
  m.device_ed25519_keypair = std::string(kSecretHex) + kPublicHex;
  m.configuration_number = 3;
  m.status_flag = 1;
  m.max_peers = std::nullopt;
  m.create_at = at("2026-01-28T10:00:00.5+00:00");
  m.update_at = at("2026-01-28T11:00:00+00:00");
  return m;
}

// A second run of up still succeeds and prints the same two messages, yet the schema stays
// identical, so an existing table is left as it is.
TEST(HapMigration, CreatesBothTablesAndARerunChangesNothing) {
  auto conn = qarno::repository::db::connect_memory().value();
  qarno::testing::LogCapture logs{spdlog::level::debug};
  auto first = run_up(conn);
  EXPECT_TRUE(first.first);
  EXPECT_THAT(first.second, ElementsAre("创建表格成功:hap_bridge", "创建表格成功:hap_accessory"));
  // Only the first run's log is checked: its single info line is expected.
  EXPECT_THAT(logs.lines(),
              ElementsAre("qarno_hap::db::migration::m20260128_000001_create_table|info|初始化hap数据库----------"));
  const std::map<std::string, std::string> expected = {
      {"hap_bridge",
       "CREATE TABLE \"hap_bridge\" ( \"bridge_id\" integer PRIMARY KEY, \"pin_code\" varchar NOT NULL, \"port\" "
       "integer NOT NULL, \"category\" varchar NOT NULL, \"name\" varchar NOT NULL, \"mac\" varchar NOT NULL, "
       "\"setup_id\" varchar NOT NULL, \"disabled\" boolean NOT NULL, \"pairings\" varchar NOT NULL DEFAULT '[]', "
       "\"device_ed25519_keypair\" varchar NOT NULL, \"configuration_number\" integer NOT NULL, \"status_flag\" "
       "integer NOT NULL DEFAULT 0, \"max_peers\" integer, \"create_at\" datetime_text NOT NULL, \"update_at\" "
       "datetime_text NOT NULL )"},
      {"hap_accessory",
       "CREATE TABLE \"hap_accessory\" ( \"aid\" integer PRIMARY KEY, \"device_id\" varchar(255) NOT NULL, "
       "\"bridge_id\" bigint NOT NULL, \"disabled\" boolean NOT NULL, \"memo\" varchar, \"create_at\" varchar NOT "
       "NULL, \"update_at\" varchar NOT NULL )"},
  };
  // The bridge table stores times as datetime_text, while the accessory table stores them as
  // varchar.
  EXPECT_EQ(schema(conn), expected);

  auto second = run_up(conn);
  EXPECT_TRUE(second.first);
  EXPECT_THAT(second.second, ElementsAre("创建表格成功:hap_bridge", "创建表格成功:hap_accessory"));
  EXPECT_EQ(schema(conn), expected);
  EXPECT_EQ(db::migration::hap_migrations().front()->name(), "m20260128_000001_create_table");
}

// On a read-only file both CREATE statements fail. up still tries the second table after the first
// fails, and each failure message contains "readonly".
TEST(HapMigration, AFailingTableFailsTheMigrationAfterTryingTheOther) {
  qarno::testing::TempDir dir;
  {
    // The read-write connection lives only in this block, so it is closed before the same file is
    // reopened read-only.
    auto rw = qarno::repository::db::connect_file(dir.path() / "ro.db",
                                                  qarno::repository::db::OpenMode::ReadWriteCreate);
    ASSERT_TRUE(rw.has_value());
    exec(*rw, "CREATE TABLE other (x integer)");
  }
  auto conn = qarno::repository::db::connect_file(dir.path() / "ro.db", qarno::repository::db::OpenMode::ReadOnly);
  ASSERT_TRUE(conn.has_value());
  auto r = run_up(*conn);
  EXPECT_FALSE(r.first);
  // Each table's failure is printed; neither is reported as created.
  ASSERT_EQ(r.second.size(), 2u);
  EXPECT_THAT(r.second, ::testing::Each(::testing::HasSubstr("readonly")));
}

// The insert gives neither pairings, status_flag nor max_peers, so the column defaults '[]', 0 and
// NULL are read back. The timestamps are plain 'YYYY-MM-DD HH:MM:SS' text, which the repository
// must also parse.
TEST_F(HapStore, DefaultsOfARowInsertedWithoutPairingsAndStatusFlag) {
  exec(*conn_,
       "INSERT INTO hap_bridge (bridge_id, pin_code, port, category, name, mac, setup_id, disabled, "
       "device_ed25519_keypair, configuration_number, create_at, update_at) VALUES (7, '03145154', 0, 'Bridge', "
       "'b', 'AA:BB:CC:DD:EE:FF', 'ABCD', 0, 'k', 1, '2026-01-28 10:00:00', '2026-01-28 10:00:00')");
  auto row = bridges().get_by_bridge_id(7).value();
  ASSERT_TRUE(row.has_value());
  EXPECT_EQ(row->pairings, "[]");
  EXPECT_EQ(row->status_flag, 0);
  EXPECT_EQ(row->max_peers, std::nullopt);
}

TEST_F(HapStore, BridgeRowsRoundTrip) {
  auto a = bridge_row(1, 21064);
  a.max_peers = 8;
  auto b = bridge_row(2, 0);
  b.disabled = true;
  b.category = BridgeCategory::TelevisionStreamingStick;
  ASSERT_TRUE(bridges().save(a));
  ASSERT_TRUE(bridges().save(b));
  EXPECT_EQ(bridges().get_by_bridge_id(1).value(), a);
  EXPECT_EQ(bridges().get_by_bridge_id(3).value(), std::nullopt);
  EXPECT_EQ(bridges().list().value(), (std::vector<bridge_entity::Model>{a, b}));
  // get_enabled leaves out b because b is disabled.
  EXPECT_EQ(bridges().get_enabled().value(), (std::vector<bridge_entity::Model>{a}));

  // save only inserts: saving an existing bridge_id fails.
  auto dup = bridges().save(a);
  ASSERT_FALSE(dup);
  ASSERT_NE(dup.error().cause(), nullptr);
  // 19 is SQLite's SQLITE_CONSTRAINT result code, raised here by the duplicate primary key.
  EXPECT_EQ(dup.error().cause()->code(), 19);

  b.name = "renamed";
  b.disabled = false;
  b.update_at = at("2026-02-01T00:00:00+00:00");
  ASSERT_TRUE(bridges().update_model(b));
  EXPECT_EQ(bridges().get_by_bridge_id(2).value(), b);
  // update_model on a row that does not exist reports failure rather than inserting it.
  EXPECT_FALSE(bridges().update_model(bridge_row(9)));

  ASSERT_TRUE(bridges().delete_by_bridge_id(1));
  // Deleting an id that is already gone still succeeds.
  ASSERT_TRUE(bridges().delete_by_bridge_id(1));  // already gone: no error
  EXPECT_EQ(bridges().list().value(), (std::vector<bridge_entity::Model>{b}));
}

TEST_F(HapStore, SingleColumnUpdatesLeaveEverythingElse) {
  const auto a = bridge_row(1);
  ASSERT_TRUE(bridges().save(a));
  ASSERT_TRUE(bridges().update_configuration_number(1, 99));
  ASSERT_TRUE(bridges().update_pairings_and_status_flag(1, "[1]", 0));
  auto row = bridges().get_by_bridge_id(1).value().value();
  auto expected = a;
  expected.configuration_number = 99;
  expected.pairings = "[1]";
  expected.status_flag = 0;
  EXPECT_EQ(row, expected);

  ASSERT_TRUE(bridges().update_pairings(1, "[2]"));
  // reset_pairing_state writes pairings "[]" and status_flag 1 together, overwriting the "[2]"
  // written just before.
  ASSERT_TRUE(bridges().reset_pairing_state(1));
  expected.pairings = "[]";
  expected.status_flag = 1;
  EXPECT_EQ(bridges().get_by_bridge_id(1).value().value(), expected);

  // Each single-column update of a missing bridge fails with the same "None of the records are
  // updated" error, rather than succeeding silently.
  for (auto r : {bridges().update_configuration_number(5, 1), bridges().update_pairings(5, "[]"),
                 bridges().update_pairings_and_status_flag(5, "[]", 1), bridges().reset_pairing_state(5)}) {
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), "database error None of the records are updated");
  }
}

// apply_changes writes only the fields set in BridgeChanges. A pairing stored after read_before
// was taken therefore survives a rename.
TEST_F(HapStore, AppliedChangesWriteOnlyTheirColumnsAndKeepAPairingStoredMeanwhile) {
  auto a = bridge_row(1, 21070);
  a.max_peers = 4;
  ASSERT_TRUE(bridges().save(a));
  // What an update read before the running bridge stored a pairing.
  const auto read_before = bridges().get_by_bridge_id(1).value().value();
  ASSERT_TRUE(bridges().update_pairings_and_status_flag(1, R"([{"id":"c"}])", 0));

  db::repository::BridgeChanges rename;
  rename.name = "客厅桥";
  rename.update_at = at("2026-03-01T00:00:00+00:00");
  auto renamed = bridges().apply_changes(1, rename);
  ASSERT_TRUE(renamed.has_value());
  // The outer level is the query's success; the inner optional is whether the row exists.
  ASSERT_TRUE(renamed->has_value());
  auto expected = read_before;
  expected.name = "客厅桥";
  expected.pairings = R"([{"id":"c"}])";
  expected.status_flag = 0;
  expected.update_at = rename.update_at;
  EXPECT_EQ(**renamed, expected);
  EXPECT_EQ(bridges().get_by_bridge_id(1).value().value(), expected);

  db::repository::BridgeChanges all;
  all.pin_code = "12344321";
  all.port = 0;
  all.category = BridgeCategory::Lightbulb;
  all.disabled = true;
  all.status_flag = 3;
  all.max_peers = 9;
  // clear_pairings empties the list, but the status_flag of 3 set in the same change is kept
  // rather than reset to 1.
  all.clear_pairings = true;
  all.update_at = at("2026-03-02T00:00:00+00:00");
  auto changed = bridges().apply_changes(1, all).value().value();
  expected.pin_code = "12344321";
  expected.port = 0;
  expected.category = BridgeCategory::Lightbulb;
  expected.disabled = true;
  expected.status_flag = 3;
  expected.max_peers = 9;
  expected.pairings = "[]";
  expected.update_at = all.update_at;
  EXPECT_EQ(changed, expected);

  // A missing id gives an empty optional, not an error, and creates no row.
  EXPECT_EQ(bridges().apply_changes(5, rename).value(), std::nullopt);
  EXPECT_EQ(bridges().list().value().size(), 1u);
}

TEST_F(HapStore, PortsOfEveryRowInStoreOrder) {
  for (auto [id, port] : {std::pair{1, 0}, {2, 21065}, {3, 21065}}) {
    auto row = bridge_row(id, static_cast<std::uint16_t>(port));
    row.disabled = id == 3;
    ASSERT_TRUE(bridges().save(row));
  }
  // Disabled rows and repeated ports are both included, in the order the rows were stored.
  EXPECT_EQ(bridges().select_all_ports().value(), (std::vector<std::uint16_t>{0, 21065, 21065}));
}

TEST_F(HapStore, ARowWithAnUnknownCategoryFailsItsOwnReadOnly) {
  ASSERT_TRUE(bridges().save(bridge_row(1)));
  ASSERT_TRUE(bridges().save(bridge_row(2)));
  // Category text is matched exactly, so lower-case 'bridge' is not the enum value stored as
  // 'Bridge'.
  exec(*conn_, "UPDATE hap_bridge SET category = 'bridge' WHERE bridge_id = 1");
  EXPECT_EQ(bridges().get_by_bridge_id(1).error().to_string(),
            "database error unexpected value for BridgeCategory enum: bridge");
  // The lists drop the unreadable row instead of failing the whole read.
  EXPECT_EQ(bridges().list().value(), (std::vector<bridge_entity::Model>{bridge_row(2)}));
  EXPECT_EQ(bridges().get_enabled().value(), (std::vector<bridge_entity::Model>{bridge_row(2)}));
}

// Three bridges (ids 1 to 3, ports 21101 to 21103) and three accessories of
// bridge 7 (aids 1 to 3); each case spoils row 2 of one table. The reads of
// several rows answer the other two and log one line naming the row; the
// single-row read of row 2 still fails.
struct UnreadableRowCase {
  // Name of the read under test, used only in the trace.
  const char* read;
  // SQL that makes row 2 of one table unreadable.
  const char* spoil;
  // Runs the multi-row read and returns the keys it answered, which should be 1 and 3.
  std::function<std::vector<std::int64_t>(const db::HapRepository&)> all;
  // True when the single-row read of key 2 fails.
  std::function<bool(const db::HapRepository&)> one_fails;
  // The one log line the multi-row read is expected to write.
  const char* line;
};

// A failed read adds a non-fatal failure and returns no keys, so the caller's comparison with {1,
// 3} fails as well.
template <class Row, class Key>
std::vector<std::int64_t> keys_of(const tl::expected<std::vector<Row>, qarno::repository::errors::RepositoryError>& rows,
                                  Key key) {
  std::vector<std::int64_t> out;
  if (!rows) {
    ADD_FAILURE() << rows.error().to_string();
    return out;
  }
  for (const auto& row : *rows) out.push_back(key(row));
  return out;
}

// Each case uses a new database file, so one case's damage never reaches the next.
TEST_F(HapStore, OneUnreadableRowIsLeftOutOfEveryReadOfSeveralRows) {
  auto bridge_ids = [](const db::repository::HapBridgeRepository::Result<std::vector<bridge_entity::Model>>& rows) {
    return keys_of(rows, [](const bridge_entity::Model& m) { return m.bridge_id; });
  };
  auto aids = [](const db::repository::HapAccessoryRepository::Result<std::vector<accessory_entity::Model>>& rows) {
    return keys_of(rows, [](const accessory_entity::Model& m) { return m.aid; });
  };
  auto bridge_fails = [](const db::HapRepository& r) { return !r->bridge_repository.get_by_bridge_id(2).has_value(); };
  auto accessory_fails = [](const db::HapRepository& r) { return !r->accessory_repository.find_by_id(2).has_value(); };
  const UnreadableRowCase cases[] = {
      {"list", "UPDATE hap_bridge SET category = 'bridge' WHERE bridge_id = 2",
       [&](const db::HapRepository& r) { return bridge_ids(r->bridge_repository.list()); }, bridge_fails,
       "Skipping unreadable row of 'hap_bridge' (bridge_id 2): field 'category'"},
      {"get_enabled", "UPDATE hap_bridge SET port = 70000 WHERE bridge_id = 2",
       [&](const db::HapRepository& r) { return bridge_ids(r->bridge_repository.get_enabled()); }, bridge_fails,
       "Skipping unreadable row of 'hap_bridge' (bridge_id 2): field 'port'"},
      {"get_enabled", "UPDATE hap_bridge SET max_peers = 4294967296 WHERE bridge_id = 2",
       [&](const db::HapRepository& r) { return bridge_ids(r->bridge_repository.get_enabled()); }, bridge_fails,
       "Skipping unreadable row of 'hap_bridge' (bridge_id 2): field 'max_peers'"},
      {"select_all_ports", "UPDATE hap_bridge SET port = -1 WHERE bridge_id = 2",
       [](const db::HapRepository& r) {
         std::vector<std::int64_t> out;
         const auto ports = r->bridge_repository.select_all_ports();
         if (ports)
           for (auto port : *ports) out.push_back(port - 21100);
         return out;
       },
       bridge_fails, "Skipping unreadable row of 'hap_bridge' (bridge_id 2): field 'port'"},
      {"accessory list", "UPDATE hap_accessory SET create_at = 'never' WHERE aid = 2",
       [&](const db::HapRepository& r) { return aids(r->accessory_repository.list()); }, accessory_fails,
       "Skipping unreadable row of 'hap_accessory' (aid 2): field 'create_at'"},
      {"get_by_bridge_id", "UPDATE hap_accessory SET device_id = X'00' WHERE aid = 2",
       [&](const db::HapRepository& r) { return aids(r->accessory_repository.get_by_bridge_id(7)); }, accessory_fails,
       "Skipping unreadable row of 'hap_accessory' (aid 2): field 'device_id'"},
      // This read keeps the row's place, answered by its key and column.
      {"get_enabled_by_bridge_id", "UPDATE hap_accessory SET update_at = 5 WHERE aid = 2",
       [](const db::HapRepository& r) {
         std::vector<std::int64_t> out;
         auto answers = r->accessory_repository.get_enabled_by_bridge_id(7);
         if (!answers || answers->size() != 3u) return out;
         // Unlike the other reads, this one keeps a slot for the bad row: an UnreadableRow
         // carrying the key as text and the column name.
         EXPECT_EQ((*answers)[1], tl::unexpected(qarno::repository::sql::UnreadableRow{"2", "update_at"}));
         for (const auto& answer : *answers)
           if (answer) out.push_back(answer->aid);
         return out;
       },
       accessory_fails, "Skipping unreadable row of 'hap_accessory' (aid 2): field 'update_at'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.read) + ": " + c.spoil);
    qarno::testing::TempDir dir;
    auto conn = qarno::repository::db::connect_file(dir.path() / "data.db",
                                                    qarno::repository::db::OpenMode::ReadWriteCreate)
                    .value();
    ASSERT_TRUE(run_up(conn).first);
    auto repo = db::make_hap_repository(conn);
    for (std::int64_t id = 1; id <= 3; ++id) {
      // The three accessories all belong to bridge 7, which has no bridge row. disabled is left at
      // the Model's default, and the get_enabled case needs that default to count as enabled.
      ASSERT_TRUE(repo->bridge_repository.save(bridge_row(id, static_cast<std::uint16_t>(21100 + id))));
      ASSERT_TRUE(repo->accessory_repository.save(accessory_entity::Model{.aid = id, .device_id = "mijia." + std::to_string(id),
                                                                   .bridge_id = 7, .memo = std::nullopt, .create_at = at("2026-01-01T00:00:00Z"),
                                                                   .update_at = at("2026-01-01T00:00:00Z")}));
    }
    exec(conn, c.spoil);

    // Capture starts after setup and the spoiling update, so the single expected record is the
    // read's own skip line.
    qarno::testing::LogCapture logs;
    EXPECT_EQ(c.all(repo), (std::vector<std::int64_t>{1, 3}));
    EXPECT_EQ(logs.count(c.line), 1u) << logs.all();
    EXPECT_EQ(logs.records().size(), 1u) << logs.all();
    EXPECT_TRUE(c.one_fails(repo));
  }
}

TEST_F(HapStore, AccessoryRowsRoundTrip) {
  UtcTime now = at("2026-03-01T12:00:00+00:00");
  // The clock returns now by reference; apply_memo stamps update_at from it.
  db::repository::HapAccessoryRepository repo(*conn_, [&] { return now; });
  accessory_entity::Model a{.aid = -7,
                     .device_id = "mijia.123",
                     .bridge_id = 1,
                     .disabled = false,
                     .memo = "kitchen",
                     .create_at = at("2026-01-01T00:00:00+00:00"),
                     .update_at = at("2026-01-01T00:00:00+00:00")};
  accessory_entity::Model b{.aid = 8,
                     .device_id = std::string(kVirtualDeviceId),
                     .bridge_id = 1,
                     .disabled = true,
                     .memo = std::nullopt,
                     .create_at = a.create_at,
                     .update_at = a.update_at};
  accessory_entity::Model c = a;
  c.aid = 9;
  c.bridge_id = 2;
  for (const auto& row : {a, b, c}) ASSERT_TRUE(repo.save(row));
  // A second save with aid -7 fails on the existing key. Negative aids are stored like any other.
  EXPECT_FALSE(repo.save(a));

  EXPECT_EQ(repo.find_by_id(-7).value(), a);
  EXPECT_EQ(repo.find_by_id(10).value(), std::nullopt);
  EXPECT_EQ(repo.list().value(), (std::vector<accessory_entity::Model>{a, b, c}));
  EXPECT_EQ(repo.get_by_bridge_id(1).value(), (std::vector<accessory_entity::Model>{a, b}));
  // b is disabled and c belongs to bridge 2, so only a is answered.
  EXPECT_EQ(repo.get_enabled_by_bridge_id(1).value(), (std::vector<qarno::repository::sql::RowAnswer<accessory_entity::Model>>{a}));
  EXPECT_EQ(repo.count_by_bridge_id(1).value(), 2u);

  ASSERT_TRUE(repo.apply_memo(a, std::nullopt));
  auto changed = repo.find_by_id(-7).value().value();
  EXPECT_EQ(changed.memo, std::nullopt);
  EXPECT_EQ(changed.update_at, now);
  // apply_memo rewrites memo and update_at but keeps create_at.
  EXPECT_EQ(changed.create_at, a.create_at);
  accessory_entity::Model missing = a;
  missing.aid = 99;
  // Changing the memo of a missing aid reports failure.
  EXPECT_FALSE(repo.apply_memo(missing, "x"));

  ASSERT_TRUE(repo.delete_by_aid(8));
  ASSERT_TRUE(repo.delete_by_aid(8));
  // delete_by_bridge_id returns the number of rows removed; only c belonged to bridge 2.
  EXPECT_EQ(repo.delete_by_bridge_id(2).value(), 1u);
  EXPECT_EQ(repo.list().value().size(), 1u);
}

// Ids differ only in byte 0, so each n up to 255 gives a distinct pairing; byte 15 keeps every id
// non-zero. The public key is filled with n.
Pairing pairing_of(std::uint8_t n, Permissions permissions = Permissions::Admin) {
  Pairing p;
  p.id.data[0] = n;
  p.id.data[15] = 0xAA;
  p.permissions = permissions;
  p.public_key.fill(n);
  return p;
}

// Adding a pairing moves status_flag from the row's 1 to 0. Each upsert logs the pairing's debug
// form at info level.
TEST_F(HapStore, PairingsAreAddedReplacedInPlaceAndRemoved) {
  ASSERT_TRUE(bridges().save(bridge_row(1)));
  DbStorage store(bridges(), 1);
  qarno::testing::LogCapture logs;

  ASSERT_TRUE(store.upset_pairing(pairing_of(1)));
  ASSERT_TRUE(store.upset_pairing(pairing_of(2)));
  EXPECT_EQ(logs.lines_of("qarno_hap::storage::db_storage"),
            (std::vector<std::string>{"INFO upset pairing: " + pairing_of(1).debug_string(),
                                      "INFO upset pairing: " + pairing_of(2).debug_string()}));
  auto row = bridges().get_by_bridge_id(1).value().value();
  EXPECT_EQ(row.pairings, types::pairing::pairings_to_json({pairing_of(1), pairing_of(2)}));
  EXPECT_EQ(row.status_flag, 0);

  // The same id again: replaced where it stands, the list does not grow.
  auto user = pairing_of(1, Permissions::User);
  user.public_key.fill(0x77);
  ASSERT_TRUE(store.upset_pairing(user));
  // The replaced pairing keeps its first place in the list.
  EXPECT_EQ(store.list_pairings().value(), (std::vector<Pairing>{user, pairing_of(2)}));
  EXPECT_EQ(store.count_pairings().value(), 2u);
  EXPECT_EQ(store.load_pairing(pairing_of(2).id).value(), pairing_of(2));
  EXPECT_EQ(store.load_pairing(pairing_of(3).id).error().kind(), HapError::Kind::PairingNotFound);

  // Removing one of two leaves the status flag as stored.
  ASSERT_TRUE(bridges().update_pairings_and_status_flag(1, bridges().get_by_bridge_id(1)->value().pairings, 4));
  ASSERT_TRUE(store.delete_pairing(user.id));
  row = bridges().get_by_bridge_id(1).value().value();
  EXPECT_EQ(row.pairings, types::pairing::pairings_to_json({pairing_of(2)}));
  EXPECT_EQ(row.status_flag, 4);

  // An unknown id writes the list back unchanged.
  ASSERT_TRUE(store.delete_pairing(pairing_of(9).id));
  EXPECT_EQ(bridges().get_by_bridge_id(1).value()->pairings, row.pairings);

  // The last one: "[]" and the status flag 1.
  ASSERT_TRUE(store.delete_pairing(pairing_of(2).id));
  row = bridges().get_by_bridge_id(1).value().value();
  EXPECT_EQ(row.pairings, "[]");
  EXPECT_EQ(row.status_flag, 1);
  EXPECT_EQ(store.count_pairings().value(), 0u);

  // An unknown id on an empty list still writes the status flag 1.
  ASSERT_TRUE(bridges().update_pairings_and_status_flag(1, "[]", 0));
  ASSERT_TRUE(store.delete_pairing(pairing_of(9).id));
  EXPECT_EQ(bridges().get_by_bridge_id(1).value()->status_flag, 1);
}

TEST_F(HapStore, PairingStoreFailures) {
  // No row has bridge_id 42, so reads, upserts and deletes all fail with AccessoryNotFound.
  DbStorage missing(bridges(), 42);
  EXPECT_EQ(missing.list_pairings().error().kind(), HapError::Kind::AccessoryNotFound);
  EXPECT_EQ(missing.upset_pairing(pairing_of(1)).error().kind(), HapError::Kind::AccessoryNotFound);
  EXPECT_EQ(missing.delete_pairing(pairing_of(1).id).error().kind(), HapError::Kind::AccessoryNotFound);

  auto broken = bridge_row(1);
  // An id given as a number does not parse as a pairing, so every operation fails with Json.
  broken.pairings = "[{\"id\":1}]";
  ASSERT_TRUE(bridges().save(broken));
  DbStorage store(bridges(), 1);
  EXPECT_EQ(store.count_pairings().error().kind(), HapError::Kind::Json);
  EXPECT_EQ(store.load_pairing(pairing_of(1).id).error().kind(), HapError::Kind::Json);
  EXPECT_EQ(store.upset_pairing(pairing_of(1)).error().kind(), HapError::Kind::Json);
  EXPECT_EQ(store.delete_pairing(pairing_of(1).id).error().kind(), HapError::Kind::Json);
  // A Json failure leaves the stored text untouched, even for the write operations.
  EXPECT_EQ(bridges().get_by_bridge_id(1).value()->pairings, broken.pairings);  // nothing written

  // Spoiling the category turns the row read into a storage error, and the store logs it once.
  exec(*conn_, "UPDATE hap_bridge SET category = 'nope'");
  qarno::testing::LogCapture logs;
  EXPECT_EQ(store.list_pairings().error().kind(), HapError::Kind::Storage);
  EXPECT_EQ(logs.count_prefix("bridge store error: database error unexpected value"), 1u);
}

// Controllers pairing at once, and pairings removed meanwhile: every change
// lands, whichever thread and connection makes it.
TEST_F(HapStore, ConcurrentPairingChangesOfOneBridgeLoseNothing) {
  ASSERT_TRUE(bridges().save(bridge_row(1)));
  constexpr int kThreads = 8;
  constexpr int kPerThread = 12;
  // Pairings every thread removes again after adding them.
  auto removed = [](int n) { return n % 3 == 0; };
  std::vector<std::jthread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // Each thread has its own store object, as each connection task would.
      DbStorage store(db::repository::HapBridgeRepository(*conn_), 1);
      for (int i = 0; i < kPerThread; ++i) {
        const int n = t * kPerThread + i;
        if (!store.upset_pairing(pairing_of(static_cast<std::uint8_t>(n)))) ++failures;
        if (removed(n) && !store.delete_pairing(pairing_of(static_cast<std::uint8_t>(n)).id)) ++failures;
      }
    });
  }
  // The threads are joined before the list is read.
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  DbStorage store(bridges(), 1);
  auto list = store.list_pairings().value();
  std::set<int> stored;
  for (const auto& p : list) stored.insert(p.id.data[0]);
  std::set<int> expected;
  for (int n = 0; n < kThreads * kPerThread; ++n)
    if (!removed(n)) expected.insert(n);
  EXPECT_EQ(stored, expected);
  EXPECT_EQ(list.size(), expected.size());
  // Pairings remain, so the flag stays 0.
  EXPECT_EQ(bridges().get_by_bridge_id(1).value()->status_flag, 0);
}

TEST_F(HapStore, ConfigurationFromABridgeRow) {
  qarno::testing::LogCapture logs;
  auto row = bridge_row(1);
  row.category = BridgeCategory::Speaker;
  row.max_peers = 16;
  auto config = DbStorage::entity_to_config(row, 21070, std::nullopt);
  ASSERT_TRUE(config.has_value()) << config.error().to_string();
  EXPECT_EQ(config->host.to_string(), "0.0.0.0");
  EXPECT_EQ(logs.lines_of("qarno_hap::storage::db_storage"),
            std::vector<std::string>{"INFO HAP 获取本地接口 IP: 0.0.0.0"});
  EXPECT_EQ(config->port, 21070);
  EXPECT_EQ(config->name, "Qarno Bridge 1");
  EXPECT_EQ(config->pin.to_string(), "031-45-154");
  EXPECT_EQ(config->setup_id, "7OSX");
  EXPECT_EQ(config->setup_hash, "Oc3PjA==");
  EXPECT_EQ(config->max_peers, 16u);
  EXPECT_EQ(test::to_hex(config->device_ed25519_keypair->public_key()), kPublicHex);
  EXPECT_EQ(test::to_hex(config->device_ed25519_keypair->seed().span()), kSecretHex);
  const std::map<std::string, std::string> txt = {
      {"c#", "3"}, {"ff", "0"}, {"id", "0E:B2:2D:4B:8E:9A"}, {"md", "Qarno Bridge 1"}, {"pv", "1.1"},
      {"s#", "1"}, {"sf", "1"}, {"sh", "Oc3PjA=="},          {"ci", "26"}};
  EXPECT_EQ(config->txt_record_map(), txt);

  EXPECT_EQ(DbStorage::entity_to_config(row, 1, "127.0.0.1")->host.to_string(), "127.0.0.1");
  EXPECT_EQ(DbStorage::entity_to_config(row, 1, "::1")->host.to_string(), "::1");
  // Only IP address literals are accepted as hosts; a host name gives ConfigError.
  EXPECT_EQ(DbStorage::entity_to_config(row, 1, "localhost").error().kind(), HapError::Kind::ConfigError);
}

TEST_F(HapStore, ConfigurationNumbersAndStatusFlagsOfStoredValues) {
  struct Case {
    std::int32_t configuration_number, status_flag;
    std::string c, sf;
  };
  // c# is at least 1: -5 and 0 both give "1". For sf, 0, 1, 2 and 4 pass through, 3 and -1 become
  // 1, and 6 becomes 0. The atomic configuration number is the stored value clamped at 0.
  for (const auto& c : {Case{-5, 1, "1", "1"}, Case{0, 0, "1", "0"}, Case{7, 3, "7", "1"}, Case{7, 6, "7", "0"},
                        Case{7, 4, "7", "4"}, Case{7, 2, "7", "2"}, Case{INT32_MAX, -1, "2147483647", "1"}}) {
    auto row = bridge_row(1);
    row.configuration_number = c.configuration_number;
    row.status_flag = c.status_flag;
    auto config = DbStorage::entity_to_config(row, 1, std::nullopt).value();
    EXPECT_EQ(config.txt_record_map().at("c#"), c.c) << c.configuration_number;
    EXPECT_EQ(config.txt_record_map().at("sf"), c.sf) << c.status_flag;
    EXPECT_EQ(config.configuration_number->load(), static_cast<std::uint64_t>(std::max(c.configuration_number, 0)));
  }
}

TEST_F(HapStore, ConfigurationRefusesABrokenRow) {
  const std::string secret = kSecretHex, pub = kPublicHex;
  struct Case {
    std::string what;
    std::function<void(bridge_entity::Model&)> change;
    HapError::Kind kind;
  };
  // The key pair must be 128 hex digits giving 64 bytes whose second half is the public key of the
  // first. An empty value is also refused.
  const Case cases[] = {
      {"127 hex digits", [&](auto& r) { r.device_ed25519_keypair = (secret + pub).substr(1); }, HapError::Kind::Unknown},
      {"not hex", [&](auto& r) { r.device_ed25519_keypair = "x" + (secret + pub).substr(1); }, HapError::Kind::Unknown},
      {"62 bytes", [&](auto& r) { r.device_ed25519_keypair = (secret + pub).substr(4); }, HapError::Kind::Unknown},
      {"public half of another key", [&](auto& r) { r.device_ed25519_keypair = secret + std::string(64, '1'); },
       HapError::Kind::Unknown},
      {"empty key pair", [&](auto& r) { r.device_ed25519_keypair.clear(); }, HapError::Kind::Unknown},
      {"trivial setup code", [&](auto& r) { r.pin_code = "11111111"; }, HapError::Kind::PinTooEasy},
      {"signed setup code", [&](auto& r) { r.pin_code = "+3145154"; }, HapError::Kind::InvalidPin},
      {"dashed setup code", [&](auto& r) { r.pin_code = "031-45-154"; }, HapError::Kind::InvalidPin},
      {"mac", [&](auto& r) { r.mac = "0E:B2:2D:4B:8E"; }, HapError::Kind::ParseEui48},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto row = bridge_row(1);
    c.change(row);
    qarno::testing::LogCapture logs;
    auto config = DbStorage::entity_to_config(row, 1, std::nullopt);
    ASSERT_FALSE(config.has_value());
    EXPECT_EQ(config.error().kind(), c.kind);
    // No failure text carries the secret.
    EXPECT_THAT(config.error().debug_string(), ::testing::Not(::testing::HasSubstr(secret.substr(2, 20))));
    EXPECT_THAT(config.error().debug_string(), ::testing::Not(::testing::HasSubstr("3145154")));
  }
}

// debug_string shows plain fields such as bridge_id but redacts the pin and the key pair, so
// neither value appears anywhere in the text.
TEST(HapBridgeRow, DebugFormRedactsTheSecrets) {
  const auto row = bridge_row(5);
  const std::string debug = row.debug_string();
  EXPECT_THAT(debug, ::testing::HasSubstr("pin_code: <redacted>"));
  EXPECT_THAT(debug, ::testing::HasSubstr("device_ed25519_keypair: <redacted>"));
  EXPECT_THAT(debug, ::testing::HasSubstr("bridge_id: 5"));
  EXPECT_THAT(debug, ::testing::Not(::testing::HasSubstr("03145154")));
  EXPECT_THAT(debug, ::testing::Not(::testing::HasSubstr("9d61b1")));
}

}  // namespace
}  // namespace qarno::hap
