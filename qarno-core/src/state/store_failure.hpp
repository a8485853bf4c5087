#pragma once
// Why the store did not keep an attribute value, in the few kinds an
// operator acts on differently. The kind names the failure in log lines and
// labels the failure counter of /metrics.

#include "qarno-repository/src/errors.hpp"

#include <array>
#include <cstdint>
#include <string_view>

namespace qarno::core::state {

enum class StoreFailure : std::uint8_t {
  Full,      // the database or its volume is full
  ReadOnly,  // the file or the volume refuses writes
  IoError,   // the file system failed or the file could not be opened
  Busy,      // another writer held the database, or no connection was free, past the wait
  Other,     // anything else (a constraint, a damaged file, a value that does not fit)
};

inline constexpr std::array<StoreFailure, 5> kStoreFailures = {
    StoreFailure::Full, StoreFailure::ReadOnly, StoreFailure::IoError, StoreFailure::Busy, StoreFailure::Other};

// "full", "read_only", "io_error", "busy", "other".
std::string_view to_string(StoreFailure failure);

// The kind of a failure of the store's write operations.
StoreFailure classify(const repository::errors::RepositoryError& error);

}  // namespace qarno::core::state
