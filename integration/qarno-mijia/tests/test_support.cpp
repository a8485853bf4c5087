#include "integration/qarno-mijia/tests/test_support.hpp"

#include "integration/qarno-mijia/src/db/migration.hpp"
#include "qarno-repository/src/migration.hpp"

#include <gtest/gtest.h>

namespace qarno::mijia::testing {

namespace {

qarno::repository::db::DbConnection migrated(qarno::repository::migration::MigrationList list) {
  auto conn = qarno::repository::db::connect_memory();
  EXPECT_TRUE(conn.has_value());
  qarno::repository::migration::MigrationsCell cell(std::move(list));
  ::testing::internal::CaptureStdout();
  auto r = qarno::repository::migration::migrator_up(*conn, cell);
  ::testing::internal::GetCapturedStdout();
  EXPECT_TRUE(r.has_value());
  return std::move(*conn);
}

}  // namespace

qarno::repository::db::DbConnection migrated_memory_store() { return migrated(db::migration::mijia_migrations()); }

qarno::repository::db::DbConnection migrated_hub_store() {
  auto list = qarno::repository::migration::core_migrations();
  for (auto& m : db::migration::mijia_migrations()) list.push_back(std::move(m));
  return migrated(std::move(list));
}

}  // namespace qarno::mijia::testing
