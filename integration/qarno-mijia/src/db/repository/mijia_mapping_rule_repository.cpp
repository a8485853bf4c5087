/*
 * Stores mapping rules in SQLite and builds the in-memory index of keyed rules. Rows become models
 * through read_rule, and every store result passes through lift, which turns a RepositoryError
 * into an MIoTError. find_with_filters assembles its WHERE clause from the filters that are given,
 * and the enabled-rules and latest-mapping reads are built on it. update_by_rule_id reads the
 * rule, writes only the given columns plus update_time, and returns the read row with those values
 * laid over it. EnabledMappingRuleIndex sorts the mapping types of a rule list into device keys
 * and model keys.
 */
#include "integration/qarno-mijia/src/db/repository/mijia_mapping_rule_repository.hpp"

#include "integration/qarno-mijia/src/db/sql_support.hpp"

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

namespace qarno::mijia::db::repository {
namespace {

using qarno::repository::errors::RepositoryError;
using sql::RowReader;
using sql::StatementUse;

#define RULE_COLUMNS                                                                                     \
  "\"rule_id\", \"temp_id\", \"rule_context\", \"memo\", \"version\", \"mapping_method\", \"mapping_type\", " \
  "\"disabled\", \"create_time\", \"update_time\""

// The column order matters only for SELECT; read_rule looks each column up by name.
constexpr std::string_view kSelect = "SELECT " RULE_COLUMNS " FROM \"mijia_mapping_rule\"";
constexpr std::string_view kByRuleId = "SELECT " RULE_COLUMNS " FROM \"mijia_mapping_rule\" WHERE \"rule_id\" = ? LIMIT 1";
constexpr std::string_view kByTempId =
    "SELECT " RULE_COLUMNS " FROM \"mijia_mapping_rule\" WHERE \"temp_id\" = ? ORDER BY \"version\" DESC";
// rule_id is left out so the database assigns it; insert_new reads it back afterwards.
constexpr std::string_view kInsertRule =
    "INSERT INTO \"mijia_mapping_rule\" (\"temp_id\", \"rule_context\", \"memo\", \"version\", \"mapping_method\", "
    "\"mapping_type\", \"disabled\", \"create_time\", \"update_time\") VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)";
constexpr std::string_view kDeleteRule = "DELETE FROM \"mijia_mapping_rule\" WHERE \"rule_id\" = ?";

#undef RULE_COLUMNS

constexpr sql::Table kRuleTable{.name = "mijia_mapping_rule", .key = "rule_id"};

rule::Model read_rule(RowReader& r) {
  rule::Model m;
  m.rule_id = r.i64("rule_id");
  m.temp_id = r.i64("temp_id");
  m.rule_context = r.text("rule_context");
  m.memo = r.text("memo");
  m.version = r.i32("version");
  m.mapping_method = r.text("mapping_method");
  m.mapping_type = r.text("mapping_type");
  m.disabled = r.boolean("disabled");
  m.create_time = r.time("create_time");
  m.update_time = r.time("update_time");
  return m;
}

// Only the error is converted. The void branch exists because an expected<void> has no value to
// move out.
template <class T>
tl::expected<T, MIoTError> lift(tl::expected<T, RepositoryError> r) {
  if (!r) return tl::unexpected(MIoTError(std::move(r.error())));
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return std::move(*r);
  }
}

}  // namespace

MijiaMappingRuleRepository::MijiaMappingRuleRepository(qarno::repository::db::DbConnection conn, Clock clock)
    : conn_(std::move(conn)), clock_(std::move(clock)) {}

rule::UtcTime MijiaMappingRuleRepository::now() const { return clock_ ? clock_() : qarno::common::time::now_utc(); }

tl::expected<std::vector<rule::Model>, MIoTError> MijiaMappingRuleRepository::find_with_filters(
    const MappingRuleFilters& f) const {
  // A given but empty text is treated the same as an absent filter.
  const bool method = f.mapping_method && !f.mapping_method->empty();
  const bool type = f.mapping_type && !f.mapping_type->empty();
  sql::Conditions where;
  // Conditions are added here and bound below in the same order. With temp_id 7 and disabled
  // false, temp_id is placeholder 1 and disabled is 2.
  if (f.temp_id) where.add("\"temp_id\" = ?");
  if (method) where.add("\"mapping_method\" = ?");
  if (type) where.add("\"mapping_type\" = ?");
  if (f.disabled) where.add("\"disabled\" = ?");
  const std::string text = std::string(kSelect) + where.where() + " ORDER BY \"update_time\" DESC";
  return lift(sql::with_connection(conn_, [&](auto& lease) {
    auto& stmt = lease.prepared(text);
    StatementUse use(stmt);
    int i = 1;
    if (f.temp_id) stmt.bind(i++, static_cast<std::int64_t>(*f.temp_id));
    if (method) stmt.bind(i++, *f.mapping_method);
    if (type) stmt.bind(i++, *f.mapping_type);
    if (f.disabled) stmt.bind(i++, *f.disabled ? 1 : 0);
    return sql::read_all(stmt, kRuleTable, read_rule);
  }));
}

tl::expected<std::vector<rule::Model>, MIoTError> MijiaMappingRuleRepository::find_all_enabled_rules() const {
  // No method or type filter, so rules of every method and type are returned.
  return find_with_filters({.disabled = false});
}

tl::expected<std::optional<rule::Model>, MIoTError> MijiaMappingRuleRepository::find_by_rule_id(
    std::int64_t rule_id) const {
  return lift(sql::with_connection(conn_, [&](auto& lease) {
    auto& stmt = lease.prepared(kByRuleId);
    StatementUse use(stmt);
    stmt.bind(1, static_cast<std::int64_t>(rule_id));
    return sql::read_one(stmt, kRuleTable, read_rule);
  }));
}

tl::expected<std::vector<rule::Model>, MIoTError> MijiaMappingRuleRepository::find_by_temp_id(
    std::int64_t temp_id) const {
  return lift(sql::with_connection(conn_, [&](auto& lease) {
    auto& stmt = lease.prepared(kByTempId);
    StatementUse use(stmt);
    stmt.bind(1, static_cast<std::int64_t>(temp_id));
    // The sync decides between insert and update by this answer: a stored
    // rule it cannot read must stop it, not pass for a missing one.
    return sql::read_all_or_fail(stmt, kRuleTable, read_rule);
  }));
}

tl::expected<rule::Model, MIoTError> MijiaMappingRuleRepository::insert_new(const NewMappingRule& n) const {
  rule::ActiveModel change{.temp_id = n.temp_id,
                           .rule_context = n.rule_context,
                           .memo = n.memo,
                           .version = n.version,
                           .mapping_method = n.mapping_method,
                           .mapping_type = n.mapping_type,
                           .disabled = n.disabled};
  // The hook receives the clock as a callable; the insert binds both times from the stamped
  // change.
  change = std::move(change).before_save(true, [this] { return now(); });
  return lift(sql::with_connection(conn_, [&](auto& lease) -> tl::expected<rule::Model, RepositoryError> {
    auto& stmt = lease.prepared(kInsertRule);
    StatementUse use(stmt);
    // Field values are bound from the input; the change supplies only the two times.
    stmt.bind(1, static_cast<std::int64_t>(n.temp_id));
    stmt.bind(2, n.rule_context);
    stmt.bind(3, n.memo);
    stmt.bind(4, n.version);
    stmt.bind(5, n.mapping_method);
    stmt.bind(6, n.mapping_type);
    stmt.bind(7, n.disabled ? 1 : 0);
    stmt.bind(8, sql::time_text(*change.create_time));
    stmt.bind(9, sql::time_text(*change.update_time));
    stmt.exec();
    // The new rowid is read on the same leased connection right after the insert. The record is
    // rebuilt from the inputs, not read back.
    return rule::Model{.rule_id = lease.db().getLastInsertRowid(),
                       .temp_id = n.temp_id,
                       .rule_context = n.rule_context,
                       .memo = n.memo,
                       .version = n.version,
                       .mapping_method = n.mapping_method,
                       .mapping_type = n.mapping_type,
                       .disabled = n.disabled,
                       .create_time = *change.create_time,
                       .update_time = *change.update_time};
  }));
}

tl::expected<rule::Model, MIoTError> MijiaMappingRuleRepository::update_by_rule_id(
    std::int64_t rule_id, const MappingRuleChanges& c) const {
  // The rule is read before the write. A store error passes through unchanged, and a missing rule
  // becomes device_not_found.
  auto found = find_by_rule_id(rule_id);
  if (!found) return tl::unexpected(std::move(found.error()));
  if (!*found) return tl::unexpected(MIoTError::device_not_found());
  rule::Model row = std::move(**found);

  rule::ActiveModel change{.temp_id = c.temp_id,
                           .rule_context = c.rule_context,
                           .memo = c.memo,
                           .version = c.version,
                           .mapping_method = c.mapping_method,
                           .mapping_type = c.mapping_type,
                           .disabled = c.disabled};
  // With false, the hook stamps update_time, which is bound and copied below.
  change = std::move(change).before_save(false, [this] { return now(); });

  // Only the changed columns and update_time are written, so a concurrent
  // update of other columns is not undone.
  std::string text = "UPDATE \"mijia_mapping_rule\" SET ";
  // Every column ends in ", " and update_time always comes last, so no trailing comma is left.
  // With only memo given the text is SET "memo" = ?, "update_time" = ? WHERE "rule_id" = ?.
  auto column = [&](std::string_view name) {
    text += name;
    text += " = ?, ";
  };
  if (change.temp_id) column("\"temp_id\"");
  if (change.rule_context) column("\"rule_context\"");
  if (change.memo) column("\"memo\"");
  if (change.version) column("\"version\"");
  if (change.mapping_method) column("\"mapping_method\"");
  if (change.mapping_type) column("\"mapping_type\"");
  if (change.disabled) column("\"disabled\"");
  text += "\"update_time\" = ? WHERE \"rule_id\" = ?";

  auto written = sql::with_connection(conn_, [&](auto& lease) -> tl::expected<void, RepositoryError> {
    auto& stmt = lease.prepared(text);
    StatementUse use(stmt);
    int i = 1;
    if (change.temp_id) stmt.bind(i++, static_cast<std::int64_t>(*change.temp_id));
    if (change.rule_context) stmt.bind(i++, *change.rule_context);
    if (change.memo) stmt.bind(i++, *change.memo);
    if (change.version) stmt.bind(i++, *change.version);
    if (change.mapping_method) stmt.bind(i++, *change.mapping_method);
    if (change.mapping_type) stmt.bind(i++, *change.mapping_type);
    if (change.disabled) stmt.bind(i++, *change.disabled ? 1 : 0);
    stmt.bind(i++, sql::time_text(*change.update_time));
    stmt.bind(i, static_cast<std::int64_t>(rule_id));
    // Zero changed rows here means the rule vanished after the read above.
    if (stmt.exec() == 0) return tl::unexpected(RepositoryError(sql::record_not_updated()));
    return {};
  });
  if (!written) return tl::unexpected(MIoTError(std::move(written.error())));

  // Columns that were not given keep the values from the earlier read, so a concurrent change to
  // them does not appear in the returned record.
  if (change.temp_id) row.temp_id = *change.temp_id;
  if (change.rule_context) row.rule_context = *change.rule_context;
  if (change.memo) row.memo = *change.memo;
  if (change.version) row.version = *change.version;
  if (change.mapping_method) row.mapping_method = *change.mapping_method;
  if (change.mapping_type) row.mapping_type = *change.mapping_type;
  if (change.disabled) row.disabled = *change.disabled;
  row.update_time = *change.update_time;
  return row;
}

tl::expected<void, MIoTError> MijiaMappingRuleRepository::delete_by_rule_id(std::int64_t rule_id) const {
  return lift(sql::with_connection(conn_, [&](auto& lease) -> tl::expected<void, RepositoryError> {
    auto& stmt = lease.prepared(kDeleteRule);
    StatementUse use(stmt);
    stmt.bind(1, static_cast<std::int64_t>(rule_id));
    // The changed-row count is ignored, so deleting an absent id is not an error.
    stmt.exec();
    return {};
  }));
}

tl::expected<std::optional<rule::Model>, MIoTError> MijiaMappingRuleRepository::find_latest_device_mapping(
    std::string_view mapping_method, std::string_view mapping_type) const {
  // Results arrive most recently updated first, so the loop keeps the highest version. For
  // example, with versions 2, 3, 3 in that order, it keeps the second 3, the least recently
  // updated of the two.
  auto rows = find_with_filters({.mapping_method = std::string(mapping_method),
                                 .mapping_type = std::string(mapping_type),
                                 .disabled = false});
  if (!rows) return tl::unexpected(std::move(rows.error()));
  std::optional<rule::Model> best;
  for (auto& row : *rows) {
    // `>=`: of equal versions the later one in the order wins.
    if (!best || row.version >= best->version) best = std::move(row);
  }
  return best;
}

// Rules are taken by value so their mapping_type strings can be moved into the sets.
EnabledMappingRuleIndex EnabledMappingRuleIndex::build(std::vector<rule::Model> rules) {
  EnabledMappingRuleIndex index;
  for (auto& r : rules) {
    if (r.mapping_type.empty()) continue;
    if (r.mapping_method == "device") {
      index.device_keys_.insert(std::move(r.mapping_type));
    } else if (r.mapping_method == "model") {
      index.model_keys_.insert(std::move(r.mapping_type));
    }
  }
  return index;
}

bool EnabledMappingRuleIndex::supports(std::string_view type_key, std::optional<std::string_view> model_key) const {
  // The model key is checked first and decides on its own. With model_keys holding m1,
  // supports("x", "m1") is true without looking at device keys, while an empty or absent model key
  // falls through to the device check.
  if (model_key && !model_key->empty() && model_keys_.contains(std::string(*model_key))) return true;
  return device_keys_.contains(std::string(type_key));
}

}  // namespace qarno::mijia::db::repository
