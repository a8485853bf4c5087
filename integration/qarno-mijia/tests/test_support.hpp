#pragma once
// Fixtures of the Mi Home tests: a fresh in-memory store with the Mi Home
// tables.

#include "qarno-repository/src/db.hpp"

namespace qarno::mijia::testing {

// An in-memory store on which both Mi Home migrations ran.
qarno::repository::db::DbConnection migrated_memory_store();

// An in-memory store with the core tables (areas, assignments, states) as
// well as the Mi Home ones.
qarno::repository::db::DbConnection migrated_hub_store();

}  // namespace qarno::mijia::testing
