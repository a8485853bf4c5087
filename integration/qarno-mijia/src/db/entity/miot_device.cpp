/*
 * Encodes the JSON object kept in a device's extra column and prints a device row for debugging.
 * DeviceExtra writes all eight of its keys, with absent members as null. It reads each key as
 * optional through the record reader, so a missing key leaves its member empty. Equality compares
 * split's free-form JSON with json_equal, and the row's debug form replaces the device token with
 * a fixed text.
 */
#include "integration/qarno-mijia/src/db/entity/miot_device.hpp"

#include "qarno-common/src/utils/text.hpp"
#include "qarno-repository/src/db.hpp"

namespace qarno::mijia::db::entity::miot_device {
namespace {

namespace jr = qarno::common::json_read;
using qarno::common::utils::debug_quoted;

template <class T>
Json opt_json(const std::optional<T>& v) {
  // An absent value becomes JSON null, so to_json always writes all eight keys.
  return v ? Json(*v) : Json(nullptr);
}

std::string opt_text(const std::optional<std::string>& v) {
  return v ? "Some(" + debug_quoted(*v) + ")" : std::string("None");
}
std::string opt_int(const std::optional<std::int64_t>& v) {
  return v ? "Some(" + std::to_string(*v) + ")" : std::string("None");
}

}  // namespace

Json DeviceExtra::to_json() const {
  Json j = Json::object();
  j["isSetPincode"] = opt_json(is_set_pincode);
  j["pincodeType"] = opt_json(pincode_type);
  j["fw_version"] = opt_json(fw_version);
  j["mcu_version"] = opt_json(mcu_version);
  j["isSubGroup"] = opt_json(is_sub_group);
  j["showGroupMember"] = opt_json(show_group_member);
  // split already holds a Json and is copied as it is; when absent it becomes null like the
  // others.
  j["split"] = split ? *split : Json(nullptr);
  j["channel"] = opt_json(channel);
  return j;
}

std::string DeviceExtra::to_json_text() const { return qarno::common::dump_compact(to_json()); }

Decoded<DeviceExtra> DeviceExtra::from_json(const Json& v) {
  auto r = jr::RecordReader::open(v, "DeviceExtra");
  if (!r) return tl::unexpected(r.error());
  DeviceExtra e;
  e.is_set_pincode = r->optional("isSetPincode", jr::as_i32);
  e.pincode_type = r->optional("pincodeType", jr::as_i32);
  e.fw_version = r->optional("fw_version", jr::as_string);
  e.mcu_version = r->optional("mcu_version", jr::as_string);
  e.is_sub_group = r->optional("isSubGroup", jr::as_bool);
  e.show_group_member = r->optional("showGroupMember", jr::as_bool);
  // as_any keeps split in whatever shape it arrived in; channel must be a list of 64-bit integers.
  e.split = r->optional("split", jr::as_any);
  e.channel = r->optional("channel", jr::as_i64_list);
  return r->finish(std::move(e));
}

Decoded<DeviceExtra> DeviceExtra::from_json_text(std::string_view text) {
  // Parses with last-key-wins. There is no object check here, so a non-object reaches
  // RecordReader::open and fails with that reader's error.
  auto j = jr::parse(text, jr::kLastKeyWins);
  if (!j) return tl::unexpected(jr::DecodeError(std::move(j.error().message)));
  return from_json(*j);
}

bool operator==(const DeviceExtra& a, const DeviceExtra& b) {
  // split is compared with json_equal: both absent counts as equal, and one absent counts as
  // unequal. The other seven members use optional's own ==.
  const bool split_equal = a.split.has_value() == b.split.has_value() &&
                           (!a.split || qarno::common::json_equal(*a.split, *b.split));
  return split_equal && a.is_set_pincode == b.is_set_pincode && a.pincode_type == b.pincode_type &&
         a.fw_version == b.fw_version && a.mcu_version == b.mcu_version && a.is_sub_group == b.is_sub_group &&
         a.show_group_member == b.show_group_member && a.channel == b.channel;
}

std::string Model::debug_string() const {
  // Absent optionals print as None. extra prints as its compact JSON, with null for its absent
  // keys, and the token always prints as the fixed "<redacted>".
  return "Model { id: " + std::to_string(id) + ", did: " + debug_quoted(did) + ", uid: " + std::to_string(uid) +
         ", token: \"<redacted>\", name: " + debug_quoted(name) + ", pid: " + std::to_string(pid) +
         ", room_id: " + std::to_string(room_id) + ", home_id: " + std::to_string(home_id) +
         ", gateway_id: " + debug_quoted(gateway_id) + ", localip: " + opt_text(localip) + ", mac: " + opt_text(mac) +
         ", ssid: " + opt_text(ssid) + ", bssid: " + opt_text(bssid) + ", rssi: " + opt_int(rssi) +
         ", longitude: " + opt_text(longitude) + ", latitude: " + opt_text(latitude) +
         ", city_id: " + opt_int(city_id) + ", show_mode: " + std::to_string(show_mode) +
         ", enabled: " + (enabled ? "true" : "false") + ", model: " + debug_quoted(model) +
         ", permit_level: " + std::to_string(permit_level) + ", is_online: " + std::to_string(is_online) +
         ", spec_type: " + opt_text(spec_type) +
         ", extra: " + (extra ? "Some(" + qarno::common::dump_compact(extra->to_json()) + ")" : std::string("None")) +
         ", order_time: " + opt_int(order_time) + ", freq_flag: " + std::to_string(freq_flag) +
         ", hide_mode: " + std::to_string(hide_mode) + ", cnt: " + std::to_string(cnt) +
         ", com_flag: " + std::to_string(com_flag) + ", car_pic_info: " + opt_text(car_pic_info) +
         ", create_time: " + qarno::common::time::to_rfc3339(create_time) +
         ", update_time: " + qarno::common::time::to_rfc3339(update_time) + " }";
}

}  // namespace qarno::mijia::db::entity::miot_device
