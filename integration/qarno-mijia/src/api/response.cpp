/*
 * Writes the /api/mijia reply records as ordered JSON objects, so keys come out in the order they
 * are assigned here. Each `to_json` first resets `j` to an empty object, which drops anything it
 * held before. Optional scalars go through `optional_json` and become null. A gateway's
 * `local_info` goes through `local_info_json`, which fixes its own key order.
 */
#include "integration/qarno-mijia/src/api/response.hpp"

namespace qarno::mijia::api::response {
namespace {

namespace gateway = db::entity::mijia_gateway;

// The stored record's keys in its declared order (its own JSON form sorts
// them).
OrderedJson local_info_json(const gateway::LocalInfo& l) {
  OrderedJson j = OrderedJson::object();
  j["did"] = l.did;
  j["host"] = l.host;
  j["fullname"] = l.fullname;
  j["group_id"] = l.group_id;
  j["port"] = l.port;
  j["suite_mqtt"] = l.suite_mqtt;
  j["role"] = l.role;
  return j;
}

}  // namespace

void to_json(OrderedJson& j, const AuthUrlResponse& v) {
  j = OrderedJson::object();
  j["auth_url"] = v.auth_url;
}

void to_json(OrderedJson& j, const GatewayListItem& v) {
  j = OrderedJson::object();
  j["virtual_did"] = v.virtual_did;
  j["nickname"] = optional_json(v.nickname);
  j["uid"] = v.uid;
  j["account_status"] = gateway::to_text(v.account_status);
  j["connect_type"] = gateway::to_text(v.connect_type);
  j["disabled"] = v.disabled;
  j["local_connected"] = v.local_connected;
  j["cloud_connected"] = v.cloud_connected;
  // An absent `local_info` is written as null rather than omitted, like the other optional keys of
  // this record.
  j["local_info"] = v.local_info ? local_info_json(*v.local_info) : OrderedJson(nullptr);
  j["created_at"] = v.created_at;
  j["expires_date"] = optional_json(v.expires_date);
  j["mqtt_cert_expires_at"] = optional_json(v.mqtt_cert_expires_at);
  j["name"] = v.name;
}

void to_json(OrderedJson& j, const GatewayProfile& v) {
  j = OrderedJson::object();
  j["did"] = v.did;
  j["group_id"] = v.group_id;
  j["role"] = v.role;
  j["suite_mqtt"] = v.suite_mqtt;
}

void to_json(OrderedJson& j, const ScannedGatewayResponse& v) {
  j = OrderedJson::object();
  // The profile is nested through its own `to_json` overload above.
  j["profile"] = v.profile;
  j["fullname"] = v.fullname;
  j["host"] = v.host;
  j["port"] = v.port;
  j["addresses"] = v.addresses;
  if (v.txt) {
    OrderedJson txt = OrderedJson::object();
    // `std::map` iterates in key order, so the `txt` object's keys come out sorted by name
    // whatever order the service listed them in.
    for (const auto& [key, value] : *v.txt) txt[key] = value;
    j["txt"] = std::move(txt);
  }
}

}  // namespace qarno::mijia::api::response
