#pragma once
// The bridge rows (table hap_bridge). Stateless besides the connection
// handle: every operation goes to the database, one short statement on a
// pooled connection run on the calling thread, and nothing is cached.
// Rows come back in the database's order; nothing sorts. A row that cannot
// be read fails the single-row reads; the reads of several rows (and the
// port list) log it and leave it out, so one bad row never stops the others.

#include "integration/qarno-hap/src/db/entity/hap_bridge.hpp"
#include "qarno-repository/src/db.hpp"
#include "qarno-repository/src/errors.hpp"

#include <tl/expected.hpp>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qarno::hap::db::repository {

namespace hap_bridge = entity::hap_bridge;
using qarno::repository::errors::RepositoryError;

// What an edit of a bridge's pairings writes: the new pairings text and,
// when given, the new status flag.
struct PairingsWrite {
  std::string pairings;
  std::optional<std::int32_t> status_flag;
};

// The columns a bridge update sets; every absent one keeps its stored
// value.
struct BridgeChanges {
  std::optional<std::string> pin_code;
  std::optional<std::uint16_t> port;
  std::optional<types::BridgeCategory> category;
  std::optional<std::string> name;
  std::optional<bool> disabled;
  std::optional<std::int32_t> status_flag;
  std::optional<std::int32_t> max_peers;
  // Sets `pairings` to "[]": the bridge forgets its controllers.
  bool clear_pairings = false;
  hap_bridge::UtcTime update_at{};
};

class HapBridgeRepository {
 public:
  template <class T>
  using Result = tl::expected<T, RepositoryError>;

  explicit HapBridgeRepository(qarno::repository::db::DbConnection conn) : conn_(std::move(conn)) {}

  Result<std::vector<hap_bridge::Model>> list() const;
  // Rows whose `disabled` is false.
  Result<std::vector<hap_bridge::Model>> get_enabled() const;
  Result<std::optional<hap_bridge::Model>> get_by_bridge_id(std::int64_t bridge_id) const;
  // The `port` of every row, zeros and repeats included.
  Result<std::vector<std::uint16_t>> select_all_ports() const;

  // Inserts all 15 columns; a taken key fails with the primary-key
  // violation.
  Result<void> save(const hap_bridge::Model& row) const;
  // Rewrites the 14 other columns of the row with the record's key
  // (`update_at` as the record has it).
  Result<void> update_model(const hap_bridge::Model& row) const;

  // Writes the given columns and `update_at` in one statement, so a pairing
  // that the running bridge stores meanwhile is kept unless `clear_pairings`
  // asks for it to go; answers the row as it is afterwards (read in the same
  // transaction), none when no row has the id.
  Result<std::optional<hap_bridge::Model>> apply_changes(std::int64_t bridge_id, const BridgeChanges& changes) const;

  // Single-column updates: every other column, `update_at` included, keeps
  // its value. Each fails with the record-not-updated error when no row has
  // the id.
  Result<void> update_configuration_number(std::int64_t bridge_id, std::int32_t number) const;
  Result<void> update_pairings(std::int64_t bridge_id, std::string_view pairings) const;
  Result<void> update_pairings_and_status_flag(std::int64_t bridge_id, std::string_view pairings,
                                               std::int32_t status_flag) const;
  // `pairings` "[]" and `status_flag` 1.
  Result<void> reset_pairing_state(std::int64_t bridge_id) const;

  // A missing row is no error.
  Result<void> delete_by_bridge_id(std::int64_t bridge_id) const;

  // A read-modify-write of one bridge's pairings inside one immediate
  // transaction: `edit` sees the row as stored and answers what to write
  // (nothing: write nothing). Concurrent edits of the same bridge, from any
  // connection or process, thus apply one after the other and never lose
  // one another. Answers false, without calling `edit`, when no row has the
  // id. `edit` runs while the database's write lock is held: keep it short
  // and free of waits. An exception thrown by `edit` rolls back and passes.
  using PairingsEditor = std::function<std::optional<PairingsWrite>(const hap_bridge::Model& row)>;
  Result<bool> edit_pairings(std::int64_t bridge_id, const PairingsEditor& edit) const;

 private:
  qarno::repository::db::DbConnection conn_;
};

}  // namespace qarno::hap::db::repository
