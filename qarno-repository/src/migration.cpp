/*
 * Keeps the process-wide migration list in a mutex-guarded cell and applies it once. Integrations
 * append to the cell until the runner takes it, and appending after that stops the process. The
 * runner leases one connection, ensures the bookkeeping table and reads the recorded names, then
 * takes the list. It rejects duplicate names and recorded names the list lacks, then runs each
 * unrecorded migration in list order, recording each one right after it succeeds.
 */
#include "qarno-repository/src/migration.hpp"

#include "qarno-common/src/log.hpp"
#include "qarno-common/src/process.hpp"
#include "qarno-repository/src/migration/m20260124_000001_create_table.hpp"
#include "qarno-repository/src/migration/m20260328_000002_qarno_area.hpp"

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Exception.h>
#include <SQLiteCpp/Statement.h>

#include <chrono>
#include <set>
#include <string>

namespace qarno::repository::migration {
namespace {

constexpr std::string_view kLogTarget = "qarno_repository::migration";

// Run before every read, so the first run on an empty database finds an empty table rather than a
// missing one; IF NOT EXISTS keeps later runs harmless.
constexpr const char* kCreateBookkeeping =
    "CREATE TABLE IF NOT EXISTS \"qarno_migrations\" ( \"name\" varchar NOT NULL PRIMARY KEY, "
    "\"applied_at\" bigint NOT NULL )";

tl::expected<std::vector<std::string>, db::DbError> applied_names(SQLite::Database& db) {
  try {
    db.exec(kCreateBookkeeping);
    SQLite::Statement q(db, "SELECT \"name\" FROM \"qarno_migrations\" ORDER BY \"name\"");
    std::vector<std::string> names;
    while (q.executeStep()) names.push_back(q.getColumn(0).getString());
    return names;
  } catch (const SQLite::Exception& e) {
    return tl::unexpected(db::DbError::from_exception(e));
  }
}

tl::expected<void, db::DbError> record_applied(SQLite::Database& db, std::string_view name) {
  try {
    SQLite::Statement q(db, "INSERT INTO \"qarno_migrations\" (\"name\", \"applied_at\") VALUES (?, ?)");
    q.bind(1, std::string(name));
    // applied_at holds whole seconds since the Unix epoch, which fits the bigint column.
    q.bind(2, static_cast<std::int64_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                            std::chrono::system_clock::now().time_since_epoch())
                                            .count()));
    q.exec();
    return {};
  } catch (const SQLite::Exception& e) {
    return tl::unexpected(db::DbError::from_exception(e));
  }
}

// A migration that lets a library exception escape fails like one that
// answers the error.
tl::expected<void, db::DbError> run_up(const Migration& m, SchemaManager& manager) {
  try {
    return m.up(manager);
  } catch (const SQLite::Exception& e) {
    return tl::unexpected(db::DbError::from_exception(e));
  } catch (const std::exception& e) {
    return tl::unexpected(db::DbError::custom(e.what()));
  }
}

}  // namespace

MigrationList core_migrations() {
  MigrationList list;
  list.push_back(std::make_unique<m20260124_000001_create_table::Migration>());
  list.push_back(std::make_unique<m20260328_000002_qarno_area::Migration>());
  return list;
}

bool MigrationsCell::append(MigrationList list) {
  std::lock_guard lock(mutex_);
  // Once taken, the cell holds no list, so a late registration is refused rather than left out of
  // a run already under way.
  if (!list_) return false;
  for (auto& m : list) list_->push_back(std::move(m));
  return true;
}

std::optional<MigrationList> MigrationsCell::take() {
  std::lock_guard lock(mutex_);
  // Moving out of an optional leaves it engaged with a moved-from list, so the reset is what makes
  // a second take answer none.
  std::optional<MigrationList> out = std::move(list_);
  list_.reset();
  return out;
}

void MigrationsCell::reset(MigrationList list) {
  std::lock_guard lock(mutex_);
  list_ = std::move(list);
}

MigrationsCell& global_migrations() {
  // Leaked: never destroyed while other threads may still reach it.
  static auto* cell = new MigrationsCell(core_migrations());
  return *cell;
}

MigrationList Migrator::migrations() {
  auto list = global_migrations().take();
  if (!list) qarno::common::stop_process("Migrations can only be taken once");
  return std::move(*list);
}

tl::expected<void, db::DbError> migrator_up(const db::DbConnection& conn, MigrationsCell& cell) {
  // The lease must live for the whole run, because the SchemaManager handed to every migration
  // keeps a reference to it.
  auto lease = conn.acquire();
  if (!lease) return tl::unexpected(std::move(lease.error()));
  SchemaManager manager(*lease);

  auto applied = applied_names(manager.db());
  if (!applied) return tl::unexpected(std::move(applied.error()));

  // The list is taken only after the bookkeeping read succeeds, so a failure there leaves the cell
  // full; from here on the list is consumed even if the run fails.
  auto taken = cell.take();
  if (!taken) qarno::common::stop_process("Migrations can only be taken once");
  const MigrationList& list = *taken;

  // The views point into the migrations and stay valid while taken lives. Example: two migrations
  // both named m_x make the run fail here, before anything is applied.
  std::set<std::string_view, std::less<>> known;
  for (const auto& m : list) {
    if (!known.insert(m->name()).second) {
      return tl::unexpected(
          db::DbError::custom("Migration '" + std::string(m->name()) + "' appears twice in the migration list"));
    }
  }
  // Each recorded name absent from the list adds one line, in the query's name order; if any is
  // missing, nothing runs.
  std::string missing;
  for (const auto& name : *applied) {
    if (known.contains(name)) continue;
    if (!missing.empty()) missing += '\n';
    missing += "Migration file of version '" + name +
               "' is missing, this migration has been applied but its file is missing";
  }
  if (!missing.empty()) return tl::unexpected(db::DbError::custom(std::move(missing)));

  const std::set<std::string, std::less<>> done(applied->begin(), applied->end());
  std::vector<const Migration*> pending;
  // Pending keeps list order, not name order, so a migration appended later runs later even when
  // its name sorts earlier.
  for (const auto& m : list)
    if (!done.contains(m->name())) pending.push_back(m.get());

  if (pending.empty()) {
    QLOG_INFO(kLogTarget, "No pending migrations");
    return {};
  }
  QLOG_INFO(kLogTarget, "Applying all pending migrations");
  for (const Migration* m : pending) {
    QLOG_INFO(kLogTarget, "Applying migration '{}'", m->name());
    // A failing migration ends the run unrecorded, so the next run tries it again; those recorded
    // before it stay recorded.
    if (auto r = run_up(*m, manager); !r) return r;
    QLOG_INFO(kLogTarget, "Migration '{}' has been applied", m->name());
    // Recording comes only after up succeeds; if recording fails, the migration stays unrecorded
    // and is pending again on the next run.
    if (auto r = record_applied(manager.db(), m->name()); !r) return r;
  }
  return {};
}

}  // namespace qarno::repository::migration

namespace qarno::repository {

void register_migrations(migration::MigrationList list) {
  // append fails only once the runner has taken the list, and that is treated as fatal.
  if (!migration::global_migrations().append(std::move(list)))
    qarno::common::stop_process("MIGRATIONS has been taken");
}

tl::expected<void, db::DbError> migrator_up(const db::DbConnection& conn) {
  return migration::migrator_up(conn, migration::global_migrations());
}

}  // namespace qarno::repository
