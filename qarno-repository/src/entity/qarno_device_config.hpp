#pragma once
// Table "qarno_device_config": per-device settings; today the device's area.
// `area` names a qarno_area row, which the database does not enforce.

#include "qarno-repository/src/entity/table_def.hpp"

#include <cstdint>
#include <optional>
#include <string>

namespace qarno::repository::entity::qarno_device_config {

inline constexpr ColumnDef kColumns[] = {
    {.name = "did", .sql_type = "varchar", .primary_key = true},  // core device id
    {.name = "area", .sql_type = "bigint", .optional = true},
};
inline constexpr TableDef kTable{.name = "qarno_device_config", .columns = kColumns};

struct Model {
  std::string did;
  std::optional<std::int64_t> area;
};

}  // namespace qarno::repository::entity::qarno_device_config
