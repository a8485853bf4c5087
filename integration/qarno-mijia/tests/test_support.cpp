/*
 * Builds the stores the Mi Home tests run on: an in-memory connection migrated with only the Mi
 * Home list or with the core list followed by it, or the hub's file under a data path, created and
 * migrated the same way. Every path goes through migrate, which runs the migrator with standard
 * output captured and turns its error into text.
 */
#include "integration/qarno-mijia/tests/test_support.hpp"

#include "integration/qarno-mijia/src/client/miot_client.hpp"
#include "integration/qarno-mijia/src/db/migration.hpp"
#include "qarno-repository/src/migration.hpp"

#include <gtest/gtest.h>

namespace qarno::mijia::testing {

namespace {

// Core migrations come first, and the Mi Home ones are moved out of their own freshly built list
// and appended after them.
qarno::repository::migration::MigrationList hub_migrations() {
  auto list = qarno::repository::migration::core_migrations();
  for (auto& m : db::migration::mijia_migrations()) list.push_back(std::move(m));
  return list;
}

tl::expected<void, std::string> migrate(const qarno::repository::db::DbConnection& conn,
                                        qarno::repository::migration::MigrationList list) {
  qarno::repository::migration::MigrationsCell cell(std::move(list));
  ::testing::internal::CaptureStdout();
  auto r = qarno::repository::migration::migrator_up(conn, cell);
  ::testing::internal::GetCapturedStdout();
  if (!r) return tl::unexpected(r.error().to_string());
  return {};
}

qarno::repository::db::DbConnection migrated(qarno::repository::migration::MigrationList list) {
  auto conn = qarno::repository::db::connect_memory();
  // EXPECT rather than ASSERT, since ASSERT cannot be used in a function that returns a value; a
  // failure is recorded instead of returning early.
  EXPECT_TRUE(conn.has_value());
  auto r = migrate(*conn, std::move(list));
  EXPECT_TRUE(r.has_value()) << r.error();
  return std::move(*conn);
}

}  // namespace

qarno::repository::db::DbConnection migrated_memory_store() { return migrated(db::migration::mijia_migrations()); }

qarno::repository::db::DbConnection migrated_hub_store() { return migrated(hub_migrations()); }

tl::expected<void, std::string> migrate_hub_tables(const qarno::repository::db::DbConnection& conn) {
  return migrate(conn, hub_migrations());
}

tl::expected<qarno::repository::db::DbConnection, std::string> hub_store_file(const std::filesystem::path& data_path) {
  std::error_code ec;
  // The error_code overload reports failure instead of throwing; a directory that already exists
  // is not an error.
  std::filesystem::create_directories(data_path / "db", ec);
  if (ec) return tl::unexpected(ec.message());
  auto conn = qarno::repository::db::connect_file(data_path / "db" / "data.db",
                                                  qarno::repository::db::OpenMode::ReadWriteCreate);
  if (!conn) return tl::unexpected(conn.error().to_string());
  if (auto up = migrate_hub_tables(*conn); !up) return tl::unexpected(up.error());
  return std::move(*conn);
}

void end_runtime(const std::shared_ptr<client::MIoTClient>& client, qarno::testing::AsyncRunner& runtime,
                 qarno::testing::AsyncRunner& loop) {
  if (client) {
    try {
      // Each gateway's stop runs to completion on the runtime in turn; the first exception ends
      // the loop, and any later gateways are left to the runners' stop and shutdown.
      for (const auto& g : client->gateways().values()) runtime.run(client->stop_gateway(*g->virtual_did()));
    } catch (const std::exception&) {
      // A stop that did not finish in time ends with the runners below.
    }
  }
  runtime.stop();
  loop.stop();
  runtime.shutdown();
  loop.shutdown();
}

}  // namespace qarno::mijia::testing
