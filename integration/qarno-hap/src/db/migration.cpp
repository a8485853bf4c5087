/*
 * Builds the HomeKit migration list, which holds the single table-creation step, and hands it to
 * the repository's process-wide registry.
 */
#include "integration/qarno-hap/src/db/migration.hpp"

#include "integration/qarno-hap/src/db/migration/m20260128_000001_create_table.hpp"

namespace qarno::hap::db::migration {

qarno::repository::migration::MigrationList hap_migrations() {
  qarno::repository::migration::MigrationList list;
  list.push_back(std::make_unique<m20260128_000001_create_table::Migration>());
  return list;
}

void register_hap_migrations() { qarno::repository::register_migrations(hap_migrations()); }

}  // namespace qarno::hap::db::migration
