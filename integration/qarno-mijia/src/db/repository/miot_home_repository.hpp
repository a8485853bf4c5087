#pragma once
// The account's homes (table miot_home) and rooms (table miot_room).
// Stateless besides the connection handle.

#include "integration/qarno-mijia/src/db/entity/miot_home.hpp"
#include "integration/qarno-mijia/src/db/entity/miot_room.hpp"
#include "qarno-repository/src/db.hpp"
#include "qarno-repository/src/errors.hpp"

#include <tl/expected.hpp>

#include <optional>
#include <vector>

namespace qarno::mijia::db::repository {

using qarno::repository::errors::RepositoryError;

// In both repositories a row that cannot be read fails `find_by_id`, and the
// reads of several rows log it and leave it out.
class MiotHomeRepository {
 public:
  explicit MiotHomeRepository(qarno::repository::db::DbConnection conn) : conn_(std::move(conn)) {}

  tl::expected<std::optional<entity::miot_home::Model>, RepositoryError> find_by_id(std::int64_t id) const;
  tl::expected<std::vector<entity::miot_home::Model>, RepositoryError> find_all() const;
  // One statement: inserts the row, or, when a row with its `id` exists,
  // updates that row's name, uid, address, longitude, latitude, city_id and
  // update_time (create_time stays).
  tl::expected<void, RepositoryError> save(const entity::miot_home::Model& row) const;

 private:
  qarno::repository::db::DbConnection conn_;
};

class MiotRoomRepository {
 public:
  explicit MiotRoomRepository(qarno::repository::db::DbConnection conn) : conn_(std::move(conn)) {}

  tl::expected<std::optional<entity::miot_room::Model>, RepositoryError> find_by_id(std::int64_t id) const;
  tl::expected<std::vector<entity::miot_room::Model>, RepositoryError> find_by_home_id(std::int64_t home_id) const;
  tl::expected<std::vector<entity::miot_room::Model>, RepositoryError> find_all() const;
  // One statement: inserts the row, or, when a row with its `id` exists,
  // updates that row's name, home_id and update_time.
  tl::expected<void, RepositoryError> save(const entity::miot_room::Model& row) const;

 private:
  qarno::repository::db::DbConnection conn_;
};

}  // namespace qarno::mijia::db::repository
