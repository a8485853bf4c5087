#pragma once
// Table "hap_bridge": one row per HomeKit bridge, its identity, setup code,
// port, category, pairings and advertised numbers.

#include "integration/qarno-hap/src/db/types/bridge_category.hpp"
#include "qarno-common/src/time.hpp"
#include "qarno-repository/src/entity/table_def.hpp"

#include <cstdint>
#include <optional>
#include <string>

namespace qarno::hap::db::entity::hap_bridge {

using qarno::common::time::UtcTime;
using qarno::repository::entity::ColumnDef;
using qarno::repository::entity::TableDef;
using types::BridgeCategory;

// No unique constraint, index or foreign key besides the primary key. The
// primary key has no NOT NULL clause and no auto-increment: ids are
// snowflakes given by the program.
inline constexpr ColumnDef kColumns[] = {
    {.name = "bridge_id", .sql_type = "integer", .optional = true, .primary_key = true},
    {.name = "pin_code", .sql_type = "varchar"},
    {.name = "port", .sql_type = "integer"},
    {.name = "category", .sql_type = "varchar"},
    {.name = "name", .sql_type = "varchar"},
    {.name = "mac", .sql_type = "varchar"},
    {.name = "setup_id", .sql_type = "varchar"},
    {.name = "disabled", .sql_type = "boolean"},
    {.name = "pairings", .sql_type = "varchar", .default_sql = "'[]'"},
    {.name = "device_ed25519_keypair", .sql_type = "varchar"},
    {.name = "configuration_number", .sql_type = "integer"},
    {.name = "status_flag", .sql_type = "integer", .default_sql = "0"},
    {.name = "max_peers", .sql_type = "integer", .optional = true},
    {.name = "create_at", .sql_type = "datetime_text"},
    {.name = "update_at", .sql_type = "datetime_text"},
};
inline constexpr TableDef kTable{.name = "hap_bridge", .columns = kColumns};

struct Model {
  std::int64_t bridge_id = 0;
  std::string pin_code;  // the setup code, 8 characters; a secret
  std::uint16_t port = 0;  // 0: a free port is picked at every start
  BridgeCategory category = BridgeCategory::Bridge;
  std::string name;
  std::string mac;       // device id: six upper-case hex pairs joined by ':'
  std::string setup_id;  // 4 characters of 0-9 and A-Z
  bool disabled = false;
  std::string pairings = "[]";  // JSON array of pairings
  // 128 lower-case hex digits: the 32-byte Ed25519 secret key, then the
  // 32-byte public key. A secret: never written to a log line.
  std::string device_ed25519_keypair;
  std::int32_t configuration_number = 0;
  std::int32_t status_flag = 0;  // bit 0 set: not paired
  std::optional<std::int32_t> max_peers;
  UtcTime create_at{};
  UtcTime update_at{};

  // The record's debug form, with the setup code and the key pair shown as
  // "<redacted>".
  std::string debug_string() const;

  friend bool operator==(const Model&, const Model&) = default;
};

}  // namespace qarno::hap::db::entity::hap_bridge
