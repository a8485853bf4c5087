#pragma once
// Request records of the HomeKit accessory routes, as the HTTP layer reads
// them from the JSON body or the query string.

#include <cstdint>
#include <optional>
#include <string>

namespace qarno::hap::api::request {

struct AddAccessoryRequest {
  std::string did;  // a core device id, or "0" for a virtual accessory
  std::int64_t bridge_id = 0;
  std::optional<std::string> virtual_device_type;
};

struct TryConvertQuery {
  std::string did;
};

}  // namespace qarno::hap::api::request
