/*
 * Implements the state repository: each call leases one pooled connection and turns SQLite
 * exceptions into RepositoryError. upsert writes one row, binding the key, the value as compact
 * JSON text and the current UTC date-time text. upsert_all writes many rows with the same
 * statement inside one explicit transaction. get_value reads a row back, checks that each column
 * is text and that the time parses, and only then parses the stored JSON.
 */
#include "qarno-repository/src/repository/qarno_state_repository.hpp"

#include "qarno-common/src/json_read.hpp"
#include "qarno-common/src/time.hpp"

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Exception.h>
#include <SQLiteCpp/Statement.h>

namespace qarno::repository::repository {
namespace {

using db::StatementUse;
using errors::RepositoryError;

// For a key already present, only value and update_time are replaced, so a key keeps a single row.
constexpr std::string_view kUpsert =
    "INSERT INTO \"qarno_state\" (\"key\", \"value\", \"update_time\") VALUES (?, ?, ?) "
    "ON CONFLICT (\"key\") DO UPDATE SET \"value\" = \"excluded\".\"value\", "
    "\"update_time\" = \"excluded\".\"update_time\"";

constexpr std::string_view kSelect =
    "SELECT \"key\", \"value\", \"update_time\" FROM \"qarno_state\" WHERE \"key\" = ? LIMIT 1";


}  // namespace

tl::expected<void, RepositoryError> QarnoStateRepository::upsert(std::string_view key,
                                                                 const qarno::common::Json& value) const {
  const std::string key_text(key);
  // The JSON is serialized and the time taken before the lease, so the connection is held only for
  // the statement.
  const std::string text = qarno::common::dump_compact(value);
  const std::string time = qarno::common::time::to_datetime_text(qarno::common::time::now_utc());
  auto conn = conn_.acquire();
  if (!conn) return tl::unexpected(RepositoryError(std::move(conn.error())));
  try {
    auto& stmt = conn->prepared(kUpsert);
    StatementUse use(stmt);
    // No copies: the texts outlive the statement's execution.
    stmt.bindNoCopy(1, key_text);
    stmt.bindNoCopy(2, text);
    stmt.bindNoCopy(3, time);
    stmt.exec();
    return {};
  } catch (const SQLite::Exception& e) {
    return tl::unexpected(RepositoryError(db::DbError::from_exception(e)));
  }
}

tl::expected<void, RepositoryError> QarnoStateRepository::upsert_all(std::span<const StateRow> rows) const {
  // An empty span succeeds without leasing a connection.
  if (rows.empty()) return {};
  // One stamp is taken for the whole batch, so every row gets the same update_time.
  const std::string time = qarno::common::time::to_datetime_text(qarno::common::time::now_utc());
  auto conn = conn_.acquire();
  if (!conn) return tl::unexpected(RepositoryError(std::move(conn.error())));
  try {
    // IMMEDIATE takes the write lock at once: a deferred transaction that
    // reads first could not upgrade while another connection writes. On a
    // failure the lease rolls back what is open when it ends.
    conn->db().exec("BEGIN IMMEDIATE");
    // text is reused across rows; it is rebound for each statement, so its buffer only needs to
    // last until that statement's exec.
    std::string text;
    for (const auto& row : rows) {
      text = qarno::common::dump_compact(row.value);
      auto& stmt = conn->prepared(kUpsert);
      StatementUse use(stmt);
      stmt.bindNoCopy(1, row.key);
      stmt.bindNoCopy(2, text);
      stmt.bindNoCopy(3, time);
      stmt.exec();
    }
    // If any statement throws, COMMIT is never reached and the catch returns the error.
    conn->db().exec("COMMIT");
    return {};
  } catch (const SQLite::Exception& e) {
    return tl::unexpected(RepositoryError(db::DbError::from_exception(e)));
  }
}

tl::expected<std::optional<qarno::common::Json>, RepositoryError> QarnoStateRepository::get_value(
    std::string_view key) const {
  auto conn = conn_.acquire();
  if (!conn) return tl::unexpected(RepositoryError(std::move(conn.error())));
  const std::string key_text(key);
  std::string value;
  try {
    auto& stmt = conn->prepared(kSelect);
    StatementUse use(stmt);
    stmt.bindNoCopy(1, key_text);
    // A missing row is absence, not an error.
    if (!stmt.executeStep()) return std::optional<qarno::common::Json>{};
    // The whole record is read, as the table defines it.
    for (int i : {0, 1, 2}) {
      if (stmt.getColumn(i).getType() != SQLite::TEXT) {
        return tl::unexpected(RepositoryError(db::DbError::decode(
            std::string("qarno_state.") + stmt.getColumnName(i) + " is not text")));
      }
    }
    // The value is copied out so the JSON parse below runs after the try and the statement's use
    // have ended.
    value = stmt.getColumn(1).getString();
    // The time is parsed only to check it: a malformed update_time fails the whole read, though
    // the parsed time is not returned.
    auto time = qarno::common::time::parse_datetime_text(stmt.getColumn(2).getString());
    if (!time) {
      return tl::unexpected(
          RepositoryError(db::DbError::decode("qarno_state.update_time is not a date-time: " + time.error())));
    }
  } catch (const SQLite::Exception& e) {
    return tl::unexpected(RepositoryError(db::DbError::from_exception(e)));
  }
  auto parsed = qarno::common::json_read::parse(value);
  // Text that is not JSON gives none instead of an error.
  if (!parsed) return std::optional<qarno::common::Json>{};
  return std::optional<qarno::common::Json>(std::move(*parsed));
}

}  // namespace qarno::repository::repository
