#pragma once
// Fixtures of the Mi Home tests: a fresh in-memory store with the Mi Home
// tables.

#include "qarno-repository/src/db.hpp"

namespace qarno::mijia::testing {

// An in-memory store on which both Mi Home migrations ran.
qarno::repository::db::DbConnection migrated_memory_store();

}  // namespace qarno::mijia::testing
