#pragma once
// Creates mijia_mapping_rule with its plain indexes idx_temp_id,
// idx_mapping_type and idx_disabled.

#include "qarno-repository/src/migration.hpp"

namespace qarno::mijia::db::migration::m20260317_000002_create_mapping_rule {

class Migration final : public qarno::repository::migration::Migration {
 public:
  std::string_view name() const override { return "m20260317_000002_create_mapping_rule"; }
  tl::expected<void, qarno::repository::db::DbError> up(qarno::repository::migration::SchemaManager& manager) const override;
  // Drops nothing.
  tl::expected<void, qarno::repository::db::DbError> down(qarno::repository::migration::SchemaManager& manager) const override;
};

}  // namespace qarno::mijia::db::migration::m20260317_000002_create_mapping_rule
