#pragma once
// The HomeKit migrations, for the integration's `setup` to append to the
// process-wide list (after the core's and the Mi Home ones).

#include "qarno-repository/src/migration.hpp"

namespace qarno::hap::db::migration {

// m20260128_000001_create_table.
qarno::repository::migration::MigrationList hap_migrations();

// `register_migrations(hap_migrations())`: what `setup` calls, once.
void register_hap_migrations();

}  // namespace qarno::hap::db::migration
