#pragma once
// What repositories share: the end of a cached statement's use,
// reading a result row strictly into a record (a row that does not fit fails
// a single-row read and is logged and left out of a read of several rows),
// binding optional values, and the store's text forms of times and JSON
// values.

#include "qarno-common/src/json.hpp"
#include "qarno-common/src/time.hpp"
#include "qarno-repository/src/db.hpp"
#include "qarno-repository/src/errors.hpp"
#include "qarno-repository/src/row_answer.hpp"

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


// A table as its row readers name it: the table's name and its key column,
// whose value names a row in the line logged for a row left out.
struct Table {
  std::string_view name;
  const char* key;
};

// Reads the current row of a statement by column name. Each accessor returns
// the value, or a default after the first failure, which the reading
// functions below report as a `Decode` database error naming table and
// column, or, for a row left out of a list, log by its column.
class RowReader {
 public:
  RowReader(SQLite::Statement& stmt, Table table) : stmt_(stmt), table_(table) {}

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

  // Records the first failure: `column` does not fit, for the reason `what`
  // (error text "<table>.<column>: <what>").
  void fail(const char* column, std::string_view what);
  // The same with `message` as the whole error text.
  void fail_with(const char* column, std::string message);
  bool failed() const { return failure_.has_value(); }
  // The column of the first failure; nullptr while there is none.
  const char* failed_column() const { return failure_ ? failure_->column : nullptr; }
  // The first failure as the store's error; only when `failed()`.
  RepositoryError error() const { return RepositoryError(failure_->error); }

 private:
  struct Failure {
    const char* column;
    DbError error;
  };
  // Null and type checks common to every accessor; nullptr-like false when
  // the column is NULL.
  bool present(const char* column, bool required);
  SQLite::Statement& stmt_;
  Table table_;
  std::optional<Failure> failure_;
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

// The row readers below take `read(RowReader&)`, which answers the record
// read from the current row; the record of a row whose reader failed is
// dropped.

// The first row, none without a row; a row that cannot be read fails.
template <class Read>
auto read_one(SQLite::Statement& stmt, const Table& table, Read read)
    -> tl::expected<std::optional<std::invoke_result_t<Read, RowReader&>>, RepositoryError>;

// The current row of a read of several rows: its record, or, after one
// error line naming the table, the row's key and the column (never a stored
// value), what names the row.
template <class Read>
auto answer_row(SQLite::Statement& stmt, const Table& table, Read read) -> RowAnswer<std::invoke_result_t<Read, RowReader&>>;

// Every row in the statement's order, each answered by `answer_row`: for a
// read whose rows keep their places even when one cannot be read.
template <class Read>
auto read_each(SQLite::Statement& stmt, const Table& table, Read read)
    -> tl::expected<std::vector<RowAnswer<std::invoke_result_t<Read, RowReader&>>>, RepositoryError>;

// Every row that can be read, in the statement's order; the others are
// logged by `answer_row` and left out, so one bad row never hides the
// others: for the reads that list rows or start what they describe.
template <class Read>
auto read_all(SQLite::Statement& stmt, const Table& table, Read read)
    -> tl::expected<std::vector<std::invoke_result_t<Read, RowReader&>>, RepositoryError>;

// Every row, or the failure of the first row that cannot be read: for the
// reads whose answer decides a write, where a row left out would pass for a
// missing one.
template <class Read>
auto read_all_or_fail(SQLite::Statement& stmt, const Table& table, Read read)
    -> tl::expected<std::vector<std::invoke_result_t<Read, RowReader&>>, RepositoryError>;

// Logs the error line of a row that cannot be read and answers what names
// it; `answer_row` calls it.
UnreadableRow unreadable_row(SQLite::Statement& stmt, const Table& table, const char* column);

}  // namespace qarno::repository::sql

#include "qarno-repository/src/sql_support_impl.hpp"
