#pragma once
// Creates hap_bridge and hap_accessory. Existing tables are left as they are.

#include "qarno-repository/src/migration.hpp"

namespace qarno::hap::db::migration::m20260128_000001_create_table {

class Migration final : public qarno::repository::migration::Migration {
 public:
  std::string_view name() const override { return "m20260128_000001_create_table"; }
  tl::expected<void, qarno::repository::db::DbError> up(qarno::repository::migration::SchemaManager& manager) const override;
  // Drops nothing.
  tl::expected<void, qarno::repository::db::DbError> down(qarno::repository::migration::SchemaManager& manager) const override;
};

}  // namespace qarno::hap::db::migration::m20260128_000001_create_table
