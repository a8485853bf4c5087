#pragma once
// The shared cloud settings and the records into which the Xiaomi cloud's
// reply payloads are decoded. Records are only read, never sent back.
// Decoding follows the strict rules of the shared record reader
// (qarno-common/src/json_read.hpp).

#include "integration/qarno-mijia/src/db/entity/mijia_gateway.hpp"
#include "integration/qarno-mijia/src/db/entity/miot_device.hpp"
#include "qarno-common/src/json_read.hpp"
#include "qarno-common/src/json.hpp"
#include "qarno-common/src/time.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace qarno::mijia::cloud::types {

using qarno::common::Json;
using qarno::common::time::UtcTime;
using qarno::common::json_read::Decoded;
using qarno::common::json_read::DecodeError;
using TokenConfig = db::entity::mijia_gateway::TokenConfig;

// Built once by the integration's start and shared read-only.
struct CloudConfig {
  // The OAuth client id in decimal; empty when none is configured, and then
  // every call that needs it fails without reaching the cloud.
  std::string client_id;
  // "http://<redirect host>:8123/api/mijia/auth".
  std::string redirect_uri;
  // Host of the MIoT cloud HTTP API, optionally with ":port".
  std::string host;
  // Host of Xiaomi's account profile endpoint, optionally with ":port".
  std::string profile_host;
  // Host of Xiaomi's OAuth authorisation page, optionally with ":port".
  std::string authorize_host = "account.xiaomi.com";
};

// The redirect URI registered with the client id for `redirect_host`.
std::string oauth_redirect_uri(std::string_view redirect_host);

// The reply envelope.
struct HttpResult {
  std::int32_t code = 0;  // 0: success
  std::optional<std::string> message{};
  Json result;  // any value, null included

  static Decoded<HttpResult> decode(const Json& v);
  // "HttpResult { code: .., message: .., result: .. }"; token-bearing
  // members of `result` are left out.
  std::string debug_string() const;
};

// The payload of a token request; every key required.
struct GetTokenRespDTO {
  std::string access_token;
  std::int32_t expires_in = 0;  // seconds
  std::string mac_algorithm;
  std::string mac_key;
  std::string open_id;  // "openId"
  std::string refresh_token;
  std::string scope;
  std::string token_type;
  std::string union_id;
  std::string trace_id;  // "traceId"

  static Decoded<GetTokenRespDTO> decode(const Json& v);
  // Secrets shown as "<redacted>".
  std::string debug_string() const;
  // Keeps the two tokens; expires_date = now + expires_in seconds.
  TokenConfig into_token_config(UtcTime now) &&;
};

struct RoomInfo {
  std::int64_t id = 0;  // string or integer on the wire
  std::string name;
  std::string bssid;
  std::string parentid;
  std::vector<std::string> dids;
  std::string icon;
  std::string background;
  std::int32_t shareflag = 0;
  std::int64_t create_time = 0;

  static Decoded<RoomInfo> decode(const Json& v);
  std::string debug_string() const;
};

struct HomeInfo {
  std::int64_t id = 0;  // string or integer on the wire
  std::string name;
  std::string bssid;
  std::vector<std::string> dids;
  std::optional<std::vector<std::string>> temp_dids{};
  std::string icon;
  std::int32_t shareflag = 0;
  std::int32_t permit_level = 0;
  std::int32_t status = 0;
  std::string background;
  std::string smart_room_background;
  std::string smart_scene_background;
  double longitude = 0;
  double latitude = 0;
  std::int64_t city_id = 0;
  std::string address;
  std::int64_t create_time = 0;
  std::vector<RoomInfo> roomlist;
  std::int64_t uid = 0;  // the account's user id
  std::optional<std::vector<std::string>> appear_home_list{};
  std::int32_t popup_flag = 0;
  std::int64_t popup_time_stamp = 0;
  std::string car_did;

  static Decoded<HomeInfo> decode(const Json& v);
  std::string debug_string() const;
};

struct GetHomeInfosRespDTO {
  std::vector<HomeInfo> homelist;
  bool has_more = false;
  std::optional<std::string> max_id{};

  static Decoded<GetHomeInfosRespDTO> decode(const Json& v);
  std::string debug_string() const;
};

struct DeviceDetail {
  std::string did;
  std::int64_t uid = 0;
  std::optional<std::string> token{};
  std::string name;
  std::int64_t pid = 0;
  std::optional<std::string> localip{};
  std::optional<std::string> mac{};
  std::optional<std::string> ssid{};
  std::optional<std::string> bssid{};
  std::optional<std::int64_t> rssi{};
  std::optional<std::string> longitude{};
  std::optional<std::string> latitude{};
  std::optional<std::int64_t> city_id{};
  std::int64_t show_mode = 0;
  std::string model;
  std::int64_t permit_level = 0;  // "permitLevel"
  bool is_online = false;         // "isOnline"
  std::optional<std::string> spec_type{};
  std::optional<db::entity::miot_device::DeviceExtra> extra{};
  std::optional<std::int64_t> order_time{};  // "orderTime"
  bool freq_flag = false;                  // "freqFlag"
  std::int64_t hide_mode = 0;
  std::int64_t cnt = 0;
  std::int64_t com_flag = 0;                // "comFlag"
  std::optional<std::string> car_pic_info{};  // "carPicInfo"

  static Decoded<DeviceDetail> decode(const Json& v);
};

struct DeviceListResponse {
  std::vector<DeviceDetail> list;
  bool has_more = false;
  std::optional<std::string> next_start_did{};

  static Decoded<DeviceListResponse> decode(const Json& v);
};

struct GetCentralCrtDTO {
  std::string cert;
  static Decoded<GetCentralCrtDTO> decode(const Json& v);
};

struct UserInfo {
  std::string miliao_nick;  // "miliaoNick"
  static Decoded<UserInfo> decode(const Json& v);
};

// An id sent as a JSON string of a decimal integer ("+"/"-" allowed, nothing
// else) or as a JSON integer, within the signed 64-bit range.
Decoded<std::int64_t> deserialize_string_or_i64(const Json& v);

}  // namespace qarno::mijia::cloud::types
