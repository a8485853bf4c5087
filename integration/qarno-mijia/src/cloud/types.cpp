/*
 * Turns decoded JSON reply payloads from the Xiaomi cloud into the record types declared in
 * types.hpp, and renders some of those records as debug text. Each `decode` opens a `RecordReader`
 * on the value under the record's name and reads every wire key as required, optional or
 * defaulted. `finish` then returns the record or the decode error. Ids that arrive either as
 * strings or as integers go through `deserialize_string_or_i64`. The debug renderers quote text
 * with `debug_quoted` and show optional values as Some(..)/None; token secrets are replaced or
 * stripped before anything is printed.
 */
#include "integration/qarno-mijia/src/cloud/types.hpp"

#include "integration/qarno-mijia/src/utils/json_redact.hpp"
#include "qarno-common/src/utils/text.hpp"
#include "qarno-repository/src/db.hpp"

#include <fmt/format.h>

#include <charconv>

namespace qarno::mijia::cloud::types {
namespace {

namespace jr = qarno::common::json_read;
using qarno::common::utils::debug_quoted;

// An absent value renders as the bare word None. A present one renders wrapped as Some(<quoted
// text>), matching the style of the other debug renderers.
std::string opt_text(const std::optional<std::string>& v) {
  return v ? "Some(" + debug_quoted(*v) + ")" : std::string("None");
}

// Builds "[<q0>, <q1>]", with ", " placed only between items. An empty vector gives "[]".
std::string text_list(const std::vector<std::string>& v) {
  std::string out = "[";
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (i > 0) out += ", ";
    out += debug_quoted(v[i]);
  }
  return out + "]";
}

// Same Some/None wrapping as `opt_text`, applied to a whole list. Some of an empty list therefore
// prints as "Some([])", which stays distinct from "None".
std::string opt_text_list(const std::optional<std::vector<std::string>>& v) {
  return v ? "Some(" + text_list(*v) + ")" : std::string("None");
}

std::string float_text(double d) {
  // Shortest text that reads back as the same double.
  return fmt::format("{}", d);
}

}  // namespace

std::string oauth_redirect_uri(std::string_view redirect_host) {
  return "http://" + std::string(redirect_host) + ":8123/api/mijia/auth";
}

// A string must be an optional sign followed by ASCII digits only. Whitespace, decimal points and
// exponents all fail, so "12a", " 5" and "-" are rejected before any parsing happens.
Decoded<std::int64_t> deserialize_string_or_i64(const Json& v) {
  if (v.is_string()) {
    const auto& s = v.get_ref<const std::string&>();
    if (s.empty()) return tl::unexpected(DecodeError("cannot parse integer from empty string"));
    std::string_view digits = s;
    // The sign is noted before it is stripped, so the digit check below sees digits only and the
    // sign can be restored for parsing.
    const bool negative = digits.front() == '-';
    if (digits.front() == '+' || digits.front() == '-') digits.remove_prefix(1);
    if (digits.empty()) return tl::unexpected(DecodeError("invalid digit found in string"));
    for (char c : digits)
      if (c < '0' || c > '9') return tl::unexpected(DecodeError("invalid digit found in string"));
    // Parse with the sign so that the minimum value fits.
    std::int64_t out = 0;
    // The text is rebuilt from the digits and only a minus is put back. `std::from_chars` does not
    // accept a leading '+', so "+42" is parsed as "42". "-9223372036854775808" keeps its sign and
    // still fits, whereas parsing it unsigned and negating would overflow.
    const std::string text = negative ? "-" + std::string(digits) : std::string(digits);
    auto r = std::from_chars(text.data(), text.data() + text.size(), out);
    // Only the range error needs handling, because the digits were already validated. For example,
    // "9223372036854775808" reports "too large", and "-9223372036854775809" reports "too small".
    if (r.ec == std::errc::result_out_of_range)
      return tl::unexpected(DecodeError(negative ? "number too small to fit in target type"
                                                 : "number too large to fit in target type"));
    return out;
  }
  // A JSON integer that `as_i64` cannot hold, and any other JSON kind (float, bool, null, array,
  // object), falls through to the final untagged-enum error.
  if (v.is_number_integer()) {
    auto i = jr::as_i64(v);
    if (i) return *i;
  }
  return tl::unexpected(DecodeError("data did not match any variant of untagged enum StringOrI64"));
}

// Only `code` and `result` are required keys. `message` may be missing from the envelope.
Decoded<HttpResult> HttpResult::decode(const Json& v) {
  auto r = jr::RecordReader::open(v, "HttpResult");
  if (!r) return tl::unexpected(r.error());
  HttpResult h;
  h.code = r->required("code", jr::as_i32);
  h.message = r->optional("message", jr::as_string);
  h.result = r->required("result", jr::as_any);
  return r->finish(std::move(h));
}

// `result` goes through `without_secrets` before it is dumped as compact JSON, so token-bearing
// members never reach the log text. `message` is quoted, or shown as None.
std::string HttpResult::debug_string() const {
  return "HttpResult { code: " + std::to_string(code) + ", message: " + opt_text(message) +
         ", result: " + qarno::common::dump_compact(utils::json_redact::without_secrets(result)) + " }";
}

// Every key of the token payload is required. Two of the wire names are camelCase ("openId",
// "traceId") and are mapped to snake_case members.
Decoded<GetTokenRespDTO> GetTokenRespDTO::decode(const Json& v) {
  auto r = jr::RecordReader::open(v, "GetTokenRespDTO");
  if (!r) return tl::unexpected(r.error());
  GetTokenRespDTO t;
  t.access_token = r->required("access_token", jr::as_string);
  t.expires_in = r->required("expires_in", jr::as_i32);
  t.mac_algorithm = r->required("mac_algorithm", jr::as_string);
  t.mac_key = r->required("mac_key", jr::as_string);
  t.open_id = r->required("openId", jr::as_string);
  t.refresh_token = r->required("refresh_token", jr::as_string);
  t.scope = r->required("scope", jr::as_string);
  t.token_type = r->required("token_type", jr::as_string);
  t.union_id = r->required("union_id", jr::as_string);
  t.trace_id = r->required("traceId", jr::as_string);
  return r->finish(std::move(t));
}

// The access token, mac key and refresh token are printed as the literal "<redacted>". All other
// members are quoted, and they appear under their wire names.
std::string GetTokenRespDTO::debug_string() const {
  return "GetTokenRespDTO { access_token: \"<redacted>\", expires_in: " + std::to_string(expires_in) +
         ", mac_algorithm: " + debug_quoted(mac_algorithm) + ", mac_key: \"<redacted>\", openId: " +
         debug_quoted(open_id) + ", refresh_token: \"<redacted>\", scope: " + debug_quoted(scope) +
         ", token_type: " + debug_quoted(token_type) + ", union_id: " + debug_quoted(union_id) +
         ", traceId: " + debug_quoted(trace_id) + " }";
}

// Rvalue-qualified: both token strings are moved out, so this object's token members are left
// moved-from. For example, with now = T and expires_in = 3600, expires_date is T + 1 h. A negative
// expires_in yields a date in the past.
TokenConfig GetTokenRespDTO::into_token_config(UtcTime now) && {
  return TokenConfig{.access_token = std::move(access_token),
                     .refresh_token = std::move(refresh_token),
                     .expires_date = now + std::chrono::seconds(expires_in)};
}

// `id` accepts either a string or an integer. Every other room key is required, including the did
// list.
Decoded<RoomInfo> RoomInfo::decode(const Json& v) {
  auto r = jr::RecordReader::open(v, "RoomInfo");
  if (!r) return tl::unexpected(r.error());
  RoomInfo room;
  room.id = r->required("id", deserialize_string_or_i64);
  room.name = r->required("name", jr::as_string);
  room.bssid = r->required("bssid", jr::as_string);
  room.parentid = r->required("parentid", jr::as_string);
  room.dids = r->required("dids", jr::as_string_list);
  room.icon = r->required("icon", jr::as_string);
  room.background = r->required("background", jr::as_string);
  room.shareflag = r->required("shareflag", jr::as_i32);
  room.create_time = r->required("create_time", jr::as_i64);
  return r->finish(std::move(room));
}

std::string RoomInfo::debug_string() const {
  return "RoomInfo { id: " + std::to_string(id) + ", name: " + debug_quoted(name) + ", bssid: " +
         debug_quoted(bssid) + ", parentid: " + debug_quoted(parentid) + ", dids: " + text_list(dids) +
         ", icon: " + debug_quoted(icon) + ", background: " + debug_quoted(background) +
         ", shareflag: " + std::to_string(shareflag) + ", create_time: " + std::to_string(create_time) + " }";
}

// `temp_dids` and `appear_home_list` are the only optional keys. `roomlist` is read element by
// element through `RoomInfo::decode`, and its `id` uses the string-or-integer rule.
Decoded<HomeInfo> HomeInfo::decode(const Json& v) {
  auto r = jr::RecordReader::open(v, "HomeInfo");
  if (!r) return tl::unexpected(r.error());
  HomeInfo h;
  h.id = r->required("id", deserialize_string_or_i64);
  h.name = r->required("name", jr::as_string);
  h.bssid = r->required("bssid", jr::as_string);
  h.dids = r->required("dids", jr::as_string_list);
  h.temp_dids = r->optional("temp_dids", jr::as_string_list);
  h.icon = r->required("icon", jr::as_string);
  h.shareflag = r->required("shareflag", jr::as_i32);
  h.permit_level = r->required("permit_level", jr::as_i32);
  h.status = r->required("status", jr::as_i32);
  h.background = r->required("background", jr::as_string);
  h.smart_room_background = r->required("smart_room_background", jr::as_string);
  h.smart_scene_background = r->required("smart_scene_background", jr::as_string);
  h.longitude = r->required("longitude", jr::as_f64);
  h.latitude = r->required("latitude", jr::as_f64);
  h.city_id = r->required("city_id", jr::as_i64);
  h.address = r->required("address", jr::as_string);
  h.create_time = r->required("create_time", jr::as_i64);
  h.roomlist = r->required("roomlist", [](const Json& j) { return jr::as_list(j, RoomInfo::decode); });
  h.uid = r->required("uid", jr::as_i64);
  h.appear_home_list = r->optional("appear_home_list", jr::as_string_list);
  h.popup_flag = r->required("popup_flag", jr::as_i32);
  h.popup_time_stamp = r->required("popup_time_stamp", jr::as_i64);
  h.car_did = r->required("car_did", jr::as_string);
  return r->finish(std::move(h));
}

// Rooms are rendered with their own `debug_string` and joined the same way `text_list` joins
// strings. Coordinates go through `float_text`.
std::string HomeInfo::debug_string() const {
  std::string rooms = "[";
  for (std::size_t i = 0; i < roomlist.size(); ++i) {
    if (i > 0) rooms += ", ";
    rooms += roomlist[i].debug_string();
  }
  rooms += "]";
  return "HomeInfo { id: " + std::to_string(id) + ", name: " + debug_quoted(name) + ", bssid: " +
         debug_quoted(bssid) + ", dids: " + text_list(dids) + ", temp_dids: " + opt_text_list(temp_dids) +
         ", icon: " + debug_quoted(icon) + ", shareflag: " + std::to_string(shareflag) +
         ", permit_level: " + std::to_string(permit_level) + ", status: " + std::to_string(status) +
         ", background: " + debug_quoted(background) + ", smart_room_background: " +
         debug_quoted(smart_room_background) + ", smart_scene_background: " + debug_quoted(smart_scene_background) +
         ", longitude: " + float_text(longitude) + ", latitude: " + float_text(latitude) +
         ", city_id: " + std::to_string(city_id) + ", address: " + debug_quoted(address) +
         ", create_time: " + std::to_string(create_time) + ", roomlist: " + rooms + ", uid: " + std::to_string(uid) +
         ", appear_home_list: " + opt_text_list(appear_home_list) + ", popup_flag: " + std::to_string(popup_flag) +
         ", popup_time_stamp: " + std::to_string(popup_time_stamp) + ", car_did: " + debug_quoted(car_did) + " }";
}

// `max_id` may be absent, whereas `has_more` is required.
Decoded<GetHomeInfosRespDTO> GetHomeInfosRespDTO::decode(const Json& v) {
  auto r = jr::RecordReader::open(v, "GetHomeInfosRespDTO");
  if (!r) return tl::unexpected(r.error());
  GetHomeInfosRespDTO d;
  d.homelist = r->required("homelist", [](const Json& j) { return jr::as_list(j, HomeInfo::decode); });
  d.has_more = r->required("has_more", jr::as_bool);
  d.max_id = r->optional("max_id", jr::as_string);
  return r->finish(std::move(d));
}

// `has_more` is written as true/false, and `max_id` as Some/None.
std::string GetHomeInfosRespDTO::debug_string() const {
  std::string homes = "[";
  for (std::size_t i = 0; i < homelist.size(); ++i) {
    if (i > 0) homes += ", ";
    homes += homelist[i].debug_string();
  }
  homes += "]";
  return "GetHomeInfosRespDTO { homelist: " + homes + ", has_more: " + (has_more ? "true" : "false") +
         ", max_id: " + opt_text(max_id) + " }";
}

// Only did, uid, name and model are required. Counters, flags and levels that are missing default
// to 0 or false. Everything else stays optional, so an absent key and an explicit default stay
// distinct only for the optional fields.
Decoded<DeviceDetail> DeviceDetail::decode(const Json& v) {
  auto r = jr::RecordReader::open(v, "DeviceDetail");
  if (!r) return tl::unexpected(r.error());
  DeviceDetail d;
  d.did = r->required("did", jr::as_string);
  d.uid = r->required("uid", jr::as_i64);
  d.token = r->optional("token", jr::as_string);
  d.name = r->required("name", jr::as_string);
  d.pid = r->with_default("pid", jr::as_i64, std::int64_t{0});
  d.localip = r->optional("localip", jr::as_string);
  d.mac = r->optional("mac", jr::as_string);
  d.ssid = r->optional("ssid", jr::as_string);
  d.bssid = r->optional("bssid", jr::as_string);
  d.rssi = r->optional("rssi", jr::as_i64);
  d.longitude = r->optional("longitude", jr::as_string);
  d.latitude = r->optional("latitude", jr::as_string);
  d.city_id = r->optional("city_id", jr::as_i64);
  d.show_mode = r->with_default("show_mode", jr::as_i64, std::int64_t{0});
  d.model = r->required("model", jr::as_string);
  d.permit_level = r->with_default("permitLevel", jr::as_i64, std::int64_t{0});
  d.is_online = r->with_default("isOnline", jr::as_bool, false);
  d.spec_type = r->optional("spec_type", jr::as_string);
  // `extra` is decoded by the device entity's own `DeviceExtra::from_json`, rather than by a
  // reader defined in this file.
  d.extra = r->optional("extra", db::entity::miot_device::DeviceExtra::from_json);
  d.order_time = r->optional("orderTime", jr::as_i64);
  d.freq_flag = r->with_default("freqFlag", jr::as_bool, false);
  d.hide_mode = r->with_default("hide_mode", jr::as_i64, std::int64_t{0});
  d.cnt = r->with_default("cnt", jr::as_i64, std::int64_t{0});
  d.com_flag = r->with_default("comFlag", jr::as_i64, std::int64_t{0});
  d.car_pic_info = r->optional("carPicInfo", jr::as_string);
  return r->finish(std::move(d));
}

// `next_start_did` is optional, even when `has_more` is true. The paged listing in the client
// stops with an error line in that case.
Decoded<DeviceListResponse> DeviceListResponse::decode(const Json& v) {
  auto r = jr::RecordReader::open(v, "DeviceListResponse");
  if (!r) return tl::unexpected(r.error());
  DeviceListResponse d;
  d.list = r->required("list", [](const Json& j) { return jr::as_list(j, DeviceDetail::decode); });
  d.has_more = r->required("has_more", jr::as_bool);
  d.next_start_did = r->optional("next_start_did", jr::as_string);
  return r->finish(std::move(d));
}

// The certificate text is the only key and it is required. It is carried as returned, with no
// further parsing here.
Decoded<GetCentralCrtDTO> GetCentralCrtDTO::decode(const Json& v) {
  auto r = jr::RecordReader::open(v, "GetCentralCrtDTO");
  if (!r) return tl::unexpected(r.error());
  GetCentralCrtDTO d;
  d.cert = r->required("cert", jr::as_string);
  return r->finish(std::move(d));
}

// Only the "miliaoNick" key is read, and it is required.
Decoded<UserInfo> UserInfo::decode(const Json& v) {
  auto r = jr::RecordReader::open(v, "UserInfo");
  if (!r) return tl::unexpected(r.error());
  UserInfo u;
  u.miliao_nick = r->required("miliaoNick", jr::as_string);
  return r->finish(std::move(u));
}

}  // namespace qarno::mijia::cloud::types
