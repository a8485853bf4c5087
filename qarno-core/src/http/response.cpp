/*
 * Writes the device route records as JSON through a JsonWriter, each record's keys in the order
 * its fields are declared. DeviceItem::write_json nests the accessory information and then each
 * ServiceItem, which writes each of its AttributeItems, so one call on a device emits its whole
 * tree. Absent optional values become JSON null, except the two area keys, which are left out.
 */
#include "qarno-core/src/http/response.hpp"

namespace qarno::core::http::response {
namespace {

// Writes the contained JSON or a literal null, so the key written just before always gets a value.
void write_optional(json::JsonWriter& w, const std::optional<qarno::common::Json>& v) {
  if (v) {
    w.value(*v);
  } else {
    w.null();
  }
}

}  // namespace

void write_device_info(json::JsonWriter& w, const model::device::DeviceInfo& info) {
  w.begin_object();
  w.key("name").string(info.name);
  w.key("manufacturer").string(info.manufacturer);
  w.key("model").string(info.model);
  w.key("serial_number").string(info.serial_number);
  // accessory_flags is numeric, so it is written by hand as an unsigned integer or null; the
  // string fields after it use the writer's optional_string.
  w.key("accessory_flags");
  if (info.accessory_flags) {
    w.unsigned_integer(*info.accessory_flags);
  } else {
    w.null();
  }
  w.key("application_matching_identifier").optional_string(info.application_matching_identifier);
  w.key("configured_name").optional_string(info.configured_name);
  w.key("firmware_revision").optional_string(info.firmware_revision);
  w.key("hardware_finish").optional_string(info.hardware_finish);
  w.key("hardware_revision").optional_string(info.hardware_revision);
  w.key("product_data").optional_string(info.product_data);
  w.key("software_revision").optional_string(info.software_revision);
  w.end_object();
}

void AttributeItem::write_json(json::JsonWriter& w) const {
  w.begin_object();
  w.key("iid").string(iid);
  w.key("attr_type").string(model::attribute::to_string(attr_type));
  w.key("extra_data").value(extra_data);
  w.key("default_value").value(default_value);
  w.key("max_value");
  write_optional(w, max_value);
  w.key("min_value");
  write_optional(w, min_value);
  w.key("step_value");
  write_optional(w, step_value);
  w.key("access").begin_array();
  // Each access mode becomes its string name, in the vector's order.
  for (auto a : access) w.string(model::attribute::to_string(a));
  w.end_array();
  w.key("value_mode").string(value_mode);
  w.end_object();
}

void ServiceItem::write_json(json::JsonWriter& w) const {
  w.begin_object();
  w.key("service_type").string(model::service::to_string(service_type));
  w.key("attributes").begin_array();
  for (const auto& a : attributes) a.write_json(w);
  w.end_array();
  w.end_object();
}

void DeviceItem::write_json(json::JsonWriter& w) const {
  w.begin_object();
  w.key("did").string(did);
  w.key("info");
  write_device_info(w, info);
  w.key("device_type").string(device_type);
  w.key("services").begin_array();
  for (const auto& s : services) s.write_json(w);
  w.end_array();
  // Unlike the null-valued keys above, an absent area leaves its key out entirely; area_id and
  // area_name are checked separately, so either may appear alone.
  if (area_id) w.key("area_id").string(*area_id);
  if (area_name) w.key("area_name").string(*area_name);
  w.end_object();
}

}  // namespace qarno::core::http::response
