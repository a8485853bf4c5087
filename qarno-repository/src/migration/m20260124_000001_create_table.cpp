/*
 * First migration: creates the state, area and device-config tables from their code definitions,
 * in that order, and stops at the first table the engine refuses.
 */
#include "qarno-repository/src/migration/m20260124_000001_create_table.hpp"

#include "qarno-common/src/log.hpp"
#include "qarno-repository/src/entity/qarno_area.hpp"
#include "qarno-repository/src/entity/qarno_device_config.hpp"
#include "qarno-repository/src/entity/qarno_state.hpp"
#include "qarno-repository/src/migration/db_utils.hpp"

namespace qarno::repository::migration::m20260124_000001_create_table {
namespace {
constexpr std::string_view kLogTarget = "qarno_repository::migration::m20260124_000001_create_table";
}  // namespace

tl::expected<void, db::DbError> Migration::up(SchemaManager& manager) const {
  QLOG_INFO(kLogTarget, "开始第一次初始化数据库----------");
  for (const auto* table : {&entity::qarno_state::kTable, &entity::qarno_area::kTable,
                            &entity::qarno_device_config::kTable}) {
    // Each statement carries IF NOT EXISTS, so a table already present is left untouched and
    // counts as success.
    if (auto r = db_utils::create_one_table(manager, *table); !r) return r;
  }
  return {};
}

// down makes no change and reports success.
tl::expected<void, db::DbError> Migration::down(SchemaManager&) const { return {}; }

}  // namespace qarno::repository::migration::m20260124_000001_create_table
