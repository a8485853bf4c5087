#include "integration/qarno-hap/src/db/migration/m20260128_000001_create_table.hpp"

#include "integration/qarno-hap/src/db/entity/hap_accessory.hpp"
#include "integration/qarno-hap/src/db/entity/hap_bridge.hpp"
#include "qarno-common/src/log.hpp"
#include "qarno-repository/src/migration/db_utils.hpp"

namespace qarno::hap::db::migration::m20260128_000001_create_table {
namespace {
constexpr std::string_view kLogTarget = "qarno_hap::db::migration::m20260128_000001_create_table";
namespace db_utils = qarno::repository::migration::db_utils;
using qarno::repository::db::DbError;
}  // namespace

// Both tables are attempted even when the first fails (each failure is
// printed), but a failure fails the migration: one recorded as applied never
// runs again, and the bridges would then have no table.
tl::expected<void, DbError> Migration::up(qarno::repository::migration::SchemaManager& manager) const {
  QLOG_INFO(kLogTarget, "初始化hap数据库----------");
  tl::expected<void, DbError> result;
  for (const auto* table : {&entity::hap_bridge::kTable, &entity::hap_accessory::kTable}) {
    auto r = db_utils::create_one_table(manager, *table);
    if (!r && result) result = std::move(r);
  }
  return result;
}

tl::expected<void, DbError> Migration::down(qarno::repository::migration::SchemaManager&) const { return {}; }

}  // namespace qarno::hap::db::migration::m20260128_000001_create_table
