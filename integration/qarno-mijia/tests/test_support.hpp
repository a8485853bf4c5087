#pragma once
// Fixtures of the Mi Home tests: a fresh in-memory store with the Mi Home
// tables.

#include "qarno-repository/src/db.hpp"

#include <tl/expected.hpp>

#include <filesystem>
#include <string>

namespace qarno::mijia::testing {

// An in-memory store on which both Mi Home migrations ran.
qarno::repository::db::DbConnection migrated_memory_store();

// An in-memory store with the core tables (areas, assignments, states) as
// well as the Mi Home ones.
qarno::repository::db::DbConnection migrated_hub_store();

// Runs the core and the Mi Home migrations on `conn` (a file the hub will
// open, for one), without their lines on standard output; the failure's text.
tl::expected<void, std::string> migrate_hub_tables(const qarno::repository::db::DbConnection& conn);

// The hub's database file under `data_path` (db/data.db), made and migrated
// as the hub would find it after its first start.
tl::expected<qarno::repository::db::DbConnection, std::string> hub_store_file(const std::filesystem::path& data_path);

}  // namespace qarno::mijia::testing
