#pragma once
// Repositories of the bundle that offer no operation yet; each holds its own
// copy of the connection handle.

#include "qarno-repository/src/db.hpp"

namespace qarno::repository::repository {

class DeviceRepository {
 public:
  explicit DeviceRepository(db::DbConnection conn) : conn_(std::move(conn)) {}

 private:
  db::DbConnection conn_;
};

class VirtualDeviceRepository {
 public:
  explicit VirtualDeviceRepository(db::DbConnection conn) : conn_(std::move(conn)) {}

 private:
  db::DbConnection conn_;
};

}  // namespace qarno::repository::repository
