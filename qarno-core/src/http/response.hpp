#pragma once
// The records of the device routes: a device's shape (services, attributes)
// and its area, built fresh for every request. Written with their fields in
// declaration order.

#include "qarno-common/src/json.hpp"
#include "qarno-core/src/http/json.hpp"
#include "qarno-core/src/model/attribute/types.hpp"
#include "qarno-core/src/model/device/types.hpp"
#include "qarno-core/src/model/service/types.hpp"

#include <optional>
#include <string>
#include <vector>

namespace qarno::core::http::response {

struct AttributeItem {
  std::string iid;
  model::attribute::AttributeType attr_type{};
  qarno::common::Json extra_data;
  qarno::common::Json default_value;
  std::optional<qarno::common::Json> max_value;
  std::optional<qarno::common::Json> min_value;
  std::optional<qarno::common::Json> step_value;
  std::vector<model::attribute::AttributeAccess> access;
  std::string value_mode;  // "Sync", "SyncWrite" or "State"

  void write_json(json::JsonWriter& w) const;
};

struct ServiceItem {
  model::service::ServiceType service_type{};
  std::vector<AttributeItem> attributes;

  void write_json(json::JsonWriter& w) const;
};

struct DeviceItem {
  std::string did;
  model::device::DeviceInfo info;
  std::string device_type;  // the variant name: "Custom" for every custom type
  std::vector<ServiceItem> services;
  // Both keys are left out when absent.
  std::optional<std::string> area_id;
  std::optional<std::string> area_name;

  void write_json(json::JsonWriter& w) const;
};

// The twelve keys of a device's accessory information, as its JSON form.
void write_device_info(json::JsonWriter& w, const model::device::DeviceInfo& info);

}  // namespace qarno::core::http::response
