#pragma once
// A Mi Home device as the core sees it (`MiotDeviceEntity`, a core
// `Device`) and its mapped MIoT properties (`MiotAttribute`, core
// `Attribute`s), with what the transport needs to reach the device.
//
// Ids: the device is "mijia.<did>", a property "mijia.<did>.attr.<siid>.<piid>".
//
// An entity is immutable after construction except for its `DeviceStatus`,
// which sits under a reader-writer lock held only to copy or change the four
// flags, never across a wait. Entities are shared by handle between the
// MIoT client's device map, the core device registry and the tasks that use
// them; every operation may run from any thread.

#include "integration/qarno-mijia/src/db/entity/miot_device.hpp"
#include "qarno-core/src/model/attribute/attribute.hpp"
#include "qarno-core/src/model/device/device.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace qarno::mijia::device {

using qarno::core::model::attribute::Attribute;
using qarno::core::model::attribute::AttributeAccess;
using qarno::core::model::attribute::AttributePtr;
using qarno::core::model::attribute::AttributeType;
using qarno::core::model::device::DeviceInfo;
using qarno::core::model::device::DeviceType;
using qarno::core::model::service::ServiceInstance;
using qarno::core::model::service::ServiceType;
using qarno::core::unit::UnitConverter;
using Json = nlohmann::json;

// "mijia.<did>".
std::string device_id_of(std::string_view did);
// "mijia.<did>.attr.<siid>.<piid>".
std::string attribute_id_of(std::string_view did, std::int64_t siid, std::int64_t piid);

// The connection flags of a device.
struct DeviceStatus {
  bool online = false;
  bool lan_subscribed = false;
  bool local_subscribed = false;
  bool cloud_subscribed = false;

  friend bool operator==(const DeviceStatus&, const DeviceStatus&) = default;
};

// {"online":..,"lan_subscribed":..,"local_subscribed":..,"cloud_subscribed":..}, in this order.
void to_json(nlohmann::ordered_json& j, const DeviceStatus& status);

class MiotAttribute final : public Attribute {
 public:
  MiotAttribute(std::string iid, std::vector<AttributeAccess> access, std::optional<Json> max_value,
                std::optional<Json> min_value, std::optional<Json> step_value, std::int64_t siid, std::int64_t piid,
                std::shared_ptr<const UnitConverter> unit_conv, AttributeType attr_type);

  const std::string& iid() const override { return iid_; }
  AttributeType attr_type() const override { return attr_type_; }
  std::optional<Json> max_value() const override { return max_value_; }
  std::optional<Json> min_value() const override { return min_value_; }
  std::optional<Json> step_value() const override { return step_value_; }
  const std::vector<AttributeAccess>& access() const override { return access_; }
  const UnitConverter* unit_conv() const override { return unit_conv_.get(); }

  std::int64_t siid() const { return siid_; }
  std::int64_t piid() const { return piid_; }
  // The same converter as `unit_conv`, as a shared handle.
  const std::shared_ptr<const UnitConverter>& converter() const { return unit_conv_; }

 private:
  std::string iid_;
  std::vector<AttributeAccess> access_;
  std::optional<Json> max_value_;
  std::optional<Json> min_value_;
  std::optional<Json> step_value_;
  std::int64_t siid_;
  std::int64_t piid_;
  std::shared_ptr<const UnitConverter> unit_conv_;
  AttributeType attr_type_;
};

class MiotDeviceEntity final : public qarno::core::model::device::Device {
 public:
  // Indexes the services' attributes: by id, the first attribute of an id
  // wins; by service type and attribute type, a later service of the same
  // type replaces an earlier one's whole index. Status flags start false.
  static std::shared_ptr<MiotDeviceEntity> create(std::shared_ptr<const std::string> did, std::string group_id,
                                                  std::shared_ptr<const std::string> gateway_id, DeviceInfo info,
                                                  DeviceType device_type, std::vector<ServiceInstance> services,
                                                  std::uint16_t pid);

  // Core `Device`.
  DeviceType device_type() const override { return device_type_; }
  // The device id, "mijia.<did>".
  const std::string& did() const override { return device_id_; }
  const DeviceInfo& info() const override { return info_; }
  AttributePtr get_attribute(std::string_view iid) const override;
  // At most one attribute: the one the index records for the two types.
  std::vector<AttributePtr> get_attributes_by_type(ServiceType service_type,
                                                   AttributeType attr_type) const override;
  // The attributes of that type in every service type's index, in service
  // type order.
  std::vector<AttributePtr> get_attributes_by_type(AttributeType attr_type) const override;
  std::vector<ServiceInstance> services() const override { return services_; }
  std::vector<AttributePtr> attributes() const override;
  std::string_view domain() const override { return "mijia"; }

  // The mapped property (siid, piid), or null.
  std::shared_ptr<MiotAttribute> get_miot_attribute(std::int64_t siid, std::int64_t piid) const;

  // The Xiaomi device id, without "mijia.".
  const std::shared_ptr<const std::string>& xiaomi_did() const { return did_; }
  const std::string& group_id() const { return group_id_; }
  // The virtual_did of the gateway row that serves the device.
  const std::shared_ptr<const std::string>& gateway_id() const { return gateway_id_; }
  std::uint16_t pid() const { return pid_; }

  DeviceStatus status() const;
  // Changes the flags under the write lock; `change` must not block.
  void update_status(const std::function<void(DeviceStatus&)>& change);

 private:
  MiotDeviceEntity() = default;

  std::string group_id_;
  std::string device_id_;
  DeviceInfo info_;
  std::vector<ServiceInstance> services_;
  DeviceType device_type_ = DeviceType::Kind::Unknown;
  std::shared_ptr<const std::string> did_;
  std::shared_ptr<const std::string> gateway_id_;
  std::unordered_map<std::string, AttributePtr> attributes_;
  std::map<ServiceType, std::map<AttributeType, AttributePtr>> attributes_by_service_;
  mutable std::shared_mutex status_mutex_;
  DeviceStatus status_;  // guarded by status_mutex_
  std::uint16_t pid_ = 0;
};

// The device id part of an attribute id: the text before the first ".attr."
// ("mijia.123" of "mijia.123.attr.2.1"), or none without ".attr.".
std::optional<std::string> domain_did_from_attr_iid(std::string_view attr_iid);

// The accessory information of a stored device row and its manufacturer's
// name: serial number "mijia.<did>", firmware from extra.fw_version,
// hardware finish from extra.mcu_version, hardware revision "v1.0.0".
DeviceInfo detail_to_device_info(const db::entity::miot_device::Model& row, std::string_view manufacturer);

}  // namespace qarno::mijia::device
