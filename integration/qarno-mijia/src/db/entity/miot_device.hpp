/*
 * Declares the miot_device table layout and the two records read from it: Model for a row and
 * DeviceExtra for the JSON object kept as text in its extra column. kColumns feeds kTable, which
 * the home-info migration passes to create_one_table. Model lists the same data in its own field
 * order. Its defaulted equality reaches DeviceExtra's hand-written operator== through extra.
 */
#pragma once
// Table "miot_device": the devices of the linked accounts, one row per Xiaomi
// device id. The row holds the device's token: its debug form never shows it.

#include "qarno-common/src/json.hpp"
#include "qarno-common/src/time.hpp"
#include "qarno-common/src/json_read.hpp"
#include "qarno-repository/src/entity/table_def.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qarno::mijia::db::entity::miot_device {

using qarno::common::Json;
using qarno::common::time::UtcTime;
using qarno::repository::entity::ColumnDef;
using qarno::repository::entity::TableDef;
using qarno::common::json_read::Decoded;

// id is the auto-increment primary key, and did is unique by itself; the migration also adds the
// unique index uk_did on did. uid, home_id, enabled and gateway_id are nullable columns, while
// Model holds them as plain values.
inline constexpr ColumnDef kColumns[] = {
    {.name = "id", .sql_type = "integer", .optional = true, .primary_key = true, .auto_increment = true},
    {.name = "did", .sql_type = "text", .unique = true},
    {.name = "uid", .sql_type = "bigint", .optional = true},
    {.name = "token", .sql_type = "text"},
    {.name = "name", .sql_type = "text"},
    {.name = "pid", .sql_type = "bigint"},
    {.name = "room_id", .sql_type = "bigint"},
    {.name = "home_id", .sql_type = "bigint", .optional = true},
    {.name = "localip", .sql_type = "text", .optional = true},
    {.name = "mac", .sql_type = "text", .optional = true},
    {.name = "ssid", .sql_type = "text", .optional = true},
    {.name = "bssid", .sql_type = "text", .optional = true},
    {.name = "rssi", .sql_type = "bigint", .optional = true},
    {.name = "longitude", .sql_type = "text", .optional = true},
    {.name = "latitude", .sql_type = "text", .optional = true},
    {.name = "city_id", .sql_type = "bigint", .optional = true},
    {.name = "show_mode", .sql_type = "bigint"},
    {.name = "model", .sql_type = "text"},
    {.name = "permit_level", .sql_type = "bigint"},
    {.name = "is_online", .sql_type = "bigint"},
    {.name = "spec_type", .sql_type = "text", .optional = true},
    {.name = "extra", .sql_type = "text", .optional = true},
    {.name = "order_time", .sql_type = "bigint", .optional = true},
    {.name = "freq_flag", .sql_type = "bigint"},
    {.name = "hide_mode", .sql_type = "bigint"},
    {.name = "enabled", .sql_type = "boolean", .optional = true},
    {.name = "gateway_id", .sql_type = "text", .optional = true},
    {.name = "cnt", .sql_type = "bigint"},
    {.name = "com_flag", .sql_type = "bigint"},
    {.name = "car_pic_info", .sql_type = "text", .optional = true},
    {.name = "create_time", .sql_type = "datetime_text"},
    {.name = "update_time", .sql_type = "datetime_text"},
};
// The table as a name plus this column array, in the form create_one_table takes.
inline constexpr TableDef kTable{.name = "miot_device", .columns = kColumns};

// The JSON object in `extra`; every member optional. Written with all eight
// keys (none as null).
struct DeviceExtra {
  // Read and written as 32-bit integers.
  std::optional<std::int32_t> is_set_pincode{};   // "isSetPincode"
  std::optional<std::int32_t> pincode_type{};     // "pincodeType"
  std::optional<std::string> fw_version{};        // "fw_version"
  std::optional<std::string> mcu_version{};       // "mcu_version"
  std::optional<bool> is_sub_group{};             // "isSubGroup"
  std::optional<bool> show_group_member{};        // "showGroupMember"
  // Compared with json_equal rather than with Json's own ==.
  std::optional<Json> split{};                    // "split", any shape, kept unchanged
  std::optional<std::vector<std::int64_t>> channel{};  // "channel"

  // One key per member; an absent member is written as null.
  Json to_json() const;
  std::string to_json_text() const;
  // Every key is read as optional, so a missing key leaves its member empty.
  static Decoded<DeviceExtra> from_json(const Json& v);
  static Decoded<DeviceExtra> from_json_text(std::string_view text);

  // Hand-written because split needs json_equal.
  friend bool operator==(const DeviceExtra& a, const DeviceExtra& b);
};

// Fields in record order (differs from the column order).
struct Model {
  std::int64_t id = 0;
  std::string did;
  std::int64_t uid = 0;
  // Shown only as "<redacted>" in debug_string.
  std::string token;
  std::string name;
  std::int64_t pid = 0;
  std::int64_t room_id = 0;
  std::int64_t home_id = 0;
  std::string gateway_id;
  std::optional<std::string> localip{};
  std::optional<std::string> mac{};
  std::optional<std::string> ssid{};
  std::optional<std::string> bssid{};
  std::optional<std::int64_t> rssi{};
  std::optional<std::string> longitude{};
  std::optional<std::string> latitude{};
  std::optional<std::int64_t> city_id{};
  std::int64_t show_mode = 0;
  bool enabled = false;
  std::string model;
  std::int64_t permit_level = 0;
  std::int64_t is_online = 0;
  std::optional<std::string> spec_type{};
  // The parsed form of the extra column's JSON object.
  std::optional<DeviceExtra> extra{};
  std::optional<std::int64_t> order_time{};
  std::int64_t freq_flag = 0;
  std::int64_t hide_mode = 0;
  std::int64_t cnt = 0;
  std::int64_t com_flag = 0;
  std::optional<std::string> car_pic_info{};
  UtcTime create_time{};
  UtcTime update_time{};

  // Field names and values; the device token as "<redacted>".
  std::string debug_string() const;

  // Reaches extra through DeviceExtra's operator==, so split is compared with json_equal here as
  // well.
  friend bool operator==(const Model&, const Model&) = default;
};

}  // namespace qarno::mijia::db::entity::miot_device
