/*
 * Maps `hap_bridge::Model` to the hap_bridge table on pooled connections. `read_bridge` and
 * `read_port` turn rows into records, checking ranges and the category text. `bind_columns` binds
 * the 14 non-key columns in the order of BRIDGE_COLUMNS for both insert and full update.
 * `apply_changes` and `edit_pairings` each run a read and a write inside one IMMEDIATE
 * transaction. Single-column writes use `update_one`, whose missing-row result is a
 * record-not-updated error, while deletes ignore the count.
 */
#include "integration/qarno-hap/src/db/repository/hap_bridge_repository.hpp"

#include "qarno-repository/src/sql_support.hpp"

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <SQLiteCpp/Transaction.h>

namespace qarno::hap::db::repository {
namespace {

namespace sql = qarno::repository::sql;
using sql::RowReader;
using sql::StatementUse;

// The order here fixes the parameter order of kInsertBridge and kUpdateModel and must match
// `bind_columns`.
#define BRIDGE_COLUMNS                                                                                         \
  "\"bridge_id\", \"pin_code\", \"port\", \"category\", \"name\", \"mac\", \"setup_id\", \"disabled\", "     \
  "\"pairings\", \"device_ed25519_keypair\", \"configuration_number\", \"status_flag\", \"max_peers\", "      \
  "\"create_at\", \"update_at\""

constexpr std::string_view kListBridges = "SELECT " BRIDGE_COLUMNS " FROM \"hap_bridge\"";
constexpr std::string_view kEnabled = "SELECT " BRIDGE_COLUMNS " FROM \"hap_bridge\" WHERE \"disabled\" = 0";
constexpr std::string_view kBridgeById = "SELECT " BRIDGE_COLUMNS " FROM \"hap_bridge\" WHERE \"bridge_id\" = ? LIMIT 1";
// The key names a row whose port cannot be read.
constexpr std::string_view kPorts = "SELECT \"bridge_id\", \"port\" FROM \"hap_bridge\"";
constexpr std::string_view kInsertBridge =
    "INSERT INTO \"hap_bridge\" (" BRIDGE_COLUMNS ") VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";
constexpr std::string_view kUpdateModel =
    "UPDATE \"hap_bridge\" SET \"pin_code\" = ?, \"port\" = ?, \"category\" = ?, \"name\" = ?, \"mac\" = ?, "
    "\"setup_id\" = ?, \"disabled\" = ?, \"pairings\" = ?, \"device_ed25519_keypair\" = ?, "
    "\"configuration_number\" = ?, \"status_flag\" = ?, \"max_peers\" = ?, \"create_at\" = ?, \"update_at\" = ? "
    "WHERE \"bridge_id\" = ?";
// A null parameter keeps the column's stored value.
constexpr std::string_view kApplyChanges =
    "UPDATE \"hap_bridge\" SET \"pin_code\" = COALESCE(?, \"pin_code\"), \"port\" = COALESCE(?, \"port\"), "
    "\"category\" = COALESCE(?, \"category\"), \"name\" = COALESCE(?, \"name\"), "
    "\"disabled\" = COALESCE(?, \"disabled\"), \"status_flag\" = COALESCE(?, \"status_flag\"), "
    "\"max_peers\" = COALESCE(?, \"max_peers\"), "
    "\"pairings\" = CASE WHEN ? THEN '[]' ELSE \"pairings\" END, \"update_at\" = ? WHERE \"bridge_id\" = ?";
constexpr std::string_view kUpdateConfigurationNumber =
    "UPDATE \"hap_bridge\" SET \"configuration_number\" = ? WHERE \"bridge_id\" = ?";
constexpr std::string_view kUpdatePairings = "UPDATE \"hap_bridge\" SET \"pairings\" = ? WHERE \"bridge_id\" = ?";
constexpr std::string_view kUpdatePairingsAndStatus =
    "UPDATE \"hap_bridge\" SET \"pairings\" = ?, \"status_flag\" = ? WHERE \"bridge_id\" = ?";
constexpr std::string_view kResetPairingState =
    "UPDATE \"hap_bridge\" SET \"pairings\" = '[]', \"status_flag\" = 1 WHERE \"bridge_id\" = ?";
constexpr std::string_view kDeleteBridge = "DELETE FROM \"hap_bridge\" WHERE \"bridge_id\" = ?";

#undef BRIDGE_COLUMNS

constexpr sql::Table kBridgeTable{.name = "hap_bridge", .key = "bridge_id"};

// A stored port outside 0..65535 is recorded as a column failure; for example, 70000 fails, while
// 0 and 65535 pass.
std::uint16_t read_port(RowReader& r) {
  const auto port = r.i64("port");
  if (port < 0 || port > 0xFFFF) r.fail("port", "out of the 16-bit range");
  return static_cast<std::uint16_t>(port);
}

hap_bridge::Model read_bridge(RowReader& r) {
  hap_bridge::Model m;
  m.bridge_id = r.i64("bridge_id");
  m.pin_code = r.text("pin_code");
  m.port = read_port(r);
  const std::string category = r.text("category");
  m.name = r.text("name");
  m.mac = r.text("mac");
  m.setup_id = r.text("setup_id");
  m.disabled = r.boolean("disabled");
  m.pairings = r.text("pairings");
  m.device_ed25519_keypair = r.text("device_ed25519_keypair");
  m.configuration_number = r.i32("configuration_number");
  m.status_flag = r.i32("status_flag");
  const auto max_peers = r.opt_i64("max_peers");
  // The 64-bit value is checked before narrowing; 2147483648 would wrap if cast unchecked.
  if (max_peers && (*max_peers < INT32_MIN || *max_peers > INT32_MAX)) r.fail("max_peers", "out of the 32-bit range");
  if (max_peers) m.max_peers = static_cast<std::int32_t>(*max_peers);
  m.create_at = r.datetime("create_at");
  m.update_at = r.datetime("update_at");
  // Once any column has failed, category parsing is skipped, so the first failure is the one
  // reported.
  if (r.failed()) return m;
  // The enum's own type error, without the table and column before it.
  if (auto parsed = types::bridge_category::parse_bridge_category(category)) m.category = *parsed;
  else r.fail_with("category", parsed.error());
  return m;
}

// Binds columns 2 to 15 of a row, starting at parameter `first`.
void bind_columns(SQLite::Statement& stmt, int first, const hap_bridge::Model& row,
                  const std::string& create_at, const std::string& update_at) {
  // `first` is 2 for insert, after bridge_id, and 1 for update, where bridge_id comes last as
  // parameter 15.
  int i = first;
  stmt.bind(i++, row.pin_code);
  // Widened to 64 bits to match how the port is read back with i64.
  stmt.bind(i++, static_cast<std::int64_t>(row.port));
  stmt.bind(i++, std::string(types::bridge_category::name(row.category)));
  stmt.bind(i++, row.name);
  stmt.bind(i++, row.mac);
  stmt.bind(i++, row.setup_id);
  stmt.bind(i++, row.disabled ? 1 : 0);
  stmt.bind(i++, row.pairings);
  stmt.bind(i++, row.device_ed25519_keypair);
  stmt.bind(i++, row.configuration_number);
  stmt.bind(i++, row.status_flag);
  // An absent max_peers binds NULL, which the optional column allows.
  sql::bind_i64(stmt, i++, row.max_peers ? std::optional<std::int64_t>(*row.max_peers) : std::nullopt);
  stmt.bind(i++, create_at);
  stmt.bind(i++, update_at);
}

}  // namespace

auto HapBridgeRepository::list() const -> Result<std::vector<hap_bridge::Model>> {
  return sql::with_connection(conn_, [&](auto& lease) {
    auto& stmt = lease.prepared(kListBridges);
    StatementUse use(stmt);
    return sql::read_all(stmt, kBridgeTable, read_bridge);
  });
}

auto HapBridgeRepository::get_enabled() const -> Result<std::vector<hap_bridge::Model>> {
  return sql::with_connection(conn_, [&](auto& lease) {
    auto& stmt = lease.prepared(kEnabled);
    StatementUse use(stmt);
    return sql::read_all(stmt, kBridgeTable, read_bridge);
  });
}

auto HapBridgeRepository::get_by_bridge_id(std::int64_t bridge_id) const -> Result<std::optional<hap_bridge::Model>> {
  return sql::with_connection(conn_, [&](auto& lease) {
    auto& stmt = lease.prepared(kBridgeById);
    StatementUse use(stmt);
    stmt.bind(1, bridge_id);
    return sql::read_one(stmt, kBridgeTable, read_bridge);
  });
}

auto HapBridgeRepository::select_all_ports() const -> Result<std::vector<std::uint16_t>> {
  return sql::with_connection(conn_, [&](auto& lease) {
    auto& stmt = lease.prepared(kPorts);
    StatementUse use(stmt);
    // `bridge_id` is selected alongside the port so that a failing row can be named by its key.
    return sql::read_all(stmt, kBridgeTable, read_port);
  });
}

auto HapBridgeRepository::save(const hap_bridge::Model& row) const -> Result<void> {
  const std::string create_at = sql::datetime_text(row.create_at);
  const std::string update_at = sql::datetime_text(row.update_at);
  auto inserted = sql::execute(conn_, kInsertBridge, [&](SQLite::Statement& stmt) {
    stmt.bind(1, row.bridge_id);
    // `bind_columns` fills parameters 2 to 15 here.
    bind_columns(stmt, 2, row, create_at, update_at);
  });
  if (!inserted) return tl::unexpected(std::move(inserted.error()));
  return {};
}

auto HapBridgeRepository::update_model(const hap_bridge::Model& row) const -> Result<void> {
  const std::string create_at = sql::datetime_text(row.create_at);
  const std::string update_at = sql::datetime_text(row.update_at);
  return sql::update_one(conn_, kUpdateModel, [&](SQLite::Statement& stmt) {
    bind_columns(stmt, 1, row, create_at, update_at);
    // `bind_columns` took parameters 1 to 14, so the WHERE key is the 15th.
    stmt.bind(15, row.bridge_id);
  });
}

auto HapBridgeRepository::apply_changes(std::int64_t bridge_id, const BridgeChanges& changes) const
    -> Result<std::optional<hap_bridge::Model>> {
  const std::string update_at = sql::datetime_text(changes.update_at);
  return sql::with_connection(conn_, [&](auto& lease) -> Result<std::optional<hap_bridge::Model>> {
    // The transaction covers both the update and the read-back, so the record returned is the one
    // this call wrote. Returning without commit rolls the update back.
    SQLite::Transaction transaction(lease.db(), SQLite::TransactionBehavior::IMMEDIATE);
    int changed = 0;
    {
      auto& stmt = lease.prepared(kApplyChanges);
      StatementUse use(stmt);
      int i = 1;
      sql::bind_text(stmt, i++, changes.pin_code);
      sql::bind_i64(stmt, i++, changes.port ? std::optional<std::int64_t>(*changes.port) : std::nullopt);
      sql::bind_text(stmt, i++, changes.category ? std::optional<std::string>(types::bridge_category::name(*changes.category))
                                                 : std::nullopt);
      sql::bind_text(stmt, i++, changes.name);
      sql::bind_bool(stmt, i++, changes.disabled);
      sql::bind_i64(stmt, i++, changes.status_flag ? std::optional<std::int64_t>(*changes.status_flag) : std::nullopt);
      sql::bind_i64(stmt, i++, changes.max_peers ? std::optional<std::int64_t>(*changes.max_peers) : std::nullopt);
      // Binds the CASE condition: 1 replaces pairings with '[]', and 0 keeps them. A NULL
      // max_peers keeps the stored value, so this statement never sets that column back to NULL.
      stmt.bind(i++, changes.clear_pairings ? 1 : 0);
      stmt.bind(i++, update_at);
      stmt.bind(i++, bridge_id);
      changed = stmt.exec();
    }
    // No row matched the key. The empty result tells callers the bridge is absent, and nothing was
    // written.
    if (changed == 0) return std::optional<hap_bridge::Model>{};
    auto& stmt = lease.prepared(kBridgeById);
    StatementUse use(stmt);
    stmt.bind(1, bridge_id);
    auto row = sql::read_one(stmt, kBridgeTable, read_bridge);
    // If the re-read fails, the early return skips the commit, so the update is undone as well.
    if (!row) return tl::unexpected(std::move(row.error()));
    transaction.commit();
    return std::move(*row);
  });
}

auto HapBridgeRepository::update_configuration_number(std::int64_t bridge_id, std::int32_t number) const
    -> Result<void> {
  return sql::update_one(conn_, kUpdateConfigurationNumber, [&](SQLite::Statement& stmt) {
    stmt.bind(1, number);
    stmt.bind(2, bridge_id);
  });
}

auto HapBridgeRepository::update_pairings(std::int64_t bridge_id, std::string_view pairings) const -> Result<void> {
  const std::string text(pairings);
  return sql::update_one(conn_, kUpdatePairings, [&](SQLite::Statement& stmt) {
    stmt.bind(1, text);
    stmt.bind(2, bridge_id);
  });
}

auto HapBridgeRepository::update_pairings_and_status_flag(std::int64_t bridge_id, std::string_view pairings,
                                                          std::int32_t status_flag) const -> Result<void> {
  const std::string text(pairings);
  return sql::update_one(conn_, kUpdatePairingsAndStatus, [&](SQLite::Statement& stmt) {
    stmt.bind(1, text);
    stmt.bind(2, status_flag);
    stmt.bind(3, bridge_id);
  });
}

auto HapBridgeRepository::reset_pairing_state(std::int64_t bridge_id) const -> Result<void> {
  return sql::update_one(conn_, kResetPairingState, [&](SQLite::Statement& stmt) { stmt.bind(1, bridge_id); });
}

auto HapBridgeRepository::delete_by_bridge_id(std::int64_t bridge_id) const -> Result<void> {
  auto deleted = sql::execute(conn_, kDeleteBridge, [&](SQLite::Statement& stmt) { stmt.bind(1, bridge_id); });
  if (!deleted) return tl::unexpected(std::move(deleted.error()));
  return {};
}

// Reads the row, lets `edit` choose a new pairings text and an optional status flag, and writes
// them under one lock. The result is false only when the bridge is absent; it is true whether or
// not `edit` asked for a write.
auto HapBridgeRepository::edit_pairings(std::int64_t bridge_id, const PairingsEditor& edit) const -> Result<bool> {
  return sql::with_connection(conn_, [&](auto& lease) -> Result<bool> {
    // IMMEDIATE takes the write lock before the read, so no other writer can
    // change the row between this read and this write.
    SQLite::Transaction transaction(lease.db(), SQLite::TransactionBehavior::IMMEDIATE);
    std::optional<hap_bridge::Model> row;
    {
      auto& stmt = lease.prepared(kBridgeById);
      StatementUse use(stmt);
      stmt.bind(1, bridge_id);
      auto read = sql::read_one(stmt, kBridgeTable, read_bridge);
      if (!read) return tl::unexpected(std::move(read.error()));
      row = std::move(*read);
    }
    // The transaction is dropped uncommitted here; nothing has been written.
    if (!row) return false;
    auto write = edit(*row);
    if (write) {
      // The status flag picks the statement, which also shifts the bridge_id parameter from 2 to
      // 3.
      auto& stmt = lease.prepared(write->status_flag ? kUpdatePairingsAndStatus : kUpdatePairings);
      StatementUse use(stmt);
      stmt.bind(1, write->pairings);
      if (write->status_flag) {
        stmt.bind(2, *write->status_flag);
        stmt.bind(3, bridge_id);
      } else {
        stmt.bind(2, bridge_id);
      }
      stmt.exec();
    }
    // Committing with no write simply ends the read-only transaction and releases the write lock.
    transaction.commit();
    return true;
  });
}

}  // namespace qarno::hap::db::repository
