/*
 * Runs the hap_accessory SQL on a leased connection. Each read prepares its statement, binds the
 * key and turns rows into Models through `read_accessory`. Writes go through `sql::execute` or
 * `sql::update_one`. Times are turned into datetime_text strings before the call, so the bound
 * text outlives the binding. `kTable` is passed to the row helpers along with the reader.
 */
#include "integration/qarno-hap/src/db/repository/hap_accessory_repository.hpp"

#include "qarno-repository/src/sql_support.hpp"

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

namespace qarno::hap::db::repository {
namespace {

namespace sql = qarno::repository::sql;
using sql::RowReader;
using sql::StatementUse;

#define ACCESSORY_COLUMNS \
  "\"aid\", \"device_id\", \"bridge_id\", \"disabled\", \"memo\", \"create_at\", \"update_at\""

// LIMIT 1 stops the scan at the first match, since aid is the primary key.
constexpr std::string_view kById = "SELECT " ACCESSORY_COLUMNS " FROM \"hap_accessory\" WHERE \"aid\" = ? LIMIT 1";
constexpr std::string_view kList = "SELECT " ACCESSORY_COLUMNS " FROM \"hap_accessory\"";
constexpr std::string_view kByBridge = "SELECT " ACCESSORY_COLUMNS " FROM \"hap_accessory\" WHERE \"bridge_id\" = ?";
// ORDER BY aid fixes the positions that callers number accessories by; without it SQLite may
// return rows in any order.
constexpr std::string_view kEnabledByBridge =
    "SELECT " ACCESSORY_COLUMNS " FROM \"hap_accessory\" WHERE \"bridge_id\" = ? AND \"disabled\" = 0 ORDER BY \"aid\"";
constexpr std::string_view kCountByBridge = "SELECT COUNT(*) FROM \"hap_accessory\" WHERE \"bridge_id\" = ?";
constexpr std::string_view kInsert =
    "INSERT INTO \"hap_accessory\" (" ACCESSORY_COLUMNS ") VALUES (?, ?, ?, ?, ?, ?, ?)";
constexpr std::string_view kApplyMemo =
    "UPDATE \"hap_accessory\" SET \"memo\" = ?, \"update_at\" = ? WHERE \"aid\" = ?";
constexpr std::string_view kDelete = "DELETE FROM \"hap_accessory\" WHERE \"aid\" = ?";
constexpr std::string_view kDeleteByBridge = "DELETE FROM \"hap_accessory\" WHERE \"bridge_id\" = ?";

#undef ACCESSORY_COLUMNS

constexpr sql::Table kTable{.name = "hap_accessory", .key = "aid"};

// Columns are read by name, so their order here need not follow ACCESSORY_COLUMNS.
hap_accessory::Model read_accessory(RowReader& r) {
  hap_accessory::Model m;
  m.aid = r.i64("aid");
  m.device_id = r.text("device_id");
  m.bridge_id = r.i64("bridge_id");
  m.disabled = r.boolean("disabled");
  m.memo = r.opt_text("memo");
  m.create_at = r.datetime("create_at");
  m.update_at = r.datetime("update_at");
  return m;
}

}  // namespace

auto HapAccessoryRepository::find_by_id(std::int64_t aid) const -> Result<std::optional<hap_accessory::Model>> {
  return sql::with_connection(conn_, [&](auto& lease) {
    auto& stmt = lease.prepared(kById);
    StatementUse use(stmt);
    stmt.bind(1, aid);
    return sql::read_one(stmt, kTable, read_accessory);
  });
}

auto HapAccessoryRepository::list() const -> Result<std::vector<hap_accessory::Model>> {
  return sql::with_connection(conn_, [&](auto& lease) {
    auto& stmt = lease.prepared(kList);
    StatementUse use(stmt);
    return sql::read_all(stmt, kTable, read_accessory);
  });
}

auto HapAccessoryRepository::get_by_bridge_id(std::int64_t bridge_id) const -> Result<std::vector<hap_accessory::Model>> {
  return sql::with_connection(conn_, [&](auto& lease) {
    auto& stmt = lease.prepared(kByBridge);
    StatementUse use(stmt);
    stmt.bind(1, bridge_id);
    return sql::read_all(stmt, kTable, read_accessory);
  });
}

auto HapAccessoryRepository::get_enabled_by_bridge_id(std::int64_t bridge_id) const
    -> Result<std::vector<sql::RowAnswer<hap_accessory::Model>>> {
  return sql::with_connection(conn_, [&](auto& lease) {
    auto& stmt = lease.prepared(kEnabledByBridge);
    StatementUse use(stmt);
    stmt.bind(1, bridge_id);
    // `read_each` answers every row separately, so one bad row does not fail the whole list.
    return sql::read_each(stmt, kTable, read_accessory);
  });
}

auto HapAccessoryRepository::count_by_bridge_id(std::int64_t bridge_id) const -> Result<std::uint64_t> {
  return sql::with_connection(conn_, [&](auto& lease) -> Result<std::uint64_t> {
    auto& stmt = lease.prepared(kCountByBridge);
    StatementUse use(stmt);
    stmt.bind(1, bridge_id);
    // COUNT(*) yields exactly one row even for an unknown bridge, so one step always reaches a
    // value; a bridge with no rows gives 0.
    stmt.executeStep();
    return static_cast<std::uint64_t>(stmt.getColumn(0).getInt64());
  });
}

auto HapAccessoryRepository::save(const hap_accessory::Model& row) const -> Result<void> {
  const std::string create_at = sql::datetime_text(row.create_at);
  const std::string update_at = sql::datetime_text(row.update_at);
  auto inserted = sql::execute(conn_, kInsert, [&](SQLite::Statement& stmt) {
    stmt.bind(1, row.aid);
    stmt.bind(2, row.device_id);
    stmt.bind(3, row.bridge_id);
    // The boolean is stored as 1 or 0, the same form the enabled query compares against with
    // "disabled" = 0.
    stmt.bind(4, row.disabled ? 1 : 0);
    // An empty memo optional binds NULL.
    sql::bind_text(stmt, 5, row.memo);
    stmt.bind(6, create_at);
    stmt.bind(7, update_at);
  });
  if (!inserted) return tl::unexpected(std::move(inserted.error()));
  return {};
}

auto HapAccessoryRepository::apply_memo(const hap_accessory::Model& row, std::optional<std::string> memo) const
    -> Result<void> {
  // An injected clock wins over the system clock, which keeps update_at predictable under a fixed
  // clock.
  const std::string update_at = sql::datetime_text(clock_ ? clock_() : qarno::common::time::now_utc());
  return sql::update_one(conn_, kApplyMemo, [&](SQLite::Statement& stmt) {
    sql::bind_text(stmt, 1, memo);
    stmt.bind(2, update_at);
    stmt.bind(3, row.aid);
  });
}

auto HapAccessoryRepository::delete_by_aid(std::int64_t aid) const -> Result<void> {
  // The affected-row count is dropped, so deleting an absent aid still succeeds.
  auto deleted = sql::execute(conn_, kDelete, [&](SQLite::Statement& stmt) { stmt.bind(1, aid); });
  if (!deleted) return tl::unexpected(std::move(deleted.error()));
  return {};
}

auto HapAccessoryRepository::delete_by_bridge_id(std::int64_t bridge_id) const -> Result<std::uint64_t> {
  auto deleted = sql::execute(conn_, kDeleteByBridge, [&](SQLite::Statement& stmt) { stmt.bind(1, bridge_id); });
  if (!deleted) return tl::unexpected(std::move(deleted.error()));
  // The row count from `execute` is returned as is; a bridge with no accessories gives 0.
  return static_cast<std::uint64_t>(*deleted);
}

}  // namespace qarno::hap::db::repository
