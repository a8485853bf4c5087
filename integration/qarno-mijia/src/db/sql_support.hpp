#pragma once
// The Mi Home repositories use the store's shared SQL helpers under their
// old name.

#include "qarno-repository/src/sql_support.hpp"

namespace qarno::mijia::db {
namespace sql = qarno::repository::sql;
}  // namespace qarno::mijia::db
