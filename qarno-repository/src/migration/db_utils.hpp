#pragma once
// The two utilities every migration builds its tables and indexes with. Both
// report on standard output (not the log): "创建表格成功:<table>", the index
// line, or the engine's error text.

#include "qarno-repository/src/db.hpp"
#include "qarno-repository/src/entity/table_def.hpp"
#include "qarno-repository/src/migration/schema_manager.hpp"

#include <tl/expected.hpp>

#include <string>
#include <string_view>
#include <vector>

namespace qarno::repository::migration::db_utils {

enum class IndexKind {
  Unique = 0,
  Primary = 1,  // SQLite has no separate primary-key index: written as a unique index
  Plain = 2,
  FullText = 3,  // SQLite has no full-text index type: written as a plain index
};

// CREATE TABLE IF NOT EXISTS "t" ( "c" type NOT NULL UNIQUE DEFAULT x PRIMARY KEY, ... )
// with the columns in declaration order.
std::string create_table_statement(const entity::TableDef& table);

// CREATE [UNIQUE ]INDEX "name" ON "t" ("a", "b"), without IF NOT EXISTS.
std::string create_index_statement(std::string_view name, const entity::TableDef& table,
                                   const std::vector<std::string_view>& columns, IndexKind kind);

// Creates the table unless a table of that name exists (whatever its
// columns). A refusal of the engine is printed and answered, so the calling
// migration fails instead of being recorded as applied.
tl::expected<void, db::DbError> create_one_table(SchemaManager& manager, const entity::TableDef& table);

// Creates the index. When it fails because an index of that name already
// exists, the engine's text is printed and the answer is success (a rerun of
// a migration is harmless); any other failure is printed and answered.
tl::expected<void, db::DbError> create_table_index(SchemaManager& manager, std::string_view name,
                                                   const entity::TableDef& table,
                                                   const std::vector<std::string_view>& columns, IndexKind kind);

}  // namespace qarno::repository::migration::db_utils
