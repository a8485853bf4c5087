#include "qarno-repository/src/migration/m20260328_000002_qarno_area.hpp"

#include "qarno-common/src/log.hpp"
#include "qarno-repository/src/entity/qarno_area.hpp"
#include "qarno-repository/src/entity/qarno_device_config.hpp"
#include "qarno-repository/src/migration/db_utils.hpp"

namespace qarno::repository::migration::m20260328_000002_qarno_area {
namespace {
constexpr std::string_view kLogTarget = "qarno_repository::migration::m20260328_000002_qarno_area";
}  // namespace

// Adds the two tables to databases whose first migration created only
// qarno_state; on a fresh database they exist already and nothing changes.
tl::expected<void, db::DbError> Migration::up(SchemaManager& manager) const {
  QLOG_INFO(kLogTarget, "创建 qarno_area / qarno_device_config 表");
  for (const auto* table : {&entity::qarno_area::kTable, &entity::qarno_device_config::kTable}) {
    if (auto r = db_utils::create_one_table(manager, *table); !r) return r;
  }
  return {};
}

tl::expected<void, db::DbError> Migration::down(SchemaManager&) const { return {}; }

}  // namespace qarno::repository::migration::m20260328_000002_qarno_area
