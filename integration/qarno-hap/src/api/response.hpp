#pragma once
// Reply records of the HomeKit management routes, written with their keys in
// declaration order. Every 64-bit id is written as a JSON string of its
// decimal digits (front ends lose precision on JSON numbers that large), and
// every stored time as RFC 2822 text with a zero offset.

#include "qarno-common/src/json.hpp"
#include "qarno-common/src/time.hpp"
#include "qarno-core/src/http/json.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace qarno::hap::api::response {

using common::time::UtcTime;

struct BridgeListItem {
  std::int64_t bridge_id = 0;
  std::string pin_code;
  std::uint16_t port = 0;         // as stored; 0: automatic
  std::uint16_t listen_port = 0;  // the port the running bridge was started on; 0 when not running
  bool server_running = false;
  std::string category;
  std::string name;
  std::string mac;
  std::string setup_id;
  std::string setup_uri;
  bool disabled = false;
  std::string pairings;  // the stored JSON text, unparsed
  std::uint64_t accessory_count = 0;
  // Only the public half of the stored key pair (64 lower-case hex digits):
  // the secret key never leaves the hub.
  std::string device_ed25519_keypair;
  std::int32_t configuration_number = 0;
  std::int32_t status_flag = 0;
  std::optional<std::int32_t> max_peers;
  UtcTime create_at{};
  UtcTime update_at{};

  void write_json(core::http::json::JsonWriter& w) const;
};

struct AccessoryListItem {
  std::int64_t aid = 0;
  std::string device_id;
  std::int64_t bridge_id = 0;
  bool disabled = false;
  std::optional<std::string> memo;
  UtcTime create_at{};
  UtcTime update_at{};
  // The JSON form of the accessory's model; null when its file is missing or
  // unreadable.
  std::optional<common::OrderedJson> config;

  void write_json(core::http::json::JsonWriter& w) const;
};

struct QarnoAccessoryBridgeRef {
  std::int64_t bridge_id = 0;
  std::string bridge_name;
};

struct QarnoDeviceAccessoryLinkItem {
  std::string did;
  std::vector<QarnoAccessoryBridgeRef> bridges;

  void write_json(core::http::json::JsonWriter& w) const;
};

struct AccessoryConfigItem {
  std::int64_t aid = 0;
  std::string device_id;
  std::string config;  // the model file's text as stored; empty when unreadable

  void write_json(core::http::json::JsonWriter& w) const;
};

}  // namespace qarno::hap::api::response
