#pragma once
// Table "qarno_state": the last value of every attribute, so that values
// survive a restart.

#include "qarno-common/src/time.hpp"
#include "qarno-repository/src/entity/table_def.hpp"

#include <string>

namespace qarno::repository::entity::qarno_state {

inline constexpr ColumnDef kColumns[] = {
    {.name = "key", .sql_type = "varchar", .primary_key = true},  // attribute id
    {.name = "value", .sql_type = "varchar"},                     // compact JSON text
    {.name = "update_time", .sql_type = "datetime_text"},         // UTC, "YYYY-MM-DD HH:MM:SS[.f]"
};
inline constexpr TableDef kTable{.name = "qarno_state", .columns = kColumns};

struct Model {
  std::string key;
  std::string value;
  qarno::common::time::UtcTime update_time;
};

}  // namespace qarno::repository::entity::qarno_state
