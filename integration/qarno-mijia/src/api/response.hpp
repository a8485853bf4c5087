#pragma once
// The reply records of the /api/mijia routes, written as the "data" of the
// envelope with their keys in declaration order.

#include "integration/qarno-mijia/src/db/entity/mijia_gateway.hpp"
#include "qarno-common/src/json.hpp"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace qarno::mijia::api::response {

// An absent value is written as null, as the front end expects every key.
template <class T>
qarno::common::OrderedJson optional_json(const std::optional<T>& v) {
  return v ? qarno::common::OrderedJson(*v) : qarno::common::OrderedJson(nullptr);
}

using qarno::common::OrderedJson;

struct AuthUrlResponse {
  std::string auth_url;
};
void to_json(OrderedJson& j, const AuthUrlResponse& v);

struct GatewayListItem {
  std::string virtual_did;
  std::optional<std::string> nickname;
  std::int64_t uid = 0;
  db::entity::mijia_gateway::GatewayStatus account_status{};
  db::entity::mijia_gateway::ConnectType connect_type{};
  bool disabled = false;
  bool local_connected = false;
  bool cloud_connected = false;
  std::optional<db::entity::mijia_gateway::LocalInfo> local_info;
  std::string created_at;                       // RFC 3339, "+00:00"
  std::optional<std::string> expires_date;      // RFC 3339, "+00:00"
  std::optional<std::string> mqtt_cert_expires_at;
  std::string name;
};
void to_json(OrderedJson& j, const GatewayListItem& v);

// What a central gateway's "profile" TXT entry says of it.
struct GatewayProfile {
  std::string did;       // decimal
  std::string group_id;  // 16 lower-case hex digits
  std::uint8_t role = 0;
  bool suite_mqtt = false;

  friend bool operator==(const GatewayProfile&, const GatewayProfile&) = default;
};
void to_json(OrderedJson& j, const GatewayProfile& v);

struct ScannedGatewayResponse {
  GatewayProfile profile;
  std::string fullname;
  std::string host;
  std::uint16_t port = 0;
  std::vector<std::string> addresses;
  // Left out of the JSON when the service has no TXT entries.
  std::optional<std::map<std::string, std::string>> txt;
};
void to_json(OrderedJson& j, const ScannedGatewayResponse& v);

}  // namespace qarno::mijia::api::response
