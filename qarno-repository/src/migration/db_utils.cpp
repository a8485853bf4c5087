/*
 * Builds CREATE TABLE and CREATE INDEX text from the code-declared table definitions, runs it on
 * the migration's connection, and prints each outcome as one line on standard output. Identifiers
 * are always double-quoted, with any embedded quote doubled.
 */
#include "qarno-repository/src/migration/db_utils.hpp"

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Exception.h>
#include <SQLiteCpp/Statement.h>

#include <cstdio>

namespace qarno::repository::migration::db_utils {
namespace {

// A name a"b is written "a""b", SQLite's escape for a quote inside a quoted identifier.
void append_identifier(std::string& out, std::string_view name) {
  out += '"';
  for (char c : name) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
}

// One write per line, so lines of concurrent writers never interleave.
void print_line(std::string line) {
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

// Any engine failure during the lookup counts as no such index, so the caller goes on to answer
// its original error.
bool index_exists(SQLite::Database& db, std::string_view name) {
  try {
    SQLite::Statement q(db, "SELECT 1 FROM sqlite_master WHERE type = 'index' AND name = ?");
    q.bind(1, std::string(name));
    return q.executeStep();
  } catch (const SQLite::Exception&) {
    return false;
  }
}

}  // namespace

std::string create_table_statement(const entity::TableDef& table) {
  std::string sql = "CREATE TABLE IF NOT EXISTS ";
  append_identifier(sql, table.name);
  sql += " ( ";
  bool first = true;
  for (const auto& c : table.columns) {
    if (!first) sql += ", ";
    first = false;
    append_identifier(sql, c.name);
    sql += ' ';
    // AUTOINCREMENT forces the type to integer. Example: an id column declared bigint with both
    // key flags is written "id" integer NOT NULL PRIMARY KEY AUTOINCREMENT.
    sql += c.auto_increment ? std::string_view("integer") : c.sql_type;
    if (!c.optional) sql += " NOT NULL";
    if (c.unique) sql += " UNIQUE";
    if (!c.default_sql.empty()) {
      sql += " DEFAULT ";
      sql += c.default_sql;
    }
    if (c.primary_key) sql += " PRIMARY KEY";
    if (c.auto_increment) sql += " AUTOINCREMENT";
  }
  sql += " )";
  return sql;
}

std::string create_index_statement(std::string_view name, const entity::TableDef& table,
                                   const std::vector<std::string_view>& columns, IndexKind kind) {
  std::string sql = kind == IndexKind::Unique || kind == IndexKind::Primary ? "CREATE UNIQUE INDEX " : "CREATE INDEX ";
  append_identifier(sql, name);
  sql += " ON ";
  append_identifier(sql, table.name);
  sql += " (";
  for (std::size_t i = 0; i < columns.size(); ++i) {
    if (i > 0) sql += ", ";
    append_identifier(sql, columns[i]);
  }
  sql += ')';
  return sql;
}

tl::expected<void, db::DbError> create_one_table(SchemaManager& manager, const entity::TableDef& table) {
  try {
    manager.db().exec(create_table_statement(table));
  } catch (const SQLite::Exception& e) {
    auto error = db::DbError::from_exception(e);
    print_line(error.to_string());
    return tl::unexpected(std::move(error));
  }
  print_line("创建表格成功:" + std::string(table.name));
  return {};
}

tl::expected<void, db::DbError> create_table_index(SchemaManager& manager, std::string_view name,
                                                   const entity::TableDef& table,
                                                   const std::vector<std::string_view>& columns, IndexKind kind) {
  try {
    manager.db().exec(create_index_statement(name, table, columns, kind));
  } catch (const SQLite::Exception& e) {
    auto error = db::DbError::from_exception(e);
    print_line(error.to_string());
    // The failure is already printed; if any index of that name now exists, even one on other
    // columns, the call still answers success.
    if (index_exists(manager.db(), name)) return {};
    return tl::unexpected(std::move(error));
  }
  std::string line = "成功创建索引,表格:" + std::string(table.name) + ",索引名:" + std::string(name) + ",索引列:[";
  for (std::size_t i = 0; i < columns.size(); ++i) {
    if (i > 0) line += ", ";
    line += '"';
    // The printed column list escapes quotes and backslashes with a backslash, unlike the SQL,
    // because this text is only printed and never executed.
    for (char c : columns[i]) {
      if (c == '"' || c == '\\') line += '\\';
      line += c;
    }
    line += '"';
  }
  line += ']';
  print_line(std::move(line));
  return {};
}

}  // namespace qarno::repository::migration::db_utils
