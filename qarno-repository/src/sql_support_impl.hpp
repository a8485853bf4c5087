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
  if (!lease) return tl::unexpected(RepositoryError(std::move(lease.error())));
  try {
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
    StatementUse use(stmt);
    bind(stmt);
    return stmt.exec();
  });
}

template <class Bind>
tl::expected<void, RepositoryError> update_one(const qarno::repository::db::DbConnection& conn, std::string_view sql,
                                               Bind bind) {
  auto changed = execute(conn, sql, std::move(bind));
  if (!changed) return tl::unexpected(std::move(changed.error()));
  if (*changed == 0) return tl::unexpected(RepositoryError(record_not_updated()));
  return {};
}

template <class Read>
auto read_all(SQLite::Statement& stmt, Read read)
    -> tl::expected<std::vector<typename std::invoke_result_t<Read, SQLite::Statement&>::value_type>, RepositoryError> {
  std::vector<typename std::invoke_result_t<Read, SQLite::Statement&>::value_type> out;
  while (stmt.executeStep()) {
    auto row = read(stmt);
    if (!row) return tl::unexpected(std::move(row.error()));
    out.push_back(std::move(*row));
  }
  return out;
}

template <class Read>
auto read_one(SQLite::Statement& stmt, Read read)
    -> tl::expected<std::optional<typename std::invoke_result_t<Read, SQLite::Statement&>::value_type>,
                    RepositoryError> {
  using T = typename std::invoke_result_t<Read, SQLite::Statement&>::value_type;
  if (!stmt.executeStep()) return std::optional<T>{};
  auto row = read(stmt);
  if (!row) return tl::unexpected(std::move(row.error()));
  return std::optional<T>(std::move(*row));
}

}  // namespace qarno::repository::sql
