/*
 * Checks the SQLite layer of qarno-mijia: the two schema migrations, then the gateway, device,
 * home, room and mapping-rule repositories over an in-memory store that
 * testing::migrated_memory_store returns with both migrations already applied. Most tests build
 * their own store, write rows through a repository, then read them back or read the stored column
 * text with raw SQL to pin the exact persisted form. Repositories that stamp times take a clock
 * callback, so tests fix or step the time and check the created and updated stamps. Rows are also
 * spoiled with direct UPDATE statements: single-row reads must then fail, while multi-row reads
 * skip the row and log one line.
 */
#include "integration/qarno-mijia/src/db/migration.hpp"
#include "integration/qarno-mijia/src/db/migration/m20260208_000001_create_home_info.hpp"
#include "integration/qarno-mijia/src/db/migration/m20260317_000002_create_mapping_rule.hpp"
#include "integration/qarno-mijia/src/db/repository.hpp"
#include "integration/qarno-mijia/tests/test_support.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/migration_support.hpp"

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>

namespace qarno::mijia::db {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using qarno::common::time::parse_rfc3339;
using qarno::common::time::UtcTime;
namespace gw = entity::mijia_gateway;

// Shorthand for fixed timestamps written as RFC 3339 text.
UtcTime at(const char* text) { return parse_rfc3339(text).value(); }

using qarno::testing::schema;

// Returns whether the migration succeeded, plus the lines it reported in order.
std::pair<bool, std::vector<std::string>> run_up(const qarno::repository::migration::Migration& m,
                                                 const qarno::repository::db::DbConnection& conn) {
  return qarno::testing::run_migration_up(m, conn);
}

TEST(MijiaMigrations, CreateTheTablesWithTheirExactDdlAndLines) {
  auto conn = qarno::repository::db::connect_memory().value();
  // Captures from debug level so that each migration's info banner is recorded.
  qarno::testing::LogCapture logs{spdlog::level::debug};
  auto home = run_up(migration::m20260208_000001_create_home_info::Migration{}, conn);
  auto rule = run_up(migration::m20260317_000002_create_mapping_rule::Migration{}, conn);
  EXPECT_TRUE(home.first);
  EXPECT_TRUE(rule.first);
  // Each table and each index yields one line, in creation order; the unique index on did follows
  // its table.
  EXPECT_THAT(home.second, ElementsAre("创建表格成功:miot_device",
                                       "成功创建索引,表格:miot_device,索引名:uk_did,索引列:[\"did\"]",
                                       "创建表格成功:mijia_gateway", "创建表格成功:miot_home", "创建表格成功:miot_room"));
  EXPECT_THAT(rule.second,
              ElementsAre("创建表格成功:mijia_mapping_rule",
                          "成功创建索引,表格:mijia_mapping_rule,索引名:idx_temp_id,索引列:[\"temp_id\"]",
                          "成功创建索引,表格:mijia_mapping_rule,索引名:idx_mapping_type,索引列:[\"mapping_type\"]",
                          "成功创建索引,表格:mijia_mapping_rule,索引名:idx_disabled,索引列:[\"disabled\"]"));
  EXPECT_THAT(logs.lines(),
              ElementsAre("qarno_mijia::db::migration::m20260208_000001_create_home_info|info|初始化米家数据库----------",
                          "qarno_mijia::db::migration::m20260317_000002_create_mapping_rule|info|初始化米家 mapping rule 表----------"));

  // The exact stored DDL of every table and index, keyed by name. Any change to a column, type or
  // constraint in a migration must be mirrored here.
  const std::map<std::string, std::string> expect = {
      {"miot_device",
       R"(CREATE TABLE "miot_device" ( "id" integer PRIMARY KEY AUTOINCREMENT, "did" text NOT NULL UNIQUE, )"
       R"("uid" bigint, "token" text NOT NULL, "name" text NOT NULL, "pid" bigint NOT NULL, "room_id" bigint NOT NULL, )"
       R"("home_id" bigint, "localip" text, "mac" text, "ssid" text, "bssid" text, "rssi" bigint, "longitude" text, )"
       R"("latitude" text, "city_id" bigint, "show_mode" bigint NOT NULL, "model" text NOT NULL, )"
       R"("permit_level" bigint NOT NULL, "is_online" bigint NOT NULL, "spec_type" text, "extra" text, )"
       R"("order_time" bigint, "freq_flag" bigint NOT NULL, "hide_mode" bigint NOT NULL, "enabled" boolean, )"
       R"("gateway_id" text, "cnt" bigint NOT NULL, "com_flag" bigint NOT NULL, "car_pic_info" text, )"
       R"("create_time" datetime_text NOT NULL, "update_time" datetime_text NOT NULL ))"},
      {"uk_did", R"(CREATE UNIQUE INDEX "uk_did" ON "miot_device" ("did"))"},
      {"mijia_gateway",
       R"(CREATE TABLE "mijia_gateway" ( "virtual_did" varchar NOT NULL PRIMARY KEY, )"
       R"("created_at" datetime_text NOT NULL, "updated_at" datetime_text NOT NULL, "nickname" varchar(64), )"
       R"("uid" bigint NOT NULL, "token_info" varchar, "disabled" boolean NOT NULL, "status" varchar(32) NOT NULL, )"
       R"("memo" varchar, "connect_type" varchar NOT NULL, "uuid" varchar(32) NOT NULL, "local_info" varchar, )"
       R"("cloud_server" varchar NOT NULL, "state" varchar(40) NOT NULL ))"},
      {"miot_home",
       R"(CREATE TABLE "miot_home" ( "id" integer NOT NULL PRIMARY KEY AUTOINCREMENT, "name" text NOT NULL, )"
       R"("uid" bigint NOT NULL, "address" text, "longitude" text, "latitude" text, "city_id" bigint, )"
       R"("create_time" datetime_text, "update_time" datetime_text ))"},
      {"miot_room",
       R"(CREATE TABLE "miot_room" ( "id" integer NOT NULL PRIMARY KEY AUTOINCREMENT, "name" text NOT NULL, )"
       R"("home_id" bigint NOT NULL, "create_time" datetime_text, "update_time" datetime_text ))"},
      {"mijia_mapping_rule",
       R"(CREATE TABLE "mijia_mapping_rule" ( "rule_id" integer PRIMARY KEY AUTOINCREMENT, )"
       R"("temp_id" bigint NOT NULL, "rule_context" text NOT NULL, "memo" text NOT NULL DEFAULT '', )"
       R"("version" integer NOT NULL, "mapping_method" text NOT NULL, "mapping_type" text NOT NULL, )"
       R"("disabled" boolean NOT NULL, "create_time" datetime_text NOT NULL, "update_time" datetime_text NOT NULL ))"},
      {"idx_temp_id", R"(CREATE INDEX "idx_temp_id" ON "mijia_mapping_rule" ("temp_id"))"},
      {"idx_mapping_type", R"(CREATE INDEX "idx_mapping_type" ON "mijia_mapping_rule" ("mapping_type"))"},
      {"idx_disabled", R"(CREATE INDEX "idx_disabled" ON "mijia_mapping_rule" ("disabled"))"},
  };
  EXPECT_EQ(schema(conn), expect);
}

TEST(MijiaMigrations, RerunKeepsTablesAndOnlyPrintsIndexErrors) {
  auto conn = testing::migrated_memory_store();
  // Rerunning up on a store that already has the schema still succeeds. The tables report success
  // again, while each index creation reports that it already exists.
  auto home = run_up(migration::m20260208_000001_create_home_info::Migration{}, conn);
  EXPECT_TRUE(home.first);
  ASSERT_EQ(home.second.size(), 5u);
  EXPECT_EQ(home.second[0], "创建表格成功:miot_device");
  EXPECT_THAT(home.second[1], HasSubstr("uk_did already exists"));
  EXPECT_EQ(home.second[4], "创建表格成功:miot_room");
  auto rule = run_up(migration::m20260317_000002_create_mapping_rule::Migration{}, conn);
  EXPECT_TRUE(rule.first);
  ASSERT_EQ(rule.second.size(), 4u);
  // Entry 0 of the output is the table line; entries 1 to 3 are the three indexes.
  for (int i = 1; i < 4; ++i) EXPECT_THAT(rule.second[i], HasSubstr("already exists"));

  auto lease = conn.acquire();
  qarno::repository::migration::SchemaManager manager(*lease);
  // down succeeds for both migrations, yet miot_device remains afterwards.
  EXPECT_TRUE(migration::m20260208_000001_create_home_info::Migration{}.down(manager).has_value());
  EXPECT_TRUE(migration::m20260317_000002_create_mapping_rule::Migration{}.down(manager).has_value());
  EXPECT_TRUE(schema(conn).contains("miot_device"));
}

TEST(MijiaMigrations, RegisteredInOrder) {
  auto list = migration::mijia_migrations();
  ASSERT_EQ(list.size(), 2u);
  // The registration order is fixed: the home_info migration comes before the mapping_rule one.
  EXPECT_EQ(list[0]->name(), "m20260208_000001_create_home_info");
  EXPECT_EQ(list[1]->name(), "m20260317_000002_create_mapping_rule");
}

// --- gateway ---------------------------------------------------------------

gw::Model gateway_row(std::string vdid) {
  // A fully populated gateway with both JSON columns set, so a round trip covers every stored
  // form. The half-second expiry exercises millisecond text.
  gw::Model m;
  m.virtual_did = std::move(vdid);
  m.uid = 42;
  m.memo = "memo";
  m.token_info = gw::TokenConfig{.access_token = "acc", .refresh_token = "ref", .expires_date = at("2026-05-01T08:00:00.5Z")};
  m.status = gw::GatewayStatus::Load;
  m.connect_type = gw::ConnectType::Local;
  m.uuid = "0123456789abcdef0123456789abcdef";
  m.local_info = gw::LocalInfo{.did = "g1", .host = "10.0.0.2", .fullname = "central._mips._tcp.local.",
                               .group_id = "bfc38949ecc7b480", .port = 8883, .suite_mqtt = true, .role = 1};
  m.cloud_server = "cn";
  m.state = "state-1";
  m.created_at = at("2020-01-01T00:00:00Z");
  m.updated_at = at("2026-01-01T00:00:00Z");
  return m;
}

// Reads the first column of the first row as text, so tests see exactly what the repository wrote.
std::string column_text(const qarno::repository::db::DbConnection& conn, const char* sql) {
  auto lease = conn.acquire();
  SQLite::Statement q(lease->db(), sql);
  EXPECT_TRUE(q.executeStep());
  return q.getColumn(0).getString();
}

void exec(const qarno::repository::db::DbConnection& conn, const char* sql) {
  auto lease = conn.acquire();
  lease->db().exec(sql);
}

TEST(MijiaGatewayRepository, RoundTripWithStoredForms) {
  auto conn = testing::migrated_memory_store();
  const UtcTime clock_now = at("2026-03-01T12:00:00.123Z");
  // The hook clock is captured by reference; insert takes created_at from it.
  repository::MijiaGatewayRepository repo(conn, [&] { return clock_now; });

  auto inserted = repo.insert(gateway_row("g1"));
  ASSERT_TRUE(inserted.has_value());
  EXPECT_EQ(inserted->created_at, clock_now);  // the hook wins over the caller's old time
  // insert does not restamp updated_at; it keeps the caller's value.
  EXPECT_EQ(inserted->updated_at, at("2026-01-01T00:00:00Z"));

  auto found = repo.find_by_virtual_did("g1");
  ASSERT_TRUE(found.has_value() && found->has_value());
  EXPECT_EQ(**found, *inserted);
  // JSON keys come out in sorted order, and the expiry keeps milliseconds with a Z suffix.
  EXPECT_EQ(column_text(conn, "SELECT token_info FROM mijia_gateway"),
            R"({"access_token":"acc","expires_date":"2026-05-01T08:00:00.500Z","refresh_token":"ref"})");
  // Timestamps are stored with milliseconds and a +00:00 offset.
  EXPECT_EQ(column_text(conn, "SELECT created_at FROM mijia_gateway"), "2026-03-01T12:00:00.123+00:00");
  EXPECT_EQ(column_text(conn, "SELECT local_info FROM mijia_gateway"),
            R"({"did":"g1","fullname":"central._mips._tcp.local.","group_id":"bfc38949ecc7b480","host":"10.0.0.2","port":8883,"role":1,"suite_mqtt":true})");
  // Enums are stored as their variant names, here Load and Local.
  EXPECT_EQ(column_text(conn, "SELECT status || connect_type FROM mijia_gateway"), "LoadLocal");

  EXPECT_FALSE(repo.find_by_virtual_did("nope").value().has_value());
  EXPECT_EQ(repo.find_by_state("state-1").value()->virtual_did, "g1");
  // find_by_state matches case-sensitively.
  EXPECT_FALSE(repo.find_by_state("STATE-1").value().has_value());
}

TEST(MijiaGatewayRepository, HooksAndTargetedUpdates) {
  auto conn = testing::migrated_memory_store();
  UtcTime clock_now = at("2026-03-01T00:00:00Z");
  repository::MijiaGatewayRepository repo(conn, [&] { return clock_now; });
  ASSERT_TRUE(repo.insert(gateway_row("g1")).has_value());

  clock_now = at("2026-03-02T00:00:00Z");
  auto row = repo.find_by_virtual_did("g1").value().value();
  row.memo = "changed";
  // update keeps created_at and restamps updated_at from the clock, here 2026-03-02.
  auto updated = repo.update(row);
  ASSERT_TRUE(updated.has_value());
  EXPECT_EQ(updated->created_at, at("2026-03-01T00:00:00Z"));
  EXPECT_EQ(updated->updated_at, clock_now);

  clock_now = at("2026-03-03T00:00:00Z");
  const gw::TokenConfig fresh{.access_token = "A2", .refresh_token = "R2", .expires_date = at("2026-06-01T00:00:00Z")};
  // update_token writes only the token, and the status only when one is given. updated_at stays at
  // 03-02 although the clock reads 03-03, and the memo set earlier survives.
  ASSERT_TRUE(repo.update_token("g1", fresh, std::nullopt).has_value());
  auto after = repo.find_by_virtual_did("g1").value().value();
  EXPECT_EQ(after.token_info, fresh);
  EXPECT_EQ(after.status, gw::GatewayStatus::Load);
  EXPECT_EQ(after.updated_at, at("2026-03-02T00:00:00Z"));
  EXPECT_EQ(after.memo, "changed");
  ASSERT_TRUE(repo.update_token("g1", fresh, gw::GatewayStatus::Success).has_value());
  EXPECT_EQ(column_text(conn, "SELECT status FROM mijia_gateway"), "Success");

  // A virtual_did with no row is an error, not a silent no-op.
  auto missing = repo.update_token("nope", fresh, std::nullopt);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().to_string(), "database error None of the records are updated");

  // update_user_info takes each field as optional; here uid and status are given and nickname is
  // not.
  ASSERT_TRUE(repo.update_user_info("g1", 99, std::nullopt, gw::GatewayStatus::Expired).has_value());
  after = repo.find_by_virtual_did("g1").value().value();
  EXPECT_EQ(after.uid, 99);
  EXPECT_FALSE(after.nickname.has_value());
  EXPECT_EQ(after.status, gw::GatewayStatus::Expired);
  ASSERT_TRUE(repo.update_user_info("g1", std::nullopt, "小明", std::nullopt).has_value());
  EXPECT_EQ(repo.find_by_virtual_did("g1").value()->nickname, "小明");
  EXPECT_FALSE(repo.update_user_info("nope", 1, std::nullopt, std::nullopt).has_value());
}

TEST(MijiaGatewayRepository, FindAllFiltersOnDisabled) {
  auto conn = testing::migrated_memory_store();
  repository::MijiaGatewayRepository repo(conn);
  auto off = gateway_row("off");
  off.disabled = true;
  off.state = "s2";
  ASSERT_TRUE(repo.insert(gateway_row("on")).has_value());
  ASSERT_TRUE(repo.insert(off).has_value());
  // find_all takes an optional disabled flag: nullopt returns every row, false only the enabled
  // rows, true only the disabled rows.
  EXPECT_EQ(repo.find_all(std::nullopt).value().size(), 2u);
  auto enabled = repo.find_all(false).value();
  ASSERT_EQ(enabled.size(), 1u);
  EXPECT_EQ(enabled[0].virtual_did, "on");
  EXPECT_EQ(repo.find_all(true).value().at(0).virtual_did, "off");
}

// One spoiling UPDATE, paired with a fragment that the read error must contain.
struct BadRowCase {
  const char* update;
  const char* error;
};

TEST(MijiaGatewayRepository, RowsThatDoNotFitTheRecordFailTheRead) {
  const BadRowCase cases[] = {
      {"UPDATE mijia_gateway SET status = 'success'", "unexpected value for GatewayStatus enum: success"},
      {"UPDATE mijia_gateway SET connect_type = 'LOCAL'", "unexpected value for ConnectType enum: LOCAL"},
      {R"(UPDATE mijia_gateway SET local_info = '{"did":"g","host":"h","fullname":"f","group_id":"x","port":1,"suite_mqtt":true}')",
       "missing field `role`"},
      {R"(UPDATE mijia_gateway SET token_info = '{"access_token":"SECRET","refresh_token":"r"}')",
       "missing field `expires_date`"},
      {"UPDATE mijia_gateway SET token_info = 'not json'", "token_info"},
      {"UPDATE mijia_gateway SET created_at = 'yesterday'", "created_at"},
  };
  for (const auto& c : cases) {
    // Each case starts from a fresh store, so spoils do not accumulate.
    auto conn = testing::migrated_memory_store();
    repository::MijiaGatewayRepository repo(conn);
    ASSERT_TRUE(repo.insert(gateway_row("g1")).has_value());
    exec(conn, c.update);
    auto one = repo.find_by_virtual_did("g1");
    ASSERT_FALSE(one.has_value()) << c.update;
    EXPECT_THAT(one.error().to_string(), HasSubstr(c.error)) << c.update;
    // The token value placed in token_info never appears in the error.
    EXPECT_THAT(one.error().to_string(), ::testing::Not(HasSubstr("SECRET")));
    // The list leaves the row out instead of failing.
    EXPECT_TRUE(repo.find_all(std::nullopt).value().empty()) << c.update;
  }
}

TEST(MijiaGatewayRepository, ExtraLocalInfoKeysAreDroppedOnRewrite) {
  auto conn = testing::migrated_memory_store();
  repository::MijiaGatewayRepository repo(conn);
  ASSERT_TRUE(repo.insert(gateway_row("g1")).has_value());
  exec(conn,
       R"(UPDATE mijia_gateway SET local_info = '{"did":"g","host":"h","fullname":"f","group_id":"x","port":1,"suite_mqtt":false,"role":2,"extra":5}')");
  auto row = repo.find_by_virtual_did("g1").value().value();
  ASSERT_TRUE(repo.update(row).has_value());
  // Unknown keys are accepted on read but not kept, so writing the row back drops them.
  EXPECT_THAT(column_text(conn, "SELECT local_info FROM mijia_gateway"), ::testing::Not(HasSubstr("extra")));
}

TEST(GatewayModel, DebugFormRedactsTokens) {
  const auto text = gateway_row("g1").debug_string();
  // The debug form shows access_token as <redacted>, and neither token's value appears anywhere in
  // it.
  EXPECT_THAT(text, StartsWith("Model { virtual_did: \"g1\", uid: 42, memo: Some(\"memo\"), nickname: None, "
                               "token_info: Some(TokenConfig { access_token: \"<redacted>\""));
  EXPECT_THAT(text, ::testing::Not(HasSubstr("acc\"")));
  EXPECT_THAT(text, ::testing::Not(HasSubstr("ref\"")));
}

// --- homes, rooms, devices ---------------------------------------------------

entity::miot_device::Model device_row(std::string did, std::int64_t id) {
  // A device with a token and a partial extra. The caller picks id and did, so tests can check
  // which identity survives an upsert.
  entity::miot_device::Model d;
  d.id = id;
  d.did = std::move(did);
  d.uid = 42;
  d.token = "device-secret";
  d.name = "灯";
  d.pid = 0;
  d.room_id = 7;
  d.home_id = 12;
  d.gateway_id = "g1";
  d.model = "yeelink.light.lamp1";
  d.extra = entity::miot_device::DeviceExtra{.fw_version = "1.0"};
  d.create_time = at("2026-01-01T00:00:00Z");
  d.update_time = at("2026-01-01T00:00:00Z");
  return d;
}

TEST(MiotDeviceRepository, SaveUpsertsOnDidAndKeepsIdentity) {
  auto conn = testing::migrated_memory_store();
  repository::MiotDeviceRepository repo(conn);
  ASSERT_TRUE(repo.save(device_row("1001", 5)).has_value());
  auto again = device_row("1001", 6);
  again.name = "新名字";
  again.enabled = true;
  again.create_time = at("2027-01-01T00:00:00Z");
  again.update_time = at("2027-01-02T00:00:00Z");
  // save with the same did but a different id updates the existing row.
  ASSERT_TRUE(repo.save(again).has_value());
  auto row = repo.find_by_did("1001").value().value();
  // The first save's id and create_time survive; name, enabled and update_time come from the
  // second save.
  EXPECT_EQ(row.id, 5);
  EXPECT_EQ(row.name, "新名字");
  EXPECT_TRUE(row.enabled);
  EXPECT_EQ(row.create_time, at("2026-01-01T00:00:00Z"));
  EXPECT_EQ(row.update_time, at("2027-01-02T00:00:00Z"));
  // extra is stored with every known key, and unset keys as null.
  EXPECT_EQ(column_text(conn, "SELECT extra FROM miot_device"),
            R"({"channel":null,"fw_version":"1.0","isSetPincode":null,"isSubGroup":null,"mcu_version":null,"pincodeType":null,"showGroupMember":null,"split":null})");
  EXPECT_EQ(row.extra, (entity::miot_device::DeviceExtra{.fw_version = "1.0"}));

  // insert, unlike save, does not upsert, so it hits the unique index on did.
  auto dup = repo.insert(device_row("1001", 9));
  ASSERT_FALSE(dup.has_value());
  EXPECT_THAT(dup.error().to_string(), HasSubstr("UNIQUE constraint failed"));
  EXPECT_EQ(repo.find_by_gateway_id("g1").value().size(), 1u);
  EXPECT_TRUE(repo.find_by_gateway_id("g2").value().empty());
  // The debug form leaves out the device token.
  EXPECT_THAT(row.debug_string(), ::testing::Not(HasSubstr("device-secret")));
}

TEST(MiotDeviceRepository, SetEnabledTouchesOnlyThatColumn) {
  auto conn = testing::migrated_memory_store();
  repository::MiotDeviceRepository repo(conn);
  ASSERT_TRUE(repo.save(device_row("1001", 5)).has_value());
  // The result reports whether a row matched the did, so it stays true when the value is already
  // set.
  EXPECT_FALSE(repo.set_enabled_by_did("nope", true).value());
  EXPECT_TRUE(repo.set_enabled_by_did("1001", true).value());
  EXPECT_TRUE(repo.set_enabled_by_did("1001", true).value());
  auto row = repo.find_by_did("1001").value().value();
  auto expect = device_row("1001", 5);
  expect.enabled = true;
  // Comparing the whole row shows that no other column changed, update_time included.
  EXPECT_EQ(row, expect);
}

TEST(MiotDeviceRepository, NullInRequiredRecordFieldFailsTheRead) {
  auto conn = testing::migrated_memory_store();
  repository::MiotDeviceRepository repo(conn);
  ASSERT_TRUE(repo.save(device_row("1001", 5)).has_value());
  exec(conn, "UPDATE miot_device SET gateway_id = NULL");
  auto r = repo.find_by_did("1001");
  ASSERT_FALSE(r.has_value());
  // The error names the table and the column.
  EXPECT_EQ(r.error().to_string(), "database error miot_device.gateway_id: unexpected NULL");
}

TEST(MiotHomeAndRoomRepositories, SaveUpsertsAndReadsBack) {
  auto conn = testing::migrated_memory_store();
  repository::MiotHomeRepository homes(conn);
  repository::MiotRoomRepository rooms(conn);
  entity::miot_home::Model h{.id = 12, .name = "家", .uid = 34, .address = "a", .longitude = "116.5",
                             .latitude = "40", .city_id = 101, .create_time = at("2026-01-01T00:00:00Z"),
                             .update_time = at("2026-01-01T00:00:00Z")};
  ASSERT_TRUE(homes.save(h).has_value());
  auto h2 = h;
  h2.name = "新家";
  h2.city_id = std::nullopt;
  h2.create_time = at("2027-01-01T00:00:00Z");
  h2.update_time = at("2027-01-01T00:00:00Z");
  // save upserts on id: name and update_time are replaced, the nullopt city_id clears the column,
  // and create_time keeps its first value.
  ASSERT_TRUE(homes.save(h2).has_value());
  auto read = homes.find_by_id(12).value().value();
  EXPECT_EQ(read.name, "新家");
  EXPECT_FALSE(read.city_id.has_value());
  EXPECT_EQ(read.create_time, h.create_time);
  EXPECT_EQ(read.update_time, h2.update_time);
  EXPECT_FALSE(homes.find_by_id(13).value().has_value());

  // Room times are plain text, so any string round-trips unchanged.
  entity::miot_room::Model r{.id = 7, .name = "客厅", .home_id = 12, .create_time = "any text", .update_time = std::nullopt};
  ASSERT_TRUE(rooms.save(r).has_value());
  EXPECT_EQ(rooms.find_by_id(7).value(), r);
  EXPECT_EQ(rooms.find_by_home_id(12).value().size(), 1u);
  EXPECT_TRUE(rooms.find_by_home_id(13).value().empty());

  // A NULL create_time in miot_home fails the read, whereas the room above reads back with no
  // update_time.
  exec(conn, "UPDATE miot_home SET create_time = NULL");
  EXPECT_FALSE(homes.find_by_id(12).has_value());
}

TEST(MijiaRepository, CopiesShareOnePool) {
  auto conn = testing::migrated_memory_store();
  auto a = make_mijia_repository(conn);
  // A copy of the handle shares the pool, and a separate make_mijia_repository on the same
  // connection also sees the row.
  auto b = a;
  ASSERT_TRUE(a->gateway.insert(gateway_row("g1")).has_value());
  EXPECT_TRUE(b->gateway.find_by_virtual_did("g1").value().has_value());
  EXPECT_TRUE(make_mijia_repository(conn)->gateway.find_by_virtual_did("g1").value().has_value());
}

// --- mapping rules -----------------------------------------------------------

repository::NewMappingRule new_rule(std::int64_t temp, const char* method, const char* type, std::int32_t version,
                                    bool disabled = false) {
  // A rule with a placeholder context; only the fields used by the filters and the ordering vary.
  return {.temp_id = temp, .rule_context = "[rule]", .memo = "", .mapping_method = method, .mapping_type = type,
          .version = version, .disabled = disabled};
}

class MappingRules : public ::testing::Test {
 protected:
  // The clock callback calls tick, so each stamp reveals how many clock reads came before it.
  MappingRules() : conn_(testing::migrated_memory_store()), repo_(conn_, [this] { return tick(); }) {}
  // Each reading of the clock is one second later.
  UtcTime tick() { return at("2026-01-01T00:00:00Z") + std::chrono::seconds(++ticks_); }
  qarno::repository::db::DbConnection conn_;
  repository::MijiaMappingRuleRepository repo_;
  int ticks_ = 0;
};

TEST_F(MappingRules, InsertSetsTimesAndRisingIds) {
  auto a = repo_.insert_new(new_rule(1, "device", "light", 1)).value();
  auto b = repo_.insert_new(new_rule(1, "device", "light", 2)).value();
  EXPECT_GT(b.rule_id, a.rule_id);
  // insert_new reads the clock twice, so create_time is tick 1 and update_time is tick 2.
  EXPECT_EQ(a.create_time, at("2026-01-01T00:00:01Z"));
  EXPECT_EQ(a.update_time, at("2026-01-01T00:00:02Z"));
  EXPECT_EQ(repo_.find_by_rule_id(a.rule_id).value(), a);
}

TEST_F(MappingRules, FiltersAndOrder) {
  auto light = repo_.insert_new(new_rule(1, "device", "light", 1)).value();
  auto fan = repo_.insert_new(new_rule(2, "device", "fan", 1)).value();
  auto off = repo_.insert_new(new_rule(3, "device", "light", 1, true)).value();
  auto ids = [](const std::vector<entity::mijia_mapping_rule::Model>& v) {
    std::vector<std::int64_t> out;
    for (const auto& r : v) out.push_back(r.rule_id);
    return out;
  };
  // An empty filter returns every rule, newest rule_id first.
  EXPECT_EQ(ids(repo_.find_with_filters({}).value()), (std::vector<std::int64_t>{off.rule_id, fan.rule_id, light.rule_id}));
  // An empty mapping_method counts as no filter.
  EXPECT_EQ(ids(repo_.find_with_filters({.mapping_method = ""}).value()).size(), 3u);
  EXPECT_EQ(ids(repo_.find_with_filters({.mapping_type = "light", .disabled = false}).value()),
            (std::vector<std::int64_t>{light.rule_id}));
  // Enabled rules only, still in descending rule_id order.
  EXPECT_EQ(ids(repo_.find_all_enabled_rules().value()), (std::vector<std::int64_t>{fan.rule_id, light.rule_id}));
  EXPECT_EQ(ids(repo_.find_with_filters({.temp_id = 2}).value()), (std::vector<std::int64_t>{fan.rule_id}));
  // A text that would change the statement is only a value.
  EXPECT_TRUE(repo_.find_with_filters({.mapping_type = "x' OR '1'='1"}).value().empty());
}

TEST_F(MappingRules, UpdateWritesOnlyWhatChanged) {
  auto rule = repo_.insert_new(new_rule(1, "device", "light", 1)).value();
  auto updated = repo_.update_by_rule_id(rule.rule_id, {.disabled = true});
  ASSERT_TRUE(updated.has_value());
  auto expect = rule;
  expect.disabled = true;
  // Only the update's single clock read shows: tick 3, after the two reads of insert.
  expect.update_time = at("2026-01-01T00:00:03Z");
  EXPECT_EQ(*updated, expect);
  EXPECT_EQ(repo_.find_by_rule_id(rule.rule_id).value(), expect);
  auto missing = repo_.update_by_rule_id(999, {.memo = "x"});
  ASSERT_FALSE(missing.has_value());
  // A missing rule_id reports DeviceNotFound.
  EXPECT_EQ(missing.error().kind(), MIoTError::Kind::DeviceNotFound);
}

TEST_F(MappingRules, TempIdVersionsDescendAndDeleteIsQuiet) {
  // Versions are inserted out of order to show that the read sorts by version, descending.
  for (int v : {1, 3, 2}) ASSERT_TRUE(repo_.insert_new(new_rule(7, "model", "m", v)).has_value());
  std::vector<std::int32_t> versions;
  const auto rules = repo_.find_by_temp_id(7);
  ASSERT_TRUE(rules.has_value());
  for (const auto& r : *rules) versions.push_back(r.version);
  EXPECT_EQ(versions, (std::vector<std::int32_t>{3, 2, 1}));
  EXPECT_TRUE(repo_.find_by_temp_id(8).value().empty());
  // Deleting an absent id succeeds and removes nothing.
  EXPECT_TRUE(repo_.delete_by_rule_id(12345).has_value());
  EXPECT_EQ(repo_.find_with_filters({}).value().size(), 3u);
}

TEST_F(MappingRules, LatestMappingPrefersHighestVersionThenLeastRecentlyUpdated) {
  auto v2_old = repo_.insert_new(new_rule(1, "device", "light", 2)).value();
  auto v2_new = repo_.insert_new(new_rule(2, "device", "light", 2)).value();
  ASSERT_TRUE(repo_.insert_new(new_rule(3, "device", "light", 1)).has_value());
  // The disabled rule's version 9 is ignored.
  ASSERT_TRUE(repo_.insert_new(new_rule(4, "device", "light", 9, true)).has_value());
  auto chosen = repo_.find_latest_device_mapping("device", "light").value();
  ASSERT_TRUE(chosen.has_value());
  // v2_old and v2_new tie on version 2. v2_old has the earlier update_time (tick 2 against tick
  // 4), so it is chosen.
  EXPECT_EQ(chosen->rule_id, v2_old.rule_id);
  (void)v2_new;
  EXPECT_FALSE(repo_.find_latest_device_mapping("device", "fan").value().has_value());
}

TEST(EnabledMappingRuleIndex, BuildAndSupports) {
  auto rule = [](const char* method, const char* type) {
    entity::mijia_mapping_rule::Model m;
    m.mapping_method = method;
    m.mapping_type = type;
    return m;
  };
  auto index = repository::EnabledMappingRuleIndex::build(
      {rule("device", "light"), rule("model", "abc"), rule("Model", "xyz"), rule("device", "")});
  EXPECT_EQ(index.device_keys(), (std::unordered_set<std::string>{"light"}));
  EXPECT_EQ(index.model_keys(), (std::unordered_set<std::string>{"abc"}));
  // supports is true when either the device type or the model has a key; an empty model string or
  // nullopt matches nothing.
  EXPECT_TRUE(index.supports("light", ""));
  EXPECT_TRUE(index.supports("fan", "abc"));
  EXPECT_FALSE(index.supports("fan", ""));
  EXPECT_FALSE(index.supports("fan", std::nullopt));
  // xyz was never indexed, so an empty device type paired with it fails.
  EXPECT_FALSE(index.supports("", "xyz"));
}

// --- unreadable rows -----------------------------------------------------------

// Every table holds three rows keyed 1 to 3 (gateways "g1" to "g3", devices
// "d1" to "d3" of gateway "g1" in home 12, homes, rooms of home 12, and
// enabled "device"/"light" rules of versions 1, 3 and 2); each case spoils
// row 2 of one table. The reads of several rows answer the other rows and
// log one line naming the row; the single-row read of row 2 still fails.
struct UnreadableRowCase {
  const char* read;
  const char* spoil;
  // Reads several rows and returns their keys as strings, in the order compared with keys.
  std::function<std::vector<std::string>(const MijiaRepository&)> all;
  std::vector<std::string> keys;  // what `all` answers
  // Returns true when the single-row read of the spoiled row fails.
  std::function<bool(const MijiaRepository&)> one_fails;
  // The exact line the multi-row read must log once.
  const char* line;
};

template <class Result, class Key>
std::vector<std::string> keys_of(const Result& rows, Key key) {
  std::vector<std::string> out;
  if (!rows) {
    ADD_FAILURE() << rows.error().to_string();
    return out;
  }
  for (const auto& row : *rows) out.push_back(key(row));
  return out;
}

// Rules get versions 1, 3 and 2, so row 2 holds the highest version. Every device and room belongs
// to gateway g1 and home 12, so the gateway and home filters see all three.
void fill_three_rows_each(const MijiaRepository& repo) {
  for (int i = 1; i <= 3; ++i) {
    const std::string n = std::to_string(i);
    auto gateway = gateway_row("g" + n);
    gateway.state = "state-" + n;
    ASSERT_TRUE(repo->gateway.insert(gateway).has_value());
    auto device = device_row("d" + n, i);
    device.enabled = true;
    ASSERT_TRUE(repo->device.insert(device).has_value());
    ASSERT_TRUE(repo->home.save({.id = i, .name = "home " + n, .uid = 42, .create_time = at("2026-01-01T00:00:00Z"),
                                 .update_time = at("2026-01-01T00:00:00Z")}));
    ASSERT_TRUE(repo->room.save({.id = i, .name = "room " + n, .home_id = 12}));
    ASSERT_TRUE(repo->mapping_rule.insert_new(new_rule(i, "device", "light", i == 2 ? 3 : i == 3 ? 2 : 1)));
  }
}

TEST(UnreadableRows, OneIsLeftOutOfEveryReadOfSeveralRowsAndFailsItsOwnRead) {
  auto vdids = [](const auto& rows) { return keys_of(rows, [](const gw::Model& m) { return m.virtual_did; }); };
  auto ids = [](const auto& rows) { return keys_of(rows, [](const auto& m) { return std::to_string(m.id); }); };
  auto rule_ids = [](const auto& rows) { return keys_of(rows, [](const auto& m) { return std::to_string(m.rule_id); }); };
  // A single-row read refuses the row, and its error never quotes a token.
  auto gateway_fails = [](const MijiaRepository& r) {
    auto row = r->gateway.find_by_virtual_did("g2");
    return !row.has_value() && row.error().to_string().find("SECRET") == std::string::npos;
  };
  auto device_fails = [](const MijiaRepository& r) { return !r->device.find_by_did("d2").has_value(); };
  auto rule_fails = [](const MijiaRepository& r) { return !r->mapping_rule.find_by_rule_id(2).has_value(); };
  // 'CN!' as cloud_server and a bare JSON string as token_info are values the gateway decoder
  // rejects; the log line names only the field.
  const UnreadableRowCase cases[] = {
      {"gateway find_all", "UPDATE mijia_gateway SET cloud_server = 'CN!' WHERE virtual_did = 'g2'",
       [&](const MijiaRepository& r) { return vdids(r->gateway.find_all(std::nullopt)); }, {"g1", "g3"}, gateway_fails,
       R"(Skipping unreadable row of 'mijia_gateway' (virtual_did "g2"): field 'cloud_server')"},
      // The decoder's complaint would quote the text; the line never does.
      {"gateway find_all(false)", R"(UPDATE mijia_gateway SET token_info = '"SECRET-TOKEN"' WHERE virtual_did = 'g2')",
       [&](const MijiaRepository& r) { return vdids(r->gateway.find_all(false)); }, {"g1", "g3"}, gateway_fails,
       R"(Skipping unreadable row of 'mijia_gateway' (virtual_did "g2"): field 'token_info')"},
      {"gateway find_all(false)", "UPDATE mijia_gateway SET status = 'success' WHERE virtual_did = 'g2'",
       [&](const MijiaRepository& r) { return vdids(r->gateway.find_all(false)); }, {"g1", "g3"},
       [](const MijiaRepository& r) { return !r->gateway.find_by_state("state-2").has_value(); },
       R"(Skipping unreadable row of 'mijia_gateway' (virtual_did "g2"): field 'status')"},
      {"device find_enabled", "UPDATE miot_device SET extra = '[' WHERE did = 'd2'",
       [&](const MijiaRepository& r) { return ids(r->device.find_enabled()); }, {"1", "3"}, device_fails,
       "Skipping unreadable row of 'miot_device' (id 2): field 'extra'"},
      {"device find_by_gateway_id", "UPDATE miot_device SET create_time = 'never' WHERE did = 'd2'",
       [&](const MijiaRepository& r) { return ids(r->device.find_by_gateway_id("g1")); }, {"1", "3"}, device_fails,
       "Skipping unreadable row of 'miot_device' (id 2): field 'create_time'"},
      {"device find_with_filters", "UPDATE miot_device SET uid = NULL WHERE did = 'd2'",
       [&](const MijiaRepository& r) { return ids(r->device.find_with_filters({.home_id = 12})); }, {"1", "3"}, device_fails,
       "Skipping unreadable row of 'miot_device' (id 2): field 'uid'"},
      {"home find_all", "UPDATE miot_home SET update_time = NULL WHERE id = 2",
       [&](const MijiaRepository& r) { return ids(r->home.find_all()); }, {"1", "3"},
       [](const MijiaRepository& r) { return !r->home.find_by_id(2).has_value(); },
       "Skipping unreadable row of 'miot_home' (id 2): field 'update_time'"},
      {"room find_all", "UPDATE miot_room SET name = X'00' WHERE id = 2",
       [&](const MijiaRepository& r) { return ids(r->room.find_all()); }, {"1", "3"},
       [](const MijiaRepository& r) { return !r->room.find_by_id(2).has_value(); },
       "Skipping unreadable row of 'miot_room' (id 2): field 'name'"},
      {"room find_by_home_id", "UPDATE miot_room SET create_time = X'01' WHERE id = 2",
       [&](const MijiaRepository& r) { return ids(r->room.find_by_home_id(12)); }, {"1", "3"},
       [](const MijiaRepository& r) { return !r->room.find_by_id(2).has_value(); },
       "Skipping unreadable row of 'miot_room' (id 2): field 'create_time'"},
      {"rule find_with_filters", "UPDATE mijia_mapping_rule SET update_time = 'never' WHERE rule_id = 2",
       [&](const MijiaRepository& r) {
         // Sorted because the read returns rows newest first.
         auto rows = rule_ids(r->mapping_rule.find_with_filters({}));
         std::sort(rows.begin(), rows.end());
         return rows;
       },
       {"1", "3"}, rule_fails, "Skipping unreadable row of 'mijia_mapping_rule' (rule_id 2): field 'update_time'"},
      {"rule find_all_enabled_rules", "UPDATE mijia_mapping_rule SET version = 4294967296 WHERE rule_id = 2",
       [&](const MijiaRepository& r) {
         // 4294967296 is 2^32, too large for the 32-bit version field, so that field cannot be
         // read.
         auto rows = rule_ids(r->mapping_rule.find_all_enabled_rules());
         std::sort(rows.begin(), rows.end());
         return rows;
       },
       {"1", "3"}, rule_fails, "Skipping unreadable row of 'mijia_mapping_rule' (rule_id 2): field 'version'"},
      // Row 2 holds the highest version: the next one is chosen. The sync's
      // read by template id stays strict, as it decides what to write.
      {"rule find_latest_device_mapping", "UPDATE mijia_mapping_rule SET create_time = 'never' WHERE rule_id = 2",
       [&](const MijiaRepository& r) {
         // Rule 2 is skipped, which leaves rule 3 with version 2 as the latest.
         auto latest = r->mapping_rule.find_latest_device_mapping("device", "light");
         if (!latest || !*latest) return std::vector<std::string>{};
         return std::vector<std::string>{std::to_string((*latest)->rule_id)};
       },
       {"3"}, [](const MijiaRepository& r) { return !r->mapping_rule.find_by_temp_id(2).has_value(); },
       "Skipping unreadable row of 'mijia_mapping_rule' (rule_id 2): field 'create_time'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.read) + ": " + c.spoil);
    auto conn = testing::migrated_memory_store();
    auto repo = make_mijia_repository(conn);
    // Every case uses a fresh store, and the spoil is applied after all three rows are written.
    fill_three_rows_each(repo);
    exec(conn, c.spoil);

    // Capture starts after setup, so only the read's own lines are counted.
    qarno::testing::LogCapture logs;
    EXPECT_EQ(c.all(repo), c.keys);
    EXPECT_EQ(logs.count(c.line), 1u) << logs.all();
    // The skip line is the only record logged.
    EXPECT_EQ(logs.records().size(), 1u) << logs.all();
    EXPECT_THAT(logs.all(), ::testing::Not(HasSubstr("SECRET")));
    EXPECT_TRUE(c.one_fails(repo));
  }
}

}  // namespace
}  // namespace qarno::mijia::db
