#pragma once
// Table "mijia_mapping_rule": how the MIoT services and properties of a kind
// of device become core services and attributes (a TOML document kept as
// text), per mapping method ("device": a MIoT spec short type; "model":
// a device-model key).

#include "qarno-common/src/time.hpp"
#include "qarno-repository/src/entity/table_def.hpp"

#include <cstdint>
#include <optional>
#include <string>

namespace qarno::mijia::db::entity::mijia_mapping_rule {

using qarno::common::time::UtcTime;
using qarno::repository::entity::ColumnDef;
using qarno::repository::entity::TableDef;

inline constexpr ColumnDef kColumns[] = {
    {.name = "rule_id", .sql_type = "integer", .optional = true, .primary_key = true, .auto_increment = true},
    {.name = "temp_id", .sql_type = "bigint"},
    {.name = "rule_context", .sql_type = "text"},
    {.name = "memo", .sql_type = "text", .default_sql = "''"},
    {.name = "version", .sql_type = "integer"},
    {.name = "mapping_method", .sql_type = "text"},
    {.name = "mapping_type", .sql_type = "text"},
    {.name = "disabled", .sql_type = "boolean"},
    {.name = "create_time", .sql_type = "datetime_text"},
    {.name = "update_time", .sql_type = "datetime_text"},
};
inline constexpr TableDef kTable{.name = "mijia_mapping_rule", .columns = kColumns};

struct Model {
  std::int64_t rule_id = 0;
  std::int64_t temp_id = 0;
  std::string rule_context;
  std::string memo;
  std::int32_t version = 0;
  std::string mapping_method;
  std::string mapping_type;
  bool disabled = false;
  UtcTime create_time{};
  UtcTime update_time{};

  friend bool operator==(const Model&, const Model&) = default;
};

// The change record: per column a value to write, or nothing (left as it is).
struct ActiveModel {
  std::optional<std::int64_t> rule_id{};
  std::optional<std::int64_t> temp_id{};
  std::optional<std::string> rule_context{};
  std::optional<std::string> memo{};
  std::optional<std::int32_t> version{};
  std::optional<std::string> mapping_method{};
  std::optional<std::string> mapping_type{};
  std::optional<bool> disabled{};
  std::optional<UtcTime> create_time{};
  std::optional<UtcTime> update_time{};

  // The save hook: on insert `create_time` := now; always `update_time` :=
  // a second reading of the clock.
  template <class Clock>
  ActiveModel before_save(bool insert, Clock now) && {
    if (insert) create_time = now();
    update_time = now();
    return std::move(*this);
  }
};

}  // namespace qarno::mijia::db::entity::mijia_mapping_rule
