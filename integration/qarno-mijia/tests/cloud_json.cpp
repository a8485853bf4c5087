/*
 * Builds the JSON bodies a fake cloud replies with in tests, each carrying every key the client's
 * decoders require. room_json and device_json make records that home_json and the reply builders
 * embed. homes_reply, device_page_reply and token_reply each pass their result object through
 * cloud_ok, which wraps it with code 0 and message "ok" and serialises it to text. temp_dids and
 * next_start_did are added only when set, so a test can send replies with or without them.
 */
#include "integration/qarno-mijia/tests/cloud_json.hpp"

namespace qarno::mijia::testing {

// The id is sent as decimal text through std::to_string, so 7 becomes "7", the string form the
// client reads for ids. Every other key gets a fixed empty or zero value.
CloudJson room_json(std::int64_t id, const std::string& name, std::vector<std::string> dids) {
  return {{"id", std::to_string(id)}, {"name", name},   {"bssid", ""},      {"parentid", ""},  {"dids", dids},
          {"icon", ""},               {"background", ""}, {"shareflag", 0}, {"create_time", 0}};
}

// The home id is also turned into text, while uid, city_id and the coordinates stay numbers. The
// rooms go in as already built JSON, normally from room_json.
CloudJson home_json(const HomeSpec& h) {
  CloudJson home = {{"id", std::to_string(h.id)},
                    {"name", h.name},
                    {"bssid", ""},
                    {"dids", h.dids},
                    {"icon", ""},
                    {"shareflag", 0},
                    {"permit_level", 0},
                    {"status", 0},
                    {"background", ""},
                    {"smart_room_background", ""},
                    {"smart_scene_background", ""},
                    {"longitude", h.longitude},
                    {"latitude", h.latitude},
                    {"city_id", h.city_id},
                    {"address", h.address},
                    {"create_time", 0},
                    {"roomlist", h.rooms},
                    {"uid", h.uid},
                    {"popup_flag", 0},
                    {"popup_time_stamp", 0},
                    {"car_did", ""}};
  // When temp_dids is empty the key is left out entirely. This lets a reply without the key differ
  // from one with an empty list.
  if (h.temp_dids) home["temp_dids"] = *h.temp_dids;
  return home;
}

// The token is derived from the did, so "d1" gets "tok-d1" and each device has its own token. uid,
// address, mac and rssi are the same for every device.
CloudJson device_json(const std::string& did, const std::string& name, const std::string& model) {
  return {{"did", did},         {"uid", 42},          {"token", "tok-" + did}, {"name", name},
          {"pid", 0},           {"localip", "10.0.0.9"}, {"mac", "AA:BB"},    {"rssi", -40},
          {"model", model},     {"isOnline", true},   {"spec_type", "urn:miot-spec-v2:device:light:0000A001:xiaomi-v1:1"},
          {"freqFlag", false},  {"orderTime", 7}};
}

std::string cloud_ok(const CloudJson& result) {
  return CloudJson({{"code", 0}, {"message", "ok"}, {"result", result}}).dump();
}

std::string homes_reply(const std::vector<CloudJson>& homes) {
  // has_more is always false, so the home list always arrives as one page.
  return cloud_ok({{"homelist", homes}, {"has_more", false}});
}

std::string device_page_reply(const std::vector<CloudJson>& devices, bool has_more,
                              std::optional<std::string> next_start_did) {
  CloudJson page = {{"list", devices}, {"has_more", has_more}};
  // The cursor key appears only when it is given, so a page with has_more true and no
  // next_start_did can also be built.
  if (next_start_did) page["next_start_did"] = *next_start_did;
  return cloud_ok(page);
}

std::string token_reply(const std::string& access, const std::string& refresh, int expires_in) {
  return cloud_ok({{"access_token", access}, {"expires_in", expires_in}, {"mac_algorithm", "HmacSHA1"},
                   {"mac_key", "MACKEY"}, {"openId", "o"}, {"refresh_token", refresh}, {"scope", "1 3"},
                   {"token_type", "mac"}, {"union_id", "u"}, {"traceId", "t"}});
}

}  // namespace qarno::mijia::testing
