/*
 * Sorts a failed store write into a failure kind and names each kind. Only a connection pool
 * time-out or a SQLite error is looked into; any other cause becomes Other.
 */
#include "qarno-core/src/state/store_failure.hpp"

#include <sqlite3.h>

namespace qarno::core::state {

std::string_view to_string(StoreFailure failure) {
  switch (failure) {
    case StoreFailure::Full: return "full";
    case StoreFailure::ReadOnly: return "read_only";
    case StoreFailure::IoError: return "io_error";
    case StoreFailure::Busy: return "busy";
    case StoreFailure::Other: break;
  }
  return "other";
}

StoreFailure classify(const repository::errors::RepositoryError& error) {
  const auto* cause = error.cause();
  if (!cause) return StoreFailure::Other;
  using Kind = repository::db::DbError::Kind;
  if (cause->kind() == Kind::PoolTimedOut) return StoreFailure::Busy;
  if (cause->kind() != Kind::Sqlite) return StoreFailure::Other;
  // Masking to the low byte turns an extended SQLite code into its primary one, so every IOERR
  // variant lands on IoError.
  switch (cause->code() & 0xff) {
    case SQLITE_FULL: return StoreFailure::Full;
    case SQLITE_READONLY:
    case SQLITE_PERM: return StoreFailure::ReadOnly;
    case SQLITE_IOERR:
    case SQLITE_CANTOPEN: return StoreFailure::IoError;
    case SQLITE_BUSY:
    case SQLITE_LOCKED: return StoreFailure::Busy;
    default: return StoreFailure::Other;
  }
}

}  // namespace qarno::core::state
