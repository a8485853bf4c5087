#pragma once
// Creates miot_device (with its unique index uk_did), mijia_gateway,
// miot_home and miot_room.

#include "qarno-repository/src/migration.hpp"

namespace qarno::mijia::db::migration::m20260208_000001_create_home_info {

class Migration final : public qarno::repository::migration::Migration {
 public:
  std::string_view name() const override { return "m20260208_000001_create_home_info"; }
  tl::expected<void, qarno::repository::db::DbError> up(qarno::repository::migration::SchemaManager& manager) const override;
  // Drops nothing.
  tl::expected<void, qarno::repository::db::DbError> down(qarno::repository::migration::SchemaManager& manager) const override;
};

}  // namespace qarno::mijia::db::migration::m20260208_000001_create_home_info
