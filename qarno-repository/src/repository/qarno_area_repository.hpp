#pragma once
// Areas (table qarno_area) and device-to-area assignments (table
// qarno_device_config). Stateless besides the connection handle: every
// operation goes to the database.

#include "qarno-repository/src/db.hpp"

namespace qarno::repository::repository {

class QarnoAreaRepository {
 public:
  explicit QarnoAreaRepository(db::DbConnection conn) : conn_(std::move(conn)) {}

 private:
  db::DbConnection conn_;
};

}  // namespace qarno::repository::repository
