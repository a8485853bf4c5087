/*
 * Declares the second migration, which adds the area and device-config tables; once applied, its
 * name is recorded and must stay fixed.
 */
#pragma once

#include "qarno-repository/src/migration.hpp"

namespace qarno::repository::migration::m20260328_000002_qarno_area {

class Migration final : public ::qarno::repository::migration::Migration {
 public:
  std::string_view name() const override { return "m20260328_000002_qarno_area"; }
  tl::expected<void, db::DbError> up(SchemaManager& manager) const override;
  tl::expected<void, db::DbError> down(SchemaManager& manager) const override;
};

}  // namespace qarno::repository::migration::m20260328_000002_qarno_area
