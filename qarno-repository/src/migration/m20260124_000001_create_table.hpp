/*
 * Declares the first migration; the bookkeeping table records its name, so a changed name would be
 * reported as a missing migration file.
 */
#pragma once

#include "qarno-repository/src/migration.hpp"

namespace qarno::repository::migration::m20260124_000001_create_table {

class Migration final : public ::qarno::repository::migration::Migration {
 public:
  std::string_view name() const override { return "m20260124_000001_create_table"; }
  tl::expected<void, db::DbError> up(SchemaManager& manager) const override;
  tl::expected<void, db::DbError> down(SchemaManager& manager) const override;
};

}  // namespace qarno::repository::migration::m20260124_000001_create_table
