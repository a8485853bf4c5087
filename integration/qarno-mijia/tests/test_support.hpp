#pragma once
// Fixtures of the Mi Home tests: a fresh in-memory store with the Mi Home
// tables, and the end of a Mi Home runtime a test started.

#include "qarno-repository/src/db.hpp"
#include "tests/support/async_runner.hpp"

#include <tl/expected.hpp>

#include <filesystem>
#include <memory>
#include <string>

namespace qarno::mijia::client {
class MIoTClient;
}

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

// Ends a Mi Home runtime whose integration was started on `runtime` with
// its Mi Home loop on `loop` (`client`: its client, or null when none was
// published). The gateways stop while both still run, so their reconnect
// tasks end the orderly way (each stop waits for its tasks). Then both
// runners stop before either is shut down: the loop's tasks hold the client,
// which holds objects made on the runtime, and a handler one runner destroys
// may still post to the other, which must run no thread by then. Nothing of
// either may be left for a thread that outlives the test.
void end_runtime(const std::shared_ptr<client::MIoTClient>& client, qarno::testing::AsyncRunner& runtime,
                 qarno::testing::AsyncRunner& loop);

}  // namespace qarno::mijia::testing
