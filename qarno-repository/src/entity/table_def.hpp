#pragma once
// Table definitions declared in code, from which the migration utilities
// build their DDL. Definitions are constant data of the program; no text from
// outside ever reaches them.

#include <span>
#include <string_view>

namespace qarno::repository::entity {

struct ColumnDef {
  std::string_view name;
  // SQL type as written into the statement ("varchar", "bigint", "text",
  // "datetime_text", "boolean", ...).
  std::string_view sql_type;
  bool optional = false;  // NULL allowed: no NOT NULL clause
  bool unique = false;
  // SQL text after DEFAULT ("'[]'", "0"); empty: no default.
  std::string_view default_sql{};
  bool primary_key = false;
  // With `primary_key`: the column is written as "integer" whatever its
  // `sql_type`, with PRIMARY KEY AUTOINCREMENT (SQLite allows it only there).
  bool auto_increment = false;
};

struct TableDef {
  std::string_view name;
  std::span<const ColumnDef> columns;

  constexpr const ColumnDef* column(std::string_view column_name) const {
    for (const auto& c : columns)
      if (c.name == column_name) return &c;
    return nullptr;
  }
};

}  // namespace qarno::repository::entity
