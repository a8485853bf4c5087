#pragma once
// The gateway rows (table mijia_gateway). Stateless besides the connection
// handle; every operation is one or two short statements on a pooled
// connection, run on the calling thread.

#include "integration/qarno-mijia/src/db/entity/mijia_gateway.hpp"
#include "qarno-repository/src/db.hpp"
#include "qarno-repository/src/errors.hpp"

#include <tl/expected.hpp>

#include <cstdint>

#include <functional>
#include <optional>
#include <string_view>
#include <vector>

namespace qarno::mijia::db::repository {

namespace gateway = entity::mijia_gateway;
using qarno::repository::errors::RepositoryError;

class MijiaGatewayRepository {
 public:
  using Clock = std::function<gateway::UtcTime()>;

  // `clock` stamps the save hook (the system clock when empty).
  explicit MijiaGatewayRepository(qarno::repository::db::DbConnection conn, Clock clock = {});

  // Every row, or with a flag only the rows whose `disabled` equals it; in
  // the database's order. A row that cannot be read is logged and left out.
  tl::expected<std::vector<gateway::Model>, RepositoryError> find_all(std::optional<bool> disabled) const;
  // The number of rows, readable or not.
  tl::expected<std::uint64_t, RepositoryError> count_all() const;
  // A row that cannot be read fails the single-row reads.
  tl::expected<std::optional<gateway::Model>, RepositoryError> find_by_virtual_did(std::string_view virtual_did) const;
  // The first row whose `state` equals `state` byte for byte.
  tl::expected<std::optional<gateway::Model>, RepositoryError> find_by_state(std::string_view state) const;

  // Inserts the whole record after the save hook (`created_at` := now); the
  // stored record.
  tl::expected<gateway::Model, RepositoryError> insert(gateway::Model row) const;
  // Rewrites every column of the row with the record's key after the save
  // hook (`updated_at` := now); fails when no row has that key.
  tl::expected<gateway::Model, RepositoryError> update(gateway::Model row) const;

  // Writes `token_info` and, when given, `status` of one row; nothing else
  // (`updated_at` included). Fails when no row has that key.
  tl::expected<void, RepositoryError> update_token(std::string_view virtual_did, const gateway::TokenConfig& token,
                                                   std::optional<gateway::GatewayStatus> status) const;
  // Writes `connect_type` and `local_info` (none clears it) of one row and
  // nothing else (`updated_at` included). `RecordNotFound` "gateway" when no
  // row has that key.
  tl::expected<void, RepositoryError> update_connect(std::string_view virtual_did, gateway::ConnectType connect_type,
                                                     const std::optional<gateway::LocalInfo>& local_info) const;
  // Deletes the row with that key; the number deleted (0 or 1).
  tl::expected<std::uint64_t, RepositoryError> delete_by_virtual_did(std::string_view virtual_did) const;
  // Writes the given columns of one row and leaves the others. Fails when no
  // row has that key; nothing given writes nothing.
  tl::expected<void, RepositoryError> update_user_info(std::string_view virtual_did, std::optional<std::int64_t> uid,
                                                       std::optional<std::string> nickname,
                                                       std::optional<gateway::GatewayStatus> status) const;

 private:
  gateway::UtcTime now() const;
  qarno::repository::db::DbConnection conn_;
  Clock clock_;
};

}  // namespace qarno::mijia::db::repository
