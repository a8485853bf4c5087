/*
 * Creates the four Mi Home tables from their entity definitions, plus the unique index on the
 * device id, and stops at the first error.
 */
#include "integration/qarno-mijia/src/db/migration/m20260208_000001_create_home_info.hpp"

#include "qarno-common/src/log.hpp"
#include "integration/qarno-mijia/src/db/entity/mijia_gateway.hpp"
#include "integration/qarno-mijia/src/db/entity/miot_device.hpp"
#include "integration/qarno-mijia/src/db/entity/miot_home.hpp"
#include "integration/qarno-mijia/src/db/entity/miot_room.hpp"
#include "qarno-repository/src/migration/db_utils.hpp"

namespace qarno::mijia::db::migration::m20260208_000001_create_home_info {
namespace {
constexpr std::string_view kLogTarget = "qarno_mijia::db::migration::m20260208_000001_create_home_info";
namespace db_utils = qarno::repository::migration::db_utils;
}  // namespace

// A table that cannot be created fails the migration (so it is not recorded
// as applied); an index that exists already only prints the engine's text.
tl::expected<void, qarno::repository::db::DbError> Migration::up(qarno::repository::migration::SchemaManager& manager) const {
  QLOG_INFO(kLogTarget, "初始化米家数据库----------");
  // miot_device is created first because uk_did is built on its did column in the very next step.
  if (auto r = db_utils::create_one_table(manager, entity::miot_device::kTable); !r) return r;
  if (auto r = db_utils::create_table_index(manager, "uk_did", entity::miot_device::kTable, {"did"},
                                            db_utils::IndexKind::Unique);
      !r)
    return r;
  // A failure returns at once, and any table created before it stays in place.
  for (const auto* table : {&entity::mijia_gateway::kTable, &entity::miot_home::kTable, &entity::miot_room::kTable}) {
    if (auto r = db_utils::create_one_table(manager, *table); !r) return r;
  }
  return {};
}

// Leaves every table in place and reports success.
tl::expected<void, qarno::repository::db::DbError> Migration::down(qarno::repository::migration::SchemaManager&) const { return {}; }

}  // namespace qarno::mijia::db::migration::m20260208_000001_create_home_info
