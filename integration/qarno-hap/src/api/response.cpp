/*
 * Serializes the reply records of the HomeKit management routes through a `JsonWriter`. Each
 * `write_json` opens one object, writes every field under a fixed key and closes it, so a caller
 * can place items inside an array it has already begun. Two local helpers give every id and every
 * stored time its single written form.
 */
#include "integration/qarno-hap/src/api/response.hpp"

namespace qarno::hap::api::response {
namespace {

using core::http::json::JsonWriter;

// Takes the writer just after a key and returns it, so it chains off `w.key(...)`;
// 9007199254740993 goes out as "9007199254740993".
JsonWriter& id(JsonWriter& w, std::int64_t v) { return w.string(std::to_string(v)); }
JsonWriter& time(JsonWriter& w, UtcTime t) { return w.string(common::time::to_rfc2822(t)); }

}  // namespace

void BridgeListItem::write_json(JsonWriter& w) const {
  w.begin_object();
  id(w.key("bridge_id"), bridge_id);
  w.key("pin_code").string(pin_code);
  w.key("port").unsigned_integer(port);
  w.key("listen_port").unsigned_integer(listen_port);
  w.key("server_running").boolean(server_running);
  w.key("category").string(category);
  w.key("name").string(name);
  w.key("mac").string(mac);
  w.key("setup_id").string(setup_id);
  w.key("setup_uri").string(setup_uri);
  w.key("disabled").boolean(disabled);
  w.key("pairings").string(pairings);
  w.key("accessory_count").unsigned_integer(accessory_count);
  w.key("device_ed25519_keypair").string(device_ed25519_keypair);
  w.key("configuration_number").integer(configuration_number);
  w.key("status_flag").integer(status_flag);
  // The key is written before the branch, so an absent value still appears as JSON null instead of
  // the key being dropped.
  w.key("max_peers");
  if (max_peers) {
    w.integer(*max_peers);
  } else {
    w.null();
  }
  time(w.key("create_at"), create_at);
  time(w.key("update_at"), update_at);
  w.end_object();
}

void AccessoryListItem::write_json(JsonWriter& w) const {
  w.begin_object();
  id(w.key("aid"), aid);
  w.key("device_id").string(device_id);
  id(w.key("bridge_id"), bridge_id);
  w.key("disabled").boolean(disabled);
  w.key("memo").optional_string(memo);
  time(w.key("create_at"), create_at);
  time(w.key("update_at"), update_at);
  // A present model is written as a nested JSON value, not as text.
  w.key("config");
  if (config) {
    w.value(*config);
  } else {
    w.null();
  }
  w.end_object();
}

void QarnoDeviceAccessoryLinkItem::write_json(JsonWriter& w) const {
  w.begin_object();
  w.key("did").string(did);
  // An empty list still writes the key with an empty array.
  w.key("bridges").begin_array();
  for (const auto& b : bridges) {
    w.begin_object();
    id(w.key("bridge_id"), b.bridge_id);
    w.key("bridge_name").string(b.bridge_name);
    w.end_object();
  }
  w.end_array();
  w.end_object();
}

void AccessoryConfigItem::write_json(JsonWriter& w) const {
  w.begin_object();
  id(w.key("aid"), aid);
  w.key("device_id").string(device_id);
  // Unlike `AccessoryListItem`, the config goes out as a JSON string holding the file's text, not
  // as a nested value.
  w.key("config").string(config);
  w.end_object();
}

}  // namespace qarno::hap::api::response
