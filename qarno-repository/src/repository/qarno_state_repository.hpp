#pragma once
// The last value of every attribute (table qarno_state), written on every
// reported value and read when a device's attribute states are created.
// Operations are synchronous: one short statement on a pooled connection.

#include "qarno-common/src/json.hpp"
#include "qarno-repository/src/db.hpp"
#include "qarno-repository/src/errors.hpp"

#include <tl/expected.hpp>

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace qarno::repository::repository {

// One row to store: the attribute id and its value.
struct StateRow {
  std::string key;
  qarno::common::Json value;
};

class QarnoStateRepository {
 public:
  explicit QarnoStateRepository(db::DbConnection conn) : conn_(std::move(conn)) {}

  // Stores `value` as compact JSON text under `key` with the current UTC
  // time, replacing the value and time of an existing row. One statement.
  tl::expected<void, errors::RepositoryError> upsert(std::string_view key,
                                                     const qarno::common::Json& value) const;

  // `upsert` of every row in one transaction, all with the same time: either
  // all are stored or none is. Keys should be distinct (a repeated key keeps
  // its last value).
  tl::expected<void, errors::RepositoryError> upsert_all(std::span<const StateRow> rows) const;

  // The stored value; none when there is no row or its text is not JSON (a
  // stored JSON null is a value). A row that does not fit the record (a value
  // that is not text, a malformed time) is a `DatabaseError`.
  tl::expected<std::optional<qarno::common::Json>, errors::RepositoryError> get_value(std::string_view key) const;

 private:
  db::DbConnection conn_;
};

}  // namespace qarno::repository::repository
