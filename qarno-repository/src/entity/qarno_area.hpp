#pragma once
// Table "qarno_area": the areas of the home. The key is declared bigint, so
// it is not SQLite's row-id alias; ids are snowflake ids given by the program.

#include "qarno-repository/src/entity/table_def.hpp"

#include <cstdint>
#include <optional>
#include <string>

namespace qarno::repository::entity::qarno_area {

inline constexpr ColumnDef kColumns[] = {
    {.name = "id", .sql_type = "bigint", .primary_key = true},
    {.name = "name", .sql_type = "text"},
    {.name = "normalized_name", .sql_type = "text", .unique = true},
    {.name = "picture", .sql_type = "text", .optional = true},
    {.name = "aliases", .sql_type = "text", .optional = true},  // JSON array text
    {.name = "floor_id", .sql_type = "text", .optional = true},
    {.name = "sort_order", .sql_type = "integer"},
    {.name = "created_at", .sql_type = "text"},  // RFC 3339
    {.name = "updated_at", .sql_type = "text"},  // RFC 3339
};
inline constexpr TableDef kTable{.name = "qarno_area", .columns = kColumns};

struct Model {
  std::int64_t id = 0;
  std::string name;
  std::string normalized_name;
  std::optional<std::string> picture;
  std::optional<std::string> aliases;
  std::optional<std::string> floor_id;
  std::int32_t sort_order = 0;
  std::string created_at;
  std::string updated_at;
};

}  // namespace qarno::repository::entity::qarno_area
