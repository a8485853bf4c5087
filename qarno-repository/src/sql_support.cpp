/*
 * Implements the shared repository helpers: typed, strict column reads of the current row,
 * NULL-aware parameter binding, the store's text forms of times and JSON, and an optional WHERE
 * clause. Every RowReader accessor first goes through `present`, which stops all reading once a
 * failure is recorded. Failures go through `fail` to `fail_with`, which keeps only the first one.
 * That first failure is what `unreadable_row` logs, by the row's key and the failing column, when
 * a row is left out of a multi-row read.
 */
#include "qarno-repository/src/sql_support.hpp"

#include "qarno-common/src/log.hpp"
#include "qarno-common/src/utils/text.hpp"

#include <SQLiteCpp/Column.h>
#include <SQLiteCpp/Statement.h>

#include <limits>

namespace qarno::repository::sql {
namespace {

// The log target of the error line that `unreadable_row` writes for each skipped row.
constexpr std::string_view kLogTarget = "qarno_repository::sql_support";

// The key of a row as the log shows it: a number as it is, a text quoted
// and escaped, anything else by its kind.
std::string key_text(const SQLite::Column& key) {
  // Only integers and texts show their value, so 42 logs as 42 and a text logs quoted and escaped;
  // a float or blob key logs only its kind.
  const int type = key.getType();
  if (type == SQLite::INTEGER) return std::to_string(key.getInt64());
  if (type == SQLite::TEXT) return qarno::common::utils::debug_quoted(key.getString());
  if (type == SQLite::Null) return "NULL";
  return type == SQLite::FLOAT ? "<float>" : "<blob>";
}

}  // namespace

UnreadableRow unreadable_row(SQLite::Statement& stmt, const Table& table, const char* column) {
  // The key column is read from the same current row, so the log names the row by its key and
  // never shows the value of the column that failed.
  UnreadableRow row{key_text(stmt.getColumn(table.key)), column};
  QLOG_ERROR(kLogTarget, "Skipping unreadable row of '{}' ({} {}): field '{}'", table.name, table.key, row.key, column);
  return row;
}

void RowReader::fail(const char* column, std::string_view what) {
  // For example, table "qarno_area", column "name" and reason "unexpected NULL" give the text
  // "qarno_area.name: unexpected NULL".
  fail_with(column, std::string(table_.name) + "." + column + ": " + std::string(what));
}

void RowReader::fail_with(const char* column, std::string message) {
  // Later failures are ignored, so `failed_column` and `error` always describe the first column
  // that did not fit.
  if (!failure_) failure_ = Failure{column, DbError::decode(std::move(message))};
}

bool RowReader::present(const char* column, bool required) {
  // After a failure every accessor returns its default without touching the statement.
  if (failure_) return false;
  // A NULL in an optional column is not a failure; the caller then answers nullopt.
  if (stmt_.getColumn(column).isNull()) {
    if (required) fail(column, "unexpected NULL");
    return false;
  }
  return true;
}

std::int64_t RowReader::i64(const char* column) {
  if (!present(column, true)) return 0;
  auto c = stmt_.getColumn(column);
  // No conversion is attempted: a text "5" in an integer column fails.
  if (!c.isInteger()) {
    fail(column, "not an integer");
    return 0;
  }
  return c.getInt64();
}

std::optional<std::int64_t> RowReader::opt_i64(const char* column) {
  if (!present(column, false)) return std::nullopt;
  auto c = stmt_.getColumn(column);
  if (!c.isInteger()) {
    fail(column, "not an integer");
    return std::nullopt;
  }
  return c.getInt64();
}

std::int32_t RowReader::i32(const char* column) {
  const auto v = i64(column);
  // If `i64` already failed, it returned 0, which is in range, so this check adds no second
  // failure. A stored 2147483648 fails here.
  if (v < std::numeric_limits<std::int32_t>::min() || v > std::numeric_limits<std::int32_t>::max()) {
    fail(column, "out of the 32-bit range");
    return 0;
  }
  return static_cast<std::int32_t>(v);
}

// Any non-zero integer reads as true, so a stored 2 gives true.
bool RowReader::boolean(const char* column) { return i64(column) != 0; }

std::optional<bool> RowReader::opt_boolean(const char* column) {
  auto v = opt_i64(column);
  if (!v) return std::nullopt;
  return *v != 0;
}

std::string RowReader::text(const char* column) {
  if (!present(column, true)) return {};
  auto c = stmt_.getColumn(column);
  if (!c.isText()) {
    fail(column, "not text");
    return {};
  }
  return c.getString();
}

std::optional<std::string> RowReader::opt_text(const char* column) {
  if (!present(column, false)) return std::nullopt;
  auto c = stmt_.getColumn(column);
  if (!c.isText()) {
    fail(column, "not text");
    return std::nullopt;
  }
  return c.getString();
}

UtcTime RowReader::time(const char* column) {
  const auto t = text(column);
  // A NULL or non-text value has already been recorded as the failure, so an empty string is never
  // parsed.
  if (failure_) return {};
  auto parsed = qarno::common::time::parse_rfc3339(t);
  if (!parsed) {
    // The parser's own message follows the reason, naming what in the text did not parse.
    fail(column, "not a date-time: " + parsed.error());
    return {};
  }
  return *parsed;
}

UtcTime RowReader::datetime(const char* column) {
  const auto t = text(column);
  if (failure_) return {};
  auto parsed = qarno::common::time::parse_datetime_text(t);
  if (!parsed) {
    fail(column, "not a date-time: " + parsed.error());
    return {};
  }
  return *parsed;
}

void bind_text(SQLite::Statement& stmt, int index, const std::optional<std::string>& value) {
  if (value) {
    stmt.bind(index, *value);
  } else {
    // SQLiteCpp's one-argument `bind` binds NULL, so an empty optional is stored as NULL rather
    // than as an empty value.
    stmt.bind(index);
  }
}

void bind_i64(SQLite::Statement& stmt, int index, std::optional<std::int64_t> value) {
  if (value) {
    stmt.bind(index, static_cast<std::int64_t>(*value));
  } else {
    stmt.bind(index);
  }
}

void bind_bool(SQLite::Statement& stmt, int index, std::optional<bool> value) {
  if (value) {
    // Booleans are stored as the integers 1 and 0, which `boolean` and `opt_boolean` read back.
    stmt.bind(index, *value ? 1 : 0);
  } else {
    stmt.bind(index);
  }
}

std::string time_text(UtcTime t) { return qarno::common::time::to_rfc3339(t); }

std::string datetime_text(UtcTime t) { return qarno::common::time::to_datetime_text(t); }

std::string json_text(const qarno::common::Json& value) { return qarno::common::dump_compact(value); }

DbError record_not_updated() { return DbError::custom("None of the records are updated"); }

void Conditions::add(std::string_view condition) {
  // The first condition opens the clause and each later one is joined by AND: adding "a = ?" and
  // then "b = ?" gives " WHERE a = ? AND b = ?".
  text_ += text_.empty() ? " WHERE " : " AND ";
  text_ += condition;
}

}  // namespace qarno::repository::sql
