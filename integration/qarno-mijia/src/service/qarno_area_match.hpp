#pragma once
// Places an enabled Mi Home device into the area named like its Mi Home room,
// unless its core device has an area already. Never creates an area and
// never fails towards its caller: enabling a device does not depend on it.

#include "integration/qarno-mijia/src/db/repository.hpp"
#include "qarno-repository/src/repository/qarno_area_repository.hpp"

#include <string_view>

namespace qarno::mijia::service::qarno_area_match {

// The work over the stores: reads the assignments, the device row, its room
// and the areas, and writes at most one assignment (not in one transaction;
// an assignment the user made meanwhile is overwritten). A failed write is
// the only thing logged.
void auto_assign_area(const db::MijiaRepository& repositories,
                      const qarno::repository::repository::QarnoAreaRepository& areas, std::string_view miot_did,
                      std::string_view qarno_did);

}  // namespace qarno::mijia::service::qarno_area_match
