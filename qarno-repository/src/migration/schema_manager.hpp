#pragma once
// What a migration is given: the one connection the run holds.

#include "qarno-repository/src/db.hpp"

namespace qarno::repository::migration {

enum class DbBackend { Sqlite };

class SchemaManager {
 public:
  // `conn` must outlive the manager; the runner holds it for the whole run.
  explicit SchemaManager(db::PooledConnection& conn) : conn_(conn) {}

  db::PooledConnection& connection() { return conn_; }
  SQLite::Database& db() { return conn_.db(); }
  DbBackend backend() const { return DbBackend::Sqlite; }

 private:
  db::PooledConnection& conn_;
};

}  // namespace qarno::repository::migration
