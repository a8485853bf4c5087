#pragma once
// Table "miot_room": the rooms of the homes, keyed by the cloud's room id.

#include "qarno-repository/src/entity/table_def.hpp"

#include <cstdint>
#include <optional>
#include <string>

namespace qarno::mijia::db::entity::miot_room {

using qarno::repository::entity::ColumnDef;
using qarno::repository::entity::TableDef;

inline constexpr ColumnDef kColumns[] = {
    {.name = "id", .sql_type = "integer", .primary_key = true, .auto_increment = true},
    {.name = "name", .sql_type = "text"},
    {.name = "home_id", .sql_type = "bigint"},
    {.name = "create_time", .sql_type = "datetime_text", .optional = true},
    {.name = "update_time", .sql_type = "datetime_text", .optional = true},
};
inline constexpr TableDef kTable{.name = "miot_room", .columns = kColumns};

struct Model {
  std::int64_t id = 0;
  std::string name;
  std::int64_t home_id = 0;
  // Kept as the writer's text ("%Y-%m-%d %H:%M:%S" in UTC from the import),
  // never parsed.
  std::optional<std::string> create_time{};
  std::optional<std::string> update_time{};

  friend bool operator==(const Model&, const Model&) = default;
};

}  // namespace qarno::mijia::db::entity::miot_room
