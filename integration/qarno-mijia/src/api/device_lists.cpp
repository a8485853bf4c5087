/*
 * Turns list queries into typed requests, builds list items for running devices and for stored
 * device, home and room rows, and writes each item as an ordered JSON object. Each request parser
 * reads a fixed set of keys through QueryFields and returns whatever finish gives back for the
 * filled request. The stored-device path first fetches the filtered rows. It then builds one
 * enabled-rule index for the whole list and, for each row, derives the device type, rule coverage
 * and running device before masking the token. A store failure ends a list with an error; no
 * partial list is returned.
 */
#include "integration/qarno-mijia/src/api/device_lists.hpp"

#include "integration/qarno-mijia/src/api/request.hpp"
#include "integration/qarno-mijia/src/api/response.hpp"
#include "integration/qarno-mijia/src/db/entity/mijia_gateway.hpp"
#include "integration/qarno-mijia/src/spec/types.hpp"
#include "qarno-common/src/time.hpp"

namespace qarno::mijia::api {

using qarno::common::OrderedJson;

using response::optional_json;

namespace request {

// Only `disabled` is declared as a known key. If the query cannot be read at all, that error is
// returned as the extraction error.
core::http::Extracted<DeviceListRequest> DeviceListRequest::from_query(std::string_view query) {
  auto q = QueryFields::read(query, {"disabled"});
  if (!q) return tl::unexpected(std::move(q.error()));
  DeviceListRequest out;
  out.disabled = q->optional_bool("disabled");
  // finish is called after every listed field has been read, and its result, success or error, is
  // what the handler receives.
  return q->finish(std::move(out));
}

core::http::Extracted<MiotDeviceListRequest> MiotDeviceListRequest::from_query(std::string_view query) {
  // The five names declared here are exactly the keys read below, and each one is read as an
  // optional value.
  auto q = QueryFields::read(query, {"virtual_did", "room_id", "home_id", "name", "integration_supported"});
  if (!q) return tl::unexpected(std::move(q.error()));
  MiotDeviceListRequest out;
  out.virtual_did = q->optional_string("virtual_did");
  out.room_id = q->optional_i64("room_id");
  out.home_id = q->optional_i64("home_id");
  out.name = q->optional_string("name");
  out.integration_supported = q->optional_bool("integration_supported");
  return q->finish(std::move(out));
}

core::http::Extracted<RoomListRequest> RoomListRequest::from_query(std::string_view query) {
  auto q = QueryFields::read(query, {"home_id"});
  if (!q) return tl::unexpected(std::move(q.error()));
  RoomListRequest out;
  out.home_id = q->optional_i64("home_id");
  return q->finish(std::move(out));
}

}  // namespace request

namespace response {

// Keys are assigned in a fixed sequence on a fresh object. `name` goes through optional_json,
// while `status` and `info` use their own to_json conversions.
void to_json(OrderedJson& j, const DeviceListItem& v) {
  // Resetting `j` to an empty object drops anything the caller's value held before the keys are
  // added.
  j = OrderedJson::object();
  j["virtual_did"] = v.virtual_did;
  j["domain_did"] = v.domain_did;
  j["name"] = optional_json(v.name);
  j["account_status"] = v.account_status;
  j["connect_type"] = v.connect_type;
  j["status"] = v.status;
  j["info"] = v.info;
}

namespace {

// The six keys of the device's extra record, always in this order.
OrderedJson extra_json(const db::entity::miot_device::DeviceExtra& e) {
  // The key spellings mix camelCase and snake_case, and these are the names the answer carries, so
  // changing one changes the answer's shape.
  OrderedJson j = OrderedJson::object();
  j["isSetPincode"] = optional_json(e.is_set_pincode);
  j["pincodeType"] = optional_json(e.pincode_type);
  j["fw_version"] = optional_json(e.fw_version);
  j["mcu_version"] = optional_json(e.mcu_version);
  j["isSubGroup"] = optional_json(e.is_sub_group);
  j["showGroupMember"] = optional_json(e.show_group_member);
  return j;
}

}  // namespace

// A stored row is flattened into top-level keys, followed by the three derived fields device_type,
// integration_supported and dev.
void to_json(OrderedJson& j, const MiotDeviceListItem& v) {
  const auto& r = v.row;
  j = OrderedJson::object();
  j["id"] = r.id;
  j["did"] = r.did;
  j["uid"] = r.uid;
  // The token is written as the row holds it. This is masked only because miot_device_item has
  // already replaced it with kMaskedToken.
  j["token"] = r.token;
  j["name"] = r.name;
  j["pid"] = r.pid;
  j["room_id"] = r.room_id;
  j["home_id"] = r.home_id;
  j["localip"] = optional_json(r.localip);
  j["mac"] = optional_json(r.mac);
  j["ssid"] = optional_json(r.ssid);
  j["bssid"] = optional_json(r.bssid);
  j["rssi"] = optional_json(r.rssi);
  j["longitude"] = optional_json(r.longitude);
  j["latitude"] = optional_json(r.latitude);
  j["city_id"] = optional_json(r.city_id);
  j["show_mode"] = r.show_mode;
  j["model"] = r.model;
  j["permit_level"] = r.permit_level;
  j["is_online"] = r.is_online;
  j["spec_type"] = optional_json(r.spec_type);
  j["enabled"] = r.enabled;
  // A row without an extra record gets JSON null, not an object of six null keys.
  j["extra"] = r.extra ? extra_json(*r.extra) : OrderedJson(nullptr);
  j["order_time"] = optional_json(r.order_time);
  j["freq_flag"] = r.freq_flag;
  j["hide_mode"] = r.hide_mode;
  j["cnt"] = r.cnt;
  j["com_flag"] = r.com_flag;
  j["car_pic_info"] = optional_json(r.car_pic_info);
  // Row times are turned into RFC 3339 text here, whereas the room item copies its times as
  // stored.
  j["create_time"] = qarno::common::time::to_rfc3339(r.create_time);
  j["update_time"] = qarno::common::time::to_rfc3339(r.update_time);
  j["device_type"] = optional_json(v.device_type);
  j["integration_supported"] = v.integration_supported;
  // The nested `dev` object is built with the running-device to_json, so it has the same keys as
  // the running-device list.
  j["dev"] = v.dev ? OrderedJson(*v.dev) : OrderedJson(nullptr);
}

void to_json(OrderedJson& j, const MiotHomeListItem& v) {
  const auto& r = v.row;
  j = OrderedJson::object();
  j["id"] = r.id;
  j["name"] = r.name;
  j["uid"] = r.uid;
  j["address"] = optional_json(r.address);
  j["longitude"] = optional_json(r.longitude);
  j["latitude"] = optional_json(r.latitude);
  j["city_id"] = optional_json(r.city_id);
  j["create_time"] = qarno::common::time::to_rfc3339(r.create_time);
  j["update_time"] = qarno::common::time::to_rfc3339(r.update_time);
}

void to_json(OrderedJson& j, const MiotRoomListItem& v) {
  const auto& r = v.row;
  j = OrderedJson::object();
  j["id"] = r.id;
  j["name"] = r.name;
  j["home_id"] = r.home_id;
  j["create_time"] = optional_json(r.create_time);
  j["update_time"] = optional_json(r.update_time);
}

}  // namespace response

namespace mapping {

// virtual_did is the device's gateway id, or an empty string when it has none. The name is taken
// from info, and info is also copied whole, so the name appears twice in the answer.
response::DeviceListItem device_to_list_item(const device::MiotDeviceEntity& device) {
  namespace gw = db::entity::mijia_gateway;
  const auto& gateway = device.gateway_id();
  return {.virtual_did = gateway ? *gateway : std::string(),
          .domain_did = device.did(),
          .name = device.info().name,
          .account_status = std::string(gw::to_text(gw::GatewayStatus::Init)),
          .connect_type = std::string(gw::to_text(gw::ConnectType::Auto)),
          .status = device.status(),
          .info = device.info()};
}

}  // namespace mapping

namespace devices {

// Null handles are skipped, so the result can be shorter than the input. The order of the rest is
// kept, and the reservation is sized for the full input.
std::vector<response::DeviceListItem> running_items(const std::vector<mapping::DevicePtr>& running) {
  std::vector<response::DeviceListItem> out;
  out.reserve(running.size());
  for (const auto& d : running) {
    if (d) out.push_back(mapping::device_to_list_item(*d));
  }
  return out;
}

}  // namespace devices

namespace miot_devices {

// `row` is taken by value so its token can be overwritten and the row moved into the item without
// touching the caller's copy.
response::MiotDeviceListItem miot_device_item(db::entity::miot_device::Model row,
                                              const db::repository::EnabledMappingRuleIndex& rules,
                                              const DeviceLookup& lookup) {
  response::MiotDeviceListItem item;
  // device_type stays empty when the row has no spec_type; otherwise it is whatever
  // SpecType::parse returns.
  if (row.spec_type) item.device_type = spec::SpecType::parse(*row.spec_type);
  // A row without a device type is checked against the rules with an empty type, together with its
  // model.
  item.integration_supported = rules.supports(item.device_type.value_or(std::string()), row.model);
  // An empty lookup function leaves `dev` unset, and so does a lookup that returns null for this
  // did.
  if (lookup) {
    if (auto running = lookup(row.did)) item.dev = mapping::device_to_list_item(*running);
  }
  // The token is overwritten before the row moves into the item, so every item built here carries
  // kMaskedToken instead of the stored key.
  row.token = response::kMaskedToken;
  item.row = std::move(row);
  return item;
}

tl::expected<std::vector<response::MiotDeviceListItem>, MIoTError> stored_items(
    const db::MijiaRepositoryInner& repo, const DeviceLookup& lookup, const request::MiotDeviceListRequest& request) {
  // Four filters go to the store. integration_supported is not among them; it is applied after the
  // items are built.
  auto rows = repo.device.find_with_filters({.room_id = request.room_id,
                                             .home_id = request.home_id,
                                             .name = request.name,
                                             .gateway_id = request.virtual_did});
  if (!rows) return tl::unexpected(MIoTError(std::move(rows.error())));
  // Enabled rules are loaded and indexed once per request, not once per row.
  auto rules = repo.mapping_rule.find_all_enabled_rules();
  // The rule store's error is passed on as it is, while the device store's error above is wrapped
  // in MIoTError.
  if (!rules) return tl::unexpected(std::move(rules.error()));
  const auto index = db::repository::EnabledMappingRuleIndex::build(std::move(*rules));

  std::vector<response::MiotDeviceListItem> out;
  out.reserve(rows->size());
  for (auto& row : *rows) {
    auto item = miot_device_item(std::move(row), index, lookup);
    // Example: with integration_supported=false in the query, an item whose rules support it
    // (true) differs and is dropped. With the key absent, every item is kept.
    if (request.integration_supported && item.integration_supported != *request.integration_supported) continue;
    out.push_back(std::move(item));
  }
  return out;
}

}  // namespace miot_devices

namespace miot_homes {

// Every home row is listed in the order the store returns it, with no filter.
tl::expected<std::vector<response::MiotHomeListItem>, MIoTError> home_items(const db::MijiaRepositoryInner& repo) {
  auto rows = repo.home.find_all();
  if (!rows) return tl::unexpected(MIoTError(std::move(rows.error())));
  std::vector<response::MiotHomeListItem> out;
  out.reserve(rows->size());
  for (auto& row : *rows) out.push_back({std::move(row)});
  return out;
}

}  // namespace miot_homes

namespace miot_rooms {

tl::expected<std::vector<response::MiotRoomListItem>, MIoTError> room_items(const db::MijiaRepositoryInner& repo,
                                                                          const request::RoomListRequest& request) {
  // A home_id in the request selects find_by_home_id; without one, every room is listed.
  auto rows = request.home_id ? repo.room.find_by_home_id(*request.home_id) : repo.room.find_all();
  if (!rows) return tl::unexpected(MIoTError(std::move(rows.error())));
  std::vector<response::MiotRoomListItem> out;
  out.reserve(rows->size());
  for (auto& row : *rows) out.push_back({std::move(row)});
  return out;
}

}  // namespace miot_rooms
}  // namespace qarno::mijia::api
