/*
 * Template bodies of the connection and row-reading helpers. `with_connection` leases a pooled
 * connection and turns SQLite exceptions into the database error; `execute` and `update_one` are
 * built on it. The readers step a statement and build one RowReader per row. They differ only in
 * what a row that fails to read does: `read_one` and `read_all_or_fail` return its error,
 * `read_each` keeps it in place, and `read_all` drops it after `answer_row` has logged it.
 */
#pragma once
// Template bodies of sql_support.hpp.

#include <SQLiteCpp/Exception.h>
#include <SQLiteCpp/Statement.h>

#include <vector>

namespace qarno::repository::sql {

template <class F>
auto with_connection(const qarno::repository::db::DbConnection& conn, F body)
    -> tl::expected<typename std::invoke_result_t<F, qarno::repository::db::PooledConnection&>::value_type, RepositoryError> {
  auto lease = conn.acquire();
  // A failed lease returns before `body` runs, carrying the pool's own error.
  if (!lease) return tl::unexpected(RepositoryError(std::move(lease.error())));
  try {
    // Only SQLite exceptions are converted; any other exception thrown by `body` propagates to the
    // caller.
    return body(*lease);
  } catch (const SQLite::Exception& e) {
    return tl::unexpected(RepositoryError(DbError::from_exception(e)));
  }
}

template <class Bind>
tl::expected<int, RepositoryError> execute(const qarno::repository::db::DbConnection& conn, std::string_view sql,
                                           Bind bind) {
  return with_connection(conn, [&](qarno::repository::db::PooledConnection& lease) -> tl::expected<int, RepositoryError> {
    auto& stmt = lease.prepared(sql);
    // The guard's scope spans binding and execution, so it ends on a normal return and on a throw
    // out of `bind` or `exec` alike.
    StatementUse use(stmt);
    bind(stmt);
    // `exec` answers the number of rows the statement changed, which `update_one` tests.
    return stmt.exec();
  });
}

template <class Bind>
tl::expected<void, RepositoryError> update_one(const qarno::repository::db::DbConnection& conn, std::string_view sql,
                                               Bind bind) {
  auto changed = execute(conn, sql, std::move(bind));
  if (!changed) return tl::unexpected(std::move(changed.error()));
  // A statement that ran but matched nothing, such as an update of an unknown id, becomes the
  // not-updated error instead of success.
  if (*changed == 0) return tl::unexpected(RepositoryError(record_not_updated()));
  return {};
}

template <class Read>
auto read_one(SQLite::Statement& stmt, const Table& table, Read read)
    -> tl::expected<std::optional<std::invoke_result_t<Read, RowReader&>>, RepositoryError> {
  using T = std::invoke_result_t<Read, RowReader&>;
  // No row at all is a successful empty answer, not an error.
  if (!stmt.executeStep()) return std::optional<T>{};
  RowReader r(stmt, table);
  T row = read(r);
  // The record built from a failed reader holds defaults and is discarded; the first failure's
  // decode error is returned instead.
  if (r.failed()) return tl::unexpected(r.error());
  return std::optional<T>(std::move(row));
}

template <class Read>
auto answer_row(SQLite::Statement& stmt, const Table& table, Read read) -> RowAnswer<std::invoke_result_t<Read, RowReader&>> {
  RowReader r(stmt, table);
  auto row = read(r);
  if (r.failed()) return tl::unexpected(unreadable_row(stmt, table, r.failed_column()));
  return row;
}

template <class Read>
auto read_each(SQLite::Statement& stmt, const Table& table, Read read)
    -> tl::expected<std::vector<RowAnswer<std::invoke_result_t<Read, RowReader&>>>, RepositoryError> {
  std::vector<RowAnswer<std::invoke_result_t<Read, RowReader&>>> out;
  while (stmt.executeStep()) out.push_back(answer_row(stmt, table, read));
  return out;
}

template <class Read>
auto read_all(SQLite::Statement& stmt, const Table& table, Read read)
    -> tl::expected<std::vector<std::invoke_result_t<Read, RowReader&>>, RepositoryError> {
  std::vector<std::invoke_result_t<Read, RowReader&>> out;
  while (stmt.executeStep()) {
    auto row = answer_row(stmt, table, read);
    // A failed row has already been logged inside `answer_row`; here it is only skipped.
    if (row) out.push_back(std::move(*row));
  }
  return out;
}

template <class Read>
auto read_all_or_fail(SQLite::Statement& stmt, const Table& table, Read read)
    -> tl::expected<std::vector<std::invoke_result_t<Read, RowReader&>>, RepositoryError> {
  std::vector<std::invoke_result_t<Read, RowReader&>> out;
  while (stmt.executeStep()) {
    RowReader r(stmt, table);
    auto row = read(r);
    // The first unreadable row ends the read with its decode error, and nothing is logged; rows
    // read so far are discarded.
    if (r.failed()) return tl::unexpected(r.error());
    out.push_back(std::move(row));
  }
  return out;
}

}  // namespace qarno::repository::sql
