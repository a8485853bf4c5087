#pragma once
// MijiaRepository: the shared holder of the five Mi Home repositories, each
// with its own handle of the one connection pool. Built once when the
// integration starts its client; never changed afterwards, so copies are
// shared without a lock.

#include "integration/qarno-mijia/src/db/repository/mijia_gateway_repository.hpp"
#include "integration/qarno-mijia/src/db/repository/mijia_mapping_rule_repository.hpp"
#include "integration/qarno-mijia/src/db/repository/miot_device_repository.hpp"
#include "integration/qarno-mijia/src/db/repository/miot_home_repository.hpp"

#include <memory>

namespace qarno::mijia::db {

struct MijiaRepositoryInner {
  explicit MijiaRepositoryInner(const qarno::repository::db::DbConnection& conn)
      : gateway(conn), device(conn), home(conn), room(conn), mapping_rule(conn) {}

  repository::MijiaGatewayRepository gateway;
  repository::MiotDeviceRepository device;
  repository::MiotHomeRepository home;
  repository::MiotRoomRepository room;
  repository::MijiaMappingRuleRepository mapping_rule;
};

using MijiaRepository = std::shared_ptr<const MijiaRepositoryInner>;

inline MijiaRepository make_mijia_repository(qarno::repository::db::DbConnection conn) {
  return std::make_shared<const MijiaRepositoryInner>(conn);
}

}  // namespace qarno::mijia::db
