#pragma once
// What repositories share: the end of a cached statement's use,
// reading a result row strictly into a record, binding optional values, and
// the store's text forms of times and JSON values.

#include "qarno-common/src/json.hpp"
#include "qarno-common/src/time.hpp"
#include "qarno-repository/src/db.hpp"
#include "qarno-repository/src/errors.hpp"

#include <tl/expected.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace SQLite {
class Statement;
}

namespace qarno::repository::sql {

using qarno::common::time::UtcTime;
using qarno::repository::db::DbError;
using qarno::repository::db::StatementUse;
using qarno::repository::errors::RepositoryError;


// Reads the current row of a statement by column name. Each accessor returns
// the value, or a default after the first failure, which `finish` reports as
// a `Decode` database error naming table and column.
class RowReader {
 public:
  RowReader(SQLite::Statement& stmt, std::string_view table) : stmt_(stmt), table_(table) {}

  std::int64_t i64(const char* column);
  std::optional<std::int64_t> opt_i64(const char* column);
  std::int32_t i32(const char* column);
  bool boolean(const char* column);
  std::optional<bool> opt_boolean(const char* column);
  std::string text(const char* column);
  std::optional<std::string> opt_text(const char* column);
  // An RFC 3339 column.
  UtcTime time(const char* column);
  // A "datetime_text" column ("YYYY-MM-DD HH:MM:SS[.f]", UTC).
  UtcTime datetime(const char* column);

  void fail(const char* column, std::string_view what);
  bool failed() const { return error_.has_value(); }

  template <class T>
  tl::expected<T, RepositoryError> finish(T value) {
    if (error_) return tl::unexpected(RepositoryError(std::move(*error_)));
    return value;
  }

 private:
  // Null and type checks common to every accessor; nullptr-like false when
  // the column is NULL.
  bool present(const char* column, bool required);
  SQLite::Statement& stmt_;
  std::string_view table_;
  std::optional<DbError> error_;
};

void bind_text(SQLite::Statement& stmt, int index, const std::optional<std::string>& value);
void bind_i64(SQLite::Statement& stmt, int index, std::optional<std::int64_t> value);
void bind_bool(SQLite::Statement& stmt, int index, std::optional<bool> value);

// A time as the store writes it: RFC 3339 in UTC with "+00:00".
std::string time_text(UtcTime t);
// A time as the store's "datetime_text" columns hold it (no zone, UTC).
std::string datetime_text(UtcTime t);

// The store's form of a JSON value: compact, object keys in ascending byte
// order.
std::string json_text(const qarno::common::Json& value);

// The error of a targeted update that changed no row.
DbError record_not_updated();

// A WHERE clause of fixed condition texts joined by AND, for statements whose
// filters are optional. Only fixed texts go in; the caller binds the values
// in the order it added the conditions.
class Conditions {
 public:
  void add(std::string_view condition);
  // Nothing without a condition, else " WHERE <first> AND <second> ...".
  const std::string& where() const { return text_; }

 private:
  std::string text_;
};

// Runs `body` on a connection of `conn`, turning the layer's exceptions into
// the database error. `body` receives the lease.
template <class F>
auto with_connection(const qarno::repository::db::DbConnection& conn, F body)
    -> tl::expected<typename std::invoke_result_t<F, qarno::repository::db::PooledConnection&>::value_type, RepositoryError>;

// Runs one cached statement on a connection of `conn` after `bind(stmt)`
// has bound its values; the number of rows it changed.
template <class Bind>
tl::expected<int, RepositoryError> execute(const qarno::repository::db::DbConnection& conn, std::string_view sql,
                                           Bind bind);
// The same for a statement that must change a row: the record-not-updated
// error when it changed none.
template <class Bind>
tl::expected<void, RepositoryError> update_one(const qarno::repository::db::DbConnection& conn, std::string_view sql,
                                               Bind bind);

// Every row of an executed statement read by `read`, or the first row's
// failure.
template <class Read>
auto read_all(SQLite::Statement& stmt, Read read)
    -> tl::expected<std::vector<typename std::invoke_result_t<Read, SQLite::Statement&>::value_type>, RepositoryError>;
// The first row read by `read`, none without a row.
template <class Read>
auto read_one(SQLite::Statement& stmt, Read read)
    -> tl::expected<std::optional<typename std::invoke_result_t<Read, SQLite::Statement&>::value_type>,
                    RepositoryError>;

}  // namespace qarno::repository::sql

#include "qarno-repository/src/sql_support_impl.hpp"
