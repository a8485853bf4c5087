/*
 * Builds the core-facing Mi Home device and attribute objects, and the id strings that link them
 * to Xiaomi dids. create indexes every service's attributes twice, by attribute id and by service
 * type then attribute type, and the lookup methods only read those maps afterwards. The connection
 * flags are the only state that changes after creation: status copies them under a shared lock,
 * and update_status runs a caller's change under the exclusive lock. get_miot_attribute rebuilds
 * an attribute id from the raw did and looks it up by that id. detail_to_device_info turns a
 * stored device row into core accessory information.
 */
#include "integration/qarno-mijia/src/device/miot_device.hpp"

#include <mutex>

namespace qarno::mijia::device {

// For example, did "123" gives "mijia.123".
std::string device_id_of(std::string_view did) { return "mijia." + std::string(did); }

// For example, ("123", 2, 1) gives "mijia.123.attr.2.1", and domain_did_from_attr_iid gives back
// "mijia.123" from that id.
std::string attribute_id_of(std::string_view did, std::int64_t siid, std::int64_t piid) {
  return device_id_of(did) + ".attr." + std::to_string(siid) + "." + std::to_string(piid);
}

// ordered_json keeps insertion order, so the keys come out in the order they are assigned here.
void to_json(nlohmann::ordered_json& j, const DeviceStatus& status) {
  j = nlohmann::ordered_json::object();
  j["online"] = status.online;
  j["lan_subscribed"] = status.lan_subscribed;
  j["local_subscribed"] = status.local_subscribed;
  j["cloud_subscribed"] = status.cloud_subscribed;
}

MiotAttribute::MiotAttribute(std::string iid, std::vector<AttributeAccess> access, std::optional<Json> max_value,
                             std::optional<Json> min_value, std::optional<Json> step_value, std::int64_t siid,
                             std::int64_t piid, std::shared_ptr<const UnitConverter> unit_conv,
                             AttributeType attr_type)
    : iid_(std::move(iid)),
      access_(std::move(access)),
      max_value_(std::move(max_value)),
      min_value_(std::move(min_value)),
      step_value_(std::move(step_value)),
      siid_(siid),
      piid_(piid),
      unit_conv_(std::move(unit_conv)),
      attr_type_(attr_type) {}

// The constructor is private, so the object is made with new instead of make_shared. services is
// read for the indexes before it is moved into services_, and did must be non-null because it is
// dereferenced first.
std::shared_ptr<MiotDeviceEntity> MiotDeviceEntity::create(std::shared_ptr<const std::string> did,
                                                           std::string group_id,
                                                           std::shared_ptr<const std::string> gateway_id,
                                                           DeviceInfo info, DeviceType device_type,
                                                           std::vector<ServiceInstance> services, std::uint16_t pid) {
  std::shared_ptr<MiotDeviceEntity> e(new MiotDeviceEntity());
  e->device_id_ = device_id_of(*did);
  for (const auto& service : services) {
    std::map<AttributeType, AttributePtr> by_type;
    for (const auto& attr : service.attributes) {
      // The first attribute of an id is the one kept, and the one indexed.
      const auto& held = e->attributes_.try_emplace(attr->iid(), attr).first->second;
      by_type[attr->attr_type()] = held;
    }
    // Assigning replaces any index that an earlier service of the same type left behind.
    e->attributes_by_service_[service.service_type] = std::move(by_type);
  }
  e->group_id_ = std::move(group_id);
  e->info_ = std::move(info);
  e->services_ = std::move(services);
  e->device_type_ = std::move(device_type);
  e->did_ = std::move(did);
  e->gateway_id_ = std::move(gateway_id);
  e->pid_ = pid;
  return e;
}

AttributePtr MiotDeviceEntity::get_attribute(std::string_view iid) const {
  // The key is copied into a std::string because this map's find takes a std::string key.
  const auto it = attributes_.find(std::string(iid));
  return it == attributes_.end() ? nullptr : it->second;
}

std::vector<AttributePtr> MiotDeviceEntity::get_attributes_by_type(ServiceType service_type,
                                                                   AttributeType attr_type) const {
  const auto service = attributes_by_service_.find(service_type);
  if (service == attributes_by_service_.end()) return {};
  const auto attr = service->second.find(attr_type);
  if (attr == service->second.end()) return {};
  return {attr->second};
}

std::vector<AttributePtr> MiotDeviceEntity::get_attributes_by_type(AttributeType attr_type) const {
  std::vector<AttributePtr> out;
  for (const auto& [service_type, by_type] : attributes_by_service_)
    if (const auto it = by_type.find(attr_type); it != by_type.end()) out.push_back(it->second);
  return out;
}

std::vector<AttributePtr> MiotDeviceEntity::attributes() const {
  std::vector<AttributePtr> out;
  out.reserve(attributes_.size());
  for (const auto& [id, attr] : attributes_) out.push_back(attr);
  return out;
}

std::shared_ptr<MiotAttribute> MiotDeviceEntity::get_miot_attribute(std::int64_t siid, std::int64_t piid) const {
  // Null when no attribute has that id, or when the one stored is not a MiotAttribute.
  return std::dynamic_pointer_cast<MiotAttribute>(get_attribute(attribute_id_of(*did_, siid, piid)));
}

DeviceStatus MiotDeviceEntity::status() const {
  std::shared_lock lock(status_mutex_);
  return status_;
}

void MiotDeviceEntity::update_status(const std::function<void(DeviceStatus&)>& change) {
  // Readers calling status() wait until change returns.
  std::unique_lock lock(status_mutex_);
  change(status_);
}

std::optional<std::string> domain_did_from_attr_iid(std::string_view attr_iid) {
  // Only the first ".attr." counts. "mijia.123.attr.2.1" gives "mijia.123", and an id without
  // ".attr." gives none.
  const auto pos = attr_iid.find(".attr.");
  if (pos == std::string_view::npos) return std::nullopt;
  return std::string(attr_iid.substr(0, pos));
}

DeviceInfo detail_to_device_info(const db::entity::miot_device::Model& row, std::string_view manufacturer) {
  DeviceInfo info;
  info.name = row.name;
  info.manufacturer = std::string(manufacturer);
  info.model = row.model;
  info.serial_number = device_id_of(row.did);
  info.accessory_flags = 0;
  // Without extra, firmware_revision and hardware_finish keep the defaults DeviceInfo gives them.
  if (row.extra) {
    info.firmware_revision = row.extra->fw_version;
    info.hardware_finish = row.extra->mcu_version;
  }
  info.hardware_revision = "v1.0.0";
  return info;
}

}  // namespace qarno::mijia::device
