#pragma once
// The process-wide migration list and its one run.
//
// Start-up order: the core migrations are in the list from the start; each
// integration's `setup` appends its own with `register_migrations`; then
// `migrator_up` takes the list (once per process) and applies, in list order,
// every migration not yet recorded in the bookkeeping table
// "qarno_migrations" (name text primary key, applied_at whole seconds since
// the Unix epoch). A recorded migration is never run again, so a released
// migration's name never changes.

#include "qarno-repository/src/db.hpp"
#include "qarno-repository/src/migration/schema_manager.hpp"

#include <tl/expected.hpp>

#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

namespace qarno::repository::migration {

class Migration {
 public:
  virtual ~Migration() = default;
  // "m" + yyyymmdd + "_" + six-digit sequence + "_" + topic; unique over the
  // whole list.
  virtual std::string_view name() const = 0;
  virtual tl::expected<void, db::DbError> up(SchemaManager& manager) const = 0;
  virtual tl::expected<void, db::DbError> down(SchemaManager& manager) const = 0;
};

using MigrationList = std::vector<std::unique_ptr<Migration>>;

// The two core migrations, in order.
MigrationList core_migrations();

// A migration list that is present until taken, behind a mutex held only for
// the list operations themselves.
class MigrationsCell {
 public:
  explicit MigrationsCell(MigrationList initial) : list_(std::move(initial)) {}

  // Appends in order; false (and nothing appended) when the list was taken.
  bool append(MigrationList list);
  // The list, leaving the cell empty; none when it was taken already.
  std::optional<MigrationList> take();
  // Puts a list back, for tests that run the global list more than once.
  void reset(MigrationList list);

 private:
  std::mutex mutex_;
  std::optional<MigrationList> list_;
};

// The process-wide MIGRATIONS, holding `core_migrations()` until taken.
MigrationsCell& global_migrations();

class Migrator {
 public:
  // Takes the list out of MIGRATIONS; a second take stops the process with
  // "Migrations can only be taken once".
  static MigrationList migrations();
};

// The runner over a given list (tests give their own cell).
tl::expected<void, db::DbError> migrator_up(const db::DbConnection& conn, MigrationsCell& cell);

}  // namespace qarno::repository::migration

namespace qarno::repository {

// Appends to MIGRATIONS; after the run has taken it, stops the process with
// "MIGRATIONS has been taken".
void register_migrations(migration::MigrationList list);

// Applies every pending migration of MIGRATIONS. Fails, before anything is
// applied, when the bookkeeping table records a name the list lacks; a failing
// migration ends the run, and those applied before it stay recorded.
tl::expected<void, db::DbError> migrator_up(const db::DbConnection& conn);

}  // namespace qarno::repository
