#pragma once
// Request records of the HomeKit management routes, and their readers from
// the JSON body, the query string or the path. A request a reader cannot
// read is refused before any handler runs (the `Rejection` of the HTTP
// layer: a client-error status and a plain-text message). JSON bodies may be
// an object (keys that are not fields are ignored) or an array of the field
// values in declaration order; ids travel as JSON numbers, and an id sent as
// a string is refused.

#include "integration/qarno-hap/src/db/types/bridge_category.hpp"
#include "qarno-core/src/http/extract.hpp"

#include <cstdint>
#include <optional>
#include <string>

namespace qarno::hap::api::request {

using core::http::Extracted;
using core::http::Request;

struct AddBridgeRequest {
  std::string name;
  std::optional<std::string> pin;  // none or empty: a setup code is drawn
  std::optional<std::int32_t> max_peers;
  std::uint16_t port = 0;  // 0: a free port is picked at every start
  db::types::BridgeCategory category = db::types::BridgeCategory::Bridge;
};

// Every field optional: absent or null leaves the stored value.
struct UpdateBridgeRequest {
  std::optional<std::string> name{};
  std::optional<std::string> pin{};
  std::optional<std::int32_t> max_peers{};
  std::optional<std::uint16_t> port{};
  std::optional<bool> single_accessory{};  // accepted, without effect
  std::optional<db::types::BridgeCategory> category{};
  std::optional<bool> disabled{};
  std::optional<std::int32_t> status_flag{};
};

struct AddAccessoryRequest {
  std::string did;  // a core device id, or "0" for a virtual accessory
  std::int64_t bridge_id = 0;
  std::optional<std::string> virtual_device_type;
};

struct UpdateAccessoryMemoRequest {
  std::int64_t aid = 0;
  std::string memo;
};

struct UpdateAccessoryRequest {
  std::int64_t aid = 0;
};

struct ListAccessoryQuery {
  std::optional<std::int64_t> bridge_id;
};

struct CheckConfigRequest {
  std::string config;  // an accessory model as TOML text
};

struct UpdateAccessoryConfigRequest {
  std::int64_t aid = 0;
  std::string config;
};

struct RefreshAccessoryMappingRequest {
  std::int64_t aid = 0;
};

struct TryConvertQuery {
  std::string did;
};

Extracted<AddBridgeRequest> read_add_bridge_request(const Request& request);
Extracted<UpdateBridgeRequest> read_update_bridge_request(const Request& request);
Extracted<AddAccessoryRequest> read_add_accessory_request(const Request& request);
Extracted<UpdateAccessoryMemoRequest> read_update_accessory_memo_request(const Request& request);
Extracted<UpdateAccessoryRequest> read_update_accessory_request(const Request& request);
Extracted<CheckConfigRequest> read_check_config_request(const Request& request);
Extracted<UpdateAccessoryConfigRequest> read_update_accessory_config_request(const Request& request);
Extracted<RefreshAccessoryMappingRequest> read_refresh_accessory_mapping_request(const Request& request);
// From the query string: `bridge_id` a signed 64-bit decimal, optional.
Extracted<ListAccessoryQuery> read_list_accessory_query(const Request& request);
// From the query string: `did` required.
Extracted<TryConvertQuery> read_try_convert_query(const Request& request);

}  // namespace qarno::hap::api::request
