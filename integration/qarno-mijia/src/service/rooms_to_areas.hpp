#pragma once
// Areas from Mi Home rooms: every room of the homes that hold a gateway's
// devices becomes an area of the same (trimmed) name, unless an area of the
// same normalised name exists already. Only adds: no area is changed or
// removed, and no device is assigned here.

#include "integration/qarno-mijia/src/db/repository.hpp"
#include "integration/qarno-mijia/src/types/error.hpp"
#include "qarno-repository/src/repository/qarno_area_repository.hpp"

#include <tl/expected.hpp>

#include <cstdint>
#include <string_view>

namespace qarno::mijia::service {

// Runs in the caller's thread, one statement after the other (no
// transaction): a failed read ends it with `RepositoryError`, keeping the
// areas made before; an area that cannot be made is logged and skipped.
// Answers how many areas it made (saturating).
tl::expected<std::uint32_t, MIoTError> rooms_to_areas(const db::MijiaRepository& repositories,
                                                      const qarno::repository::repository::QarnoAreaRepository& areas,
                                                      std::string_view virtual_did);

}  // namespace qarno::mijia::service
