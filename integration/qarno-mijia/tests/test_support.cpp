#include "integration/qarno-mijia/tests/test_support.hpp"

#include "integration/qarno-mijia/src/db/migration.hpp"
#include "qarno-repository/src/migration.hpp"

#include <gtest/gtest.h>

namespace qarno::mijia::testing {

qarno::repository::db::DbConnection migrated_memory_store() {
  auto conn = qarno::repository::db::connect_memory();
  EXPECT_TRUE(conn.has_value());
  qarno::repository::migration::MigrationsCell cell(db::migration::mijia_migrations());
  ::testing::internal::CaptureStdout();
  auto r = qarno::repository::migration::migrator_up(*conn, cell);
  ::testing::internal::GetCapturedStdout();
  EXPECT_TRUE(r.has_value());
  return std::move(*conn);
}

}  // namespace qarno::mijia::testing
