/*
 * Runs the schema step that creates the mapping rule table from its entity definition, then one
 * plain single-column index each on temp_id, mapping_type and disabled, logging once at the start.
 */
#include "integration/qarno-mijia/src/db/migration/m20260317_000002_create_mapping_rule.hpp"

#include "qarno-common/src/log.hpp"
#include "integration/qarno-mijia/src/db/entity/mijia_mapping_rule.hpp"
#include "qarno-repository/src/migration/db_utils.hpp"

namespace qarno::mijia::db::migration::m20260317_000002_create_mapping_rule {
namespace {
constexpr std::string_view kLogTarget = "qarno_mijia::db::migration::m20260317_000002_create_mapping_rule";
namespace db_utils = qarno::repository::migration::db_utils;
}  // namespace

tl::expected<void, qarno::repository::db::DbError> Migration::up(qarno::repository::migration::SchemaManager& manager) const {
  QLOG_INFO(kLogTarget, "初始化米家 mapping rule 表----------");
  const auto& table = entity::mijia_mapping_rule::kTable;
  // Each failure returns at once, so no index is tried on a table that was not created, and a
  // failed index leaves the ones after it uncreated.
  if (auto r = db_utils::create_one_table(manager, table); !r) return r;
  // Each pair is the index name, then its one column.
  const std::pair<std::string_view, std::string_view> indexes[] = {
      {"idx_temp_id", "temp_id"}, {"idx_mapping_type", "mapping_type"}, {"idx_disabled", "disabled"}};
  for (const auto& [name, column] : indexes) {
    if (auto r = db_utils::create_table_index(manager, name, table, {column}, db_utils::IndexKind::Plain); !r)
      return r;
  }
  return {};
}

tl::expected<void, qarno::repository::db::DbError> Migration::down(qarno::repository::migration::SchemaManager&) const { return {}; }

}  // namespace qarno::mijia::db::migration::m20260317_000002_create_mapping_rule
