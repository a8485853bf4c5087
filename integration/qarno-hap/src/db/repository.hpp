#pragma once
// HapRepository: the shared pair of HomeKit repositories, each with its own
// handle of the one connection pool. Built once by the integration; never
// changed afterwards, so copies are shared without a lock.

#include "integration/qarno-hap/src/db/repository/hap_accessory_repository.hpp"
#include "integration/qarno-hap/src/db/repository/hap_bridge_repository.hpp"

#include <memory>

namespace qarno::hap::db {

struct HapRepositoryInner {
  explicit HapRepositoryInner(const qarno::repository::db::DbConnection& conn)
      : bridge_repository(conn), accessory_repository(conn) {}

  repository::HapBridgeRepository bridge_repository;
  repository::HapAccessoryRepository accessory_repository;
};

using HapRepository = std::shared_ptr<const HapRepositoryInner>;

inline HapRepository make_hap_repository(qarno::repository::db::DbConnection conn) {
  return std::make_shared<const HapRepositoryInner>(conn);
}

}  // namespace qarno::hap::db
