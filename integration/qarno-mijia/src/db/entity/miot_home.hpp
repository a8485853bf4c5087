#pragma once
// Table "miot_home": the homes of the linked accounts, keyed by the cloud's
// home id.

#include "qarno-common/src/time.hpp"
#include "qarno-repository/src/entity/table_def.hpp"

#include <cstdint>
#include <optional>
#include <string>

namespace qarno::mijia::db::entity::miot_home {

using qarno::common::time::UtcTime;
using qarno::repository::entity::ColumnDef;
using qarno::repository::entity::TableDef;

inline constexpr ColumnDef kColumns[] = {
    {.name = "id", .sql_type = "integer", .primary_key = true, .auto_increment = true},
    {.name = "name", .sql_type = "text"},
    {.name = "uid", .sql_type = "bigint"},
    {.name = "address", .sql_type = "text", .optional = true},
    {.name = "longitude", .sql_type = "text", .optional = true},
    {.name = "latitude", .sql_type = "text", .optional = true},
    {.name = "city_id", .sql_type = "bigint", .optional = true},
    {.name = "create_time", .sql_type = "datetime_text", .optional = true},
    {.name = "update_time", .sql_type = "datetime_text", .optional = true},
};
inline constexpr TableDef kTable{.name = "miot_home", .columns = kColumns};

struct Model {
  std::int64_t id = 0;
  std::string name;
  std::int64_t uid = 0;
  std::optional<std::string> address{};
  std::optional<std::string> longitude{};
  std::optional<std::string> latitude{};
  std::optional<std::int64_t> city_id{};
  // NULL allowed by the column, required by the record: a row without them
  // cannot be read.
  UtcTime create_time{};
  UtcTime update_time{};

  friend bool operator==(const Model&, const Model&) = default;
};

}  // namespace qarno::mijia::db::entity::miot_home
