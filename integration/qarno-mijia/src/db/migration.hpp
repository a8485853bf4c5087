#pragma once
// The Mi Home migrations, for the integration's `setup` to append to the
// process-wide list (after the core's, before HomeKit's).

#include "qarno-repository/src/migration.hpp"

namespace qarno::mijia::db::migration {

// m20260208_000001_create_home_info, then m20260317_000002_create_mapping_rule.
qarno::repository::migration::MigrationList mijia_migrations();

// `register_migrations(mijia_migrations())`: what `setup` calls, once.
void register_mijia_migrations();

}  // namespace qarno::mijia::db::migration
