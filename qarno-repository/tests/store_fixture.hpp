#pragma once
// The fixture of the repository tests: a store file in a private directory
// on which the hub's own migrations ran, as the hub uses it (WAL, several
// writers).

#include "qarno-repository/src/migration.hpp"
#include "qarno-repository/src/repository.hpp"
#include "tests/support/temp_dir.hpp"

#include <SQLiteCpp/Database.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace qarno::repository::testing {

class MigratedStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto conn = db::connect_file(dir_.path() / "store.db", db::OpenMode::ReadWriteCreate);
    ASSERT_TRUE(conn.has_value());
    conn_ = std::move(*conn);
    migration::MigrationsCell cell(migration::core_migrations());
    ::testing::internal::CaptureStdout();  // the migration runner reports on stdout
    ASSERT_TRUE(migration::migrator_up(*conn_, cell).has_value());
    ::testing::internal::GetCapturedStdout();
    repos_ = repository::make_repositories(*conn_);
  }

  void exec(const std::string& sql) {
    auto lease = conn_->acquire();
    lease->db().exec(sql);
  }

  qarno::testing::TempDir dir_;
  std::optional<db::DbConnection> conn_;
  repository::Repositories repos_;
};

}  // namespace qarno::repository::testing
