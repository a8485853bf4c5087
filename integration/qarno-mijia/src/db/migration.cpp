/*
 * Builds the list of Mi Home migrations and hands it to the repository.
 */
#include "integration/qarno-mijia/src/db/migration.hpp"

#include "integration/qarno-mijia/src/db/migration/m20260208_000001_create_home_info.hpp"
#include "integration/qarno-mijia/src/db/migration/m20260317_000002_create_mapping_rule.hpp"

namespace qarno::mijia::db::migration {

// Builds a fresh list on each call: the home-info migration first, then the mapping-rule one, each
// owned by a unique_ptr.
qarno::repository::migration::MigrationList mijia_migrations() {
  qarno::repository::migration::MigrationList list;
  list.push_back(std::make_unique<m20260208_000001_create_home_info::Migration>());
  list.push_back(std::make_unique<m20260317_000002_create_mapping_rule::Migration>());
  return list;
}

// Passes that list to register_migrations.
void register_mijia_migrations() { qarno::repository::register_migrations(mijia_migrations()); }

}  // namespace qarno::mijia::db::migration
