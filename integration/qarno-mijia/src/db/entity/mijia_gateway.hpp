#pragma once
// Table "mijia_gateway": one row per linked Xiaomi account and the way its
// devices are reached. The row holds the account's OAuth tokens: its debug
// form never shows them.

#include "qarno-common/src/json.hpp"
#include "qarno-common/src/time.hpp"
#include "qarno-common/src/json_read.hpp"
#include "qarno-repository/src/entity/table_def.hpp"

#include <tl/expected.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qarno::mijia::db::entity::mijia_gateway {

using qarno::common::Json;
using qarno::common::time::UtcTime;
using qarno::repository::entity::ColumnDef;
using qarno::repository::entity::TableDef;
using qarno::common::json_read::Decoded;

inline constexpr ColumnDef kColumns[] = {
    {.name = "virtual_did", .sql_type = "varchar", .primary_key = true},
    {.name = "created_at", .sql_type = "datetime_text"},
    {.name = "updated_at", .sql_type = "datetime_text"},
    {.name = "nickname", .sql_type = "varchar(64)", .optional = true},
    {.name = "uid", .sql_type = "bigint"},
    {.name = "token_info", .sql_type = "varchar", .optional = true},
    {.name = "disabled", .sql_type = "boolean"},
    {.name = "status", .sql_type = "varchar(32)"},
    {.name = "memo", .sql_type = "varchar", .optional = true},
    {.name = "connect_type", .sql_type = "varchar"},
    {.name = "uuid", .sql_type = "varchar(32)"},
    {.name = "local_info", .sql_type = "varchar", .optional = true},
    {.name = "cloud_server", .sql_type = "varchar"},
    {.name = "state", .sql_type = "varchar(40)"},
};
inline constexpr TableDef kTable{.name = "mijia_gateway", .columns = kColumns};

enum class GatewayStatus { Init = 0, Load = 1, Success = 2, Expired = 3 };
enum class ConnectType { Cloud = 0, Local = 1, Auto = 2 };

std::string_view to_text(GatewayStatus s);
std::string_view to_text(ConnectType c);
// Exact, case-sensitive; the error is "unexpected value for GatewayStatus
// enum: <text>" (or ConnectType).
tl::expected<GatewayStatus, std::string> parse_gateway_status(std::string_view text);
tl::expected<ConnectType, std::string> parse_connect_type(std::string_view text);

// The account's OAuth token, kept as JSON in `token_info` and as the cloud
// client's token cache.
struct TokenConfig {
  std::string access_token;
  std::string refresh_token;
  UtcTime expires_date;

  // {"access_token":..,"expires_date":"...Z","refresh_token":..}: keys in
  // byte order, the expiry in RFC 3339 with "Z".
  Json to_json() const;
  std::string to_json_text() const;
  static Decoded<TokenConfig> from_json(const Json& v);
  static Decoded<TokenConfig> from_json_text(std::string_view text);
  // The field names with both tokens shown as "<redacted>".
  std::string debug_string() const;

  friend bool operator==(const TokenConfig&, const TokenConfig&) = default;
};

// The local central gateway, kept as JSON in `local_info`.
struct LocalInfo {
  std::string did;
  std::string host;
  std::string fullname;
  std::string group_id;
  std::uint16_t port = 0;
  bool suite_mqtt = false;
  std::uint8_t role = 0;

  Json to_json() const;
  std::string to_json_text() const;
  static Decoded<LocalInfo> from_json(const Json& v);
  static Decoded<LocalInfo> from_json_text(std::string_view text);
  std::string debug_string() const;

  friend bool operator==(const LocalInfo&, const LocalInfo&) = default;
};

// `cloud_server` goes into certificate file names and the cloud broker's
// host name, so only a short region code ("cn", "de", "sg", ...) is taken:
// 1 to 8 of [a-z0-9]. The error names the field.
tl::expected<void, std::string> validate_cloud_server(std::string_view cloud_server);

struct Model {
  std::string virtual_did;
  std::int64_t uid = 0;
  std::optional<std::string> memo{};
  std::optional<std::string> nickname{};
  std::optional<TokenConfig> token_info{};
  GatewayStatus status = GatewayStatus::Init;
  bool disabled = false;
  ConnectType connect_type = ConnectType::Cloud;
  std::string uuid;
  std::optional<LocalInfo> local_info{};
  std::string cloud_server;
  std::string state;
  UtcTime created_at{};
  UtcTime updated_at{};

  // The save hook: `created_at` on insert, otherwise `updated_at`, set to
  // `now`; exactly one of the two changes.
  Model before_save(bool insert, UtcTime now) &&;

  // "Model { virtual_did: ..., uid: ..., ... }" in field order; the token is
  // redacted.
  std::string debug_string() const;

  friend bool operator==(const Model&, const Model&) = default;
};

}  // namespace qarno::mijia::db::entity::mijia_gateway
