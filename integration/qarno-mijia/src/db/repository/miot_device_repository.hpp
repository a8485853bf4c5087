#pragma once
// The account's devices (table miot_device). Stateless besides the
// connection handle.

#include "integration/qarno-mijia/src/db/entity/miot_device.hpp"
#include "qarno-repository/src/db.hpp"
#include "qarno-repository/src/errors.hpp"

#include <tl/expected.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qarno::mijia::db::repository {

using qarno::repository::errors::RepositoryError;

// Filters of `find_with_filters`; each one given narrows the rows.
struct MiotDeviceFilters {
  std::optional<std::int64_t> room_id{};
  std::optional<std::int64_t> home_id{};
  // `name` LIKE "%" + name + "%": the text's own % and _ stay wildcards (the
  // front end relies on them); bound, never spliced. An empty text is no
  // filter.
  std::optional<std::string> name{};
  std::optional<bool> enabled{};
  // The gateway's virtual_did; an empty text is no filter.
  std::optional<std::string> gateway_id{};
};

class MiotDeviceRepository {
 public:
  explicit MiotDeviceRepository(qarno::repository::db::DbConnection conn) : conn_(std::move(conn)) {}

  // The row; one that cannot be read fails the read. The reads of several
  // rows below log such a row and leave it out.
  tl::expected<std::optional<entity::miot_device::Model>, RepositoryError> find_by_did(std::string_view did) const;
  // Every row of that gateway, enabled or not; no ordering.
  tl::expected<std::vector<entity::miot_device::Model>, RepositoryError> find_by_gateway_id(
      std::string_view gateway_id) const;
  // The rows whose `enabled` is true, in the database's order.
  tl::expected<std::vector<entity::miot_device::Model>, RepositoryError> find_enabled() const;
  // One statement: inserts the row, or, when a row with its `did` exists,
  // updates every column of that row but id, did and create_time.
  tl::expected<void, RepositoryError> save(const entity::miot_device::Model& row) const;
  // Inserts the row; a did that exists already fails on the unique
  // constraint.
  tl::expected<void, RepositoryError> insert(const entity::miot_device::Model& row) const;
  // Deletes every row of that gateway; the number deleted.
  tl::expected<std::uint64_t, RepositoryError> delete_by_gateway_id(std::string_view gateway_id) const;
  // False when no row has `did` (nothing written); otherwise writes only
  // `enabled` of that row and answers true.
  tl::expected<bool, RepositoryError> set_enabled_by_did(std::string_view did, bool enabled) const;
  // The rows matching every given filter, in the database's order.
  tl::expected<std::vector<entity::miot_device::Model>, RepositoryError> find_with_filters(
      const MiotDeviceFilters& filters) const;

 private:
  qarno::repository::db::DbConnection conn_;
};

}  // namespace qarno::mijia::db::repository
