#pragma once
// Table "hap_accessory": one row per accessory placed on a bridge. The row's
// aid names the accessory's model file; it is not the HomeKit accessory id.

#include "qarno-common/src/time.hpp"
#include "qarno-repository/src/entity/table_def.hpp"

#include <cstdint>
#include <optional>
#include <string>

namespace qarno::hap::db::entity::hap_accessory {

using qarno::common::time::UtcTime;
using qarno::repository::entity::ColumnDef;
using qarno::repository::entity::TableDef;

// The device id that marks a virtual accessory.
inline constexpr std::string_view kVirtualDeviceId = "0";

// The time columns are declared "varchar" here and "datetime_text" in
// hap_bridge; both hold the same text form.
inline constexpr ColumnDef kColumns[] = {
    {.name = "aid", .sql_type = "integer", .optional = true, .primary_key = true},
    {.name = "device_id", .sql_type = "varchar(255)"},
    {.name = "bridge_id", .sql_type = "bigint"},
    {.name = "disabled", .sql_type = "boolean"},
    {.name = "memo", .sql_type = "varchar", .optional = true},
    {.name = "create_at", .sql_type = "varchar"},
    {.name = "update_at", .sql_type = "varchar"},
};
inline constexpr TableDef kTable{.name = "hap_accessory", .columns = kColumns};

struct Model {
  std::int64_t aid = 0;
  std::string device_id;  // the core device mirrored; "0" for a virtual accessory
  std::int64_t bridge_id = 0;
  bool disabled = false;
  std::optional<std::string> memo;
  UtcTime create_at{};
  UtcTime update_at{};

  friend bool operator==(const Model&, const Model&) = default;
};

}  // namespace qarno::hap::db::entity::hap_accessory
