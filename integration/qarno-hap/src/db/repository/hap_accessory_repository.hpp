#pragma once
// The accessory rows (table hap_accessory). Stateless besides the connection
// handle and the clock; every operation is one short statement on a pooled
// connection, run on the calling thread. A row that cannot be read fails
// `find_by_id`; the reads of several rows log it and leave it out.

#include "integration/qarno-hap/src/db/entity/hap_accessory.hpp"
#include "qarno-repository/src/db.hpp"
#include "qarno-repository/src/errors.hpp"
#include "qarno-repository/src/row_answer.hpp"

#include <tl/expected.hpp>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace qarno::hap::db::repository {

namespace hap_accessory = entity::hap_accessory;
using qarno::repository::errors::RepositoryError;

class HapAccessoryRepository {
 public:
  template <class T>
  using Result = tl::expected<T, RepositoryError>;
  using Clock = std::function<hap_accessory::UtcTime()>;

  // `clock` stamps `apply_memo` (the system clock when empty).
  explicit HapAccessoryRepository(qarno::repository::db::DbConnection conn, Clock clock = {})
      : conn_(std::move(conn)), clock_(std::move(clock)) {}

  Result<std::optional<hap_accessory::Model>> find_by_id(std::int64_t aid) const;
  Result<std::vector<hap_accessory::Model>> list() const;
  // Every row of the bridge, disabled ones included.
  Result<std::vector<hap_accessory::Model>> get_by_bridge_id(std::int64_t bridge_id) const;
  // The enabled rows of the bridge by ascending aid, each answered on its
  // own: a row that cannot be read keeps its place, so the rows after it
  // keep their positions (the bridge numbers its accessories by them).
  Result<std::vector<qarno::repository::sql::RowAnswer<hap_accessory::Model>>> get_enabled_by_bridge_id(
      std::int64_t bridge_id) const;
  // The number of rows of the bridge.
  Result<std::uint64_t> count_by_bridge_id(std::int64_t bridge_id) const;

  // Inserts all 7 columns; a taken key fails with the primary-key violation.
  Result<void> save(const hap_accessory::Model& row) const;
  // Sets `memo` (NULL for none) and `update_at` (now) of the row with the
  // record's aid; the record-not-updated error when there is none.
  Result<void> apply_memo(const hap_accessory::Model& row, std::optional<std::string> memo) const;

  // A missing row is no error.
  Result<void> delete_by_aid(std::int64_t aid) const;
  // Every row of the bridge; the number deleted.
  Result<std::uint64_t> delete_by_bridge_id(std::int64_t bridge_id) const;

 private:
  qarno::repository::db::DbConnection conn_;
  Clock clock_;
};

}  // namespace qarno::hap::db::repository
