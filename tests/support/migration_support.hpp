#pragma once
// Test support for migrations: run one migration's `up` on its own and see
// what it printed, and read back the schema it left. Header-only; the test
// links qarno-repository and SQLiteCpp.

#include "qarno-repository/src/db.hpp"
#include "qarno-repository/src/migration.hpp"
#include "qarno-repository/src/migration/schema_manager.hpp"

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

namespace qarno::testing {

inline std::vector<std::string> split_lines(const std::string& s) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < s.size()) {
    auto nl = s.find('\n', start);
    out.push_back(s.substr(start, nl - start));
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  return out;
}

// Name -> CREATE statement of every table and index, SQLite's own and the
// migration bookkeeping left out.
inline std::map<std::string, std::string> schema(const qarno::repository::db::DbConnection& conn) {
  auto lease = conn.acquire();
  std::map<std::string, std::string> out;
  SQLite::Statement q(lease->db(),
                      "SELECT name, coalesce(sql, '') FROM sqlite_master WHERE name NOT LIKE 'sqlite_%' AND name <> "
                      "'qarno_migrations'");
  while (q.executeStep()) out[q.getColumn(0).getString()] = q.getColumn(1).getString();
  return out;
}

// Runs `up` of one migration on a connection of `conn`: whether it
// succeeded, and the lines it printed on standard output.
inline std::pair<bool, std::vector<std::string>> run_migration_up(const qarno::repository::migration::Migration& m,
                                                                  const qarno::repository::db::DbConnection& conn) {
  auto lease = conn.acquire();
  qarno::repository::migration::SchemaManager manager(*lease);
  ::testing::internal::CaptureStdout();
  auto r = m.up(manager);
  return {r.has_value(), split_lines(::testing::internal::GetCapturedStdout())};
}

}  // namespace qarno::testing
