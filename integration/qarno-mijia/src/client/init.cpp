// Device start-up: an enabled `miot_device` row becomes a running
// `MiotDeviceEntity` in the client's device map, subscribed where its
// gateway can deliver its reports.

#include "integration/qarno-mijia/src/client/miot_client.hpp"
#include "integration/qarno-mijia/src/mapper/mapper.hpp"
#include "integration/qarno-mijia/src/utils/home_util.hpp"
#include "qarno-common/src/log.hpp"

namespace qarno::mijia::client {

using qarno::common::Json;

namespace {

constexpr std::string_view kLogTarget = "qarno_mijia::client::init";

// The manufacturer's display name: the table's "name" for the model's first
// dot-separated part, else that part itself.
std::string manufacturer_name(const Json& table, const std::string& model) {
  // The key is the model up to its first dot, e.g. "abc.light.v1" gives "abc". A model with no dot
  // makes `find` return npos, and `substr(0, npos)` keeps the whole model.
  const std::string key = model.substr(0, model.find('.'));
  // A table that is not an object, such as the empty Json passed when no table is given, goes
  // straight to the fallback key.
  if (table.is_object()) {
    auto it = table.find(key);
    if (it != table.end() && it->is_object()) {
      auto name = it->find("name");
      if (name != it->end() && name->is_string()) return name->get<std::string>();
    }
  }
  return key;
}

}  // namespace

MIoTClient::Result<void> MIoTClient::init_devices() {
  auto self = shared_from_this();
  auto rows = repository_->device.find_enabled();
  if (!rows) co_return tl::unexpected(MIoTError(std::move(rows.error())));
  // With no enabled rows it returns before the manufacturer table is requested, so an empty
  // install makes no spec call.
  if (rows->empty()) {
    QLOG_INFO(kLogTarget, "米家集成无设备");
    co_return tl::expected<void, MIoTError>{};
  }
  // Fetched once and shared read-only by every row's build. A failure here ends the whole device
  // start, unlike a failure of a single device.
  auto table = co_await spec_->get_manufacturer();
  if (!table) co_return tl::unexpected(std::move(table.error()));
  auto shared_table = std::make_shared<const Json>(std::move(*table));
  for (auto& row : *rows) {
    // A device that fails is only logged. The loop goes on, and `init_devices` still succeeds.
    auto started = co_await self->start_devices(std::move(row), shared_table);
    if (!started) QLOG_ERROR(kLogTarget, "启动设备失败: {}", started.error().debug_string());
  }
  co_return tl::expected<void, MIoTError>{};
}

MIoTClient::Result<void> MIoTClient::start_devices(DeviceRow row, std::shared_ptr<const Json> manufacturers) {
  auto self = shared_from_this();
  // Copied before the row is moved into `build_device`, so the error log can still name the
  // device.
  const std::string did = row.did;
  auto built = co_await self->build_device(std::move(row), std::move(manufacturers));
  if (!built) {
    QLOG_ERROR(kLogTarget, "构建设备:{},失败: {}", did, built.error().to_string());
    co_return tl::unexpected(std::move(built.error()));
  }
  DevicePtr entity = std::move(*built);
  // `start_device` returns no result: subscription failures only set status flags. The entity is
  // entered in the map whether or not it subscribed.
  co_await self->start_device(entity);
  self->devices_->insert(entity->did(), entity);
  QLOG_INFO(kLogTarget, "启动设备成功:{}", *entity->gateway_id());
  co_return tl::expected<void, MIoTError>{};
}

MIoTClient::Result<MIoTClient::DevicePtr> MIoTClient::build_device(DeviceRow row,
                                                                   std::shared_ptr<const Json> manufacturers) {
  auto self = shared_from_this();
  // A null table is treated as an empty one, so the name falls back to the model's first part.
  const std::string name = manufacturer_name(manufacturers ? *manufacturers : Json(), row.model);
  auto info = device::detail_to_device_info(row, name);
  // The device's gateway must be running, that is, present in `gateways_`. A gateway that is
  // stopped or failed to start makes the build fail.
  auto gateway = self->get_gateway(row.gateway_id);
  if (!gateway) co_return tl::unexpected(MIoTError::general("设备网关不存在: " + row.gateway_id));
  auto gateway_id = gateway->virtual_did();
  if (!row.spec_type) co_return tl::unexpected(MIoTError::general("设备spec_type为空"));
  const std::string urn = *row.spec_type;
  auto spec = co_await spec_->get_instance(urn);
  if (!spec) co_return tl::unexpected(std::move(spec.error()));
  // A missing mapping ends the build as well, after the spec instance was already loaded.
  auto rule = co_await spec_->load_device_level_mapping_for_urn(urn);
  if (!rule) {
    QLOG_WARN(kLogTarget, "加载设备 mapping 失败: {} {}", row.did, rule.error().to_string());
    co_return tl::unexpected(std::move(rule.error()));
  }
  auto services = mapper::services_from_mapping(mapper::attrs_from_device_mapping(*spec, row.did, *rule));
  // The group id is derived from the row's uid and home id. `start_device` uses it to find the
  // local gateway serving the device's home.
  std::string group_id = utils::home_util::calc_group_id(std::to_string(row.uid), std::to_string(row.home_id));
  // A pid outside 0..65535, e.g. -1 or 70000, is stored as 0 rather than truncated.
  const std::uint16_t pid = row.pid >= 0 && row.pid <= 65535 ? static_cast<std::uint16_t>(row.pid) : 0;
  co_return device::MiotDeviceEntity::create(std::make_shared<const std::string>(row.did), std::move(group_id),
                                             std::move(gateway_id), std::move(info), rule->device.device_type,
                                             std::move(services), pid);
}

boost::asio::awaitable<void> MIoTClient::start_device(DevicePtr entity) {
  const std::string did = *entity->xiaomi_did();
  // The gateway comes from `group_gateways_` by home group, not from the device's own gateway id.
  // Any running local gateway of the same home can subscribe it.
  if (auto group = group_gateways_->get(entity->group_id()); group && (*group)->local()) {
    auto local = (*group)->local();
    // Drops the map entry's gateway handle, so during the await only the local client is held.
    group.reset();
    auto subscribed = co_await local->sub_property(did, std::nullopt, std::nullopt);
    if (subscribed)
      QLOG_INFO(kLogTarget, "订阅设备:成功 {}", did);
    else
      QLOG_ERROR(kLogTarget, "订阅设备:{}失败: {}", did, subscribed.error().debug_string());
    const bool ok = subscribed.has_value();
    // Written on success and on failure, so a failed subscription clears a flag that may have been
    // set before.
    entity->update_status([ok](device::DeviceStatus& s) { s.local_subscribed = ok; });
  }
  // A Cloud gateway's devices are subscribed on the cloud broker as they
  // start: the broker's connected event may have been handled before the
  // device was in the map, and would then have subscribed nothing.
  auto gateway = get_gateway(*entity->gateway_id());
  // Only a Cloud gateway subscribes here. An Auto gateway's cloud client is not used for device
  // subscriptions in this path.
  if (gateway && gateway->is_cloud() && gateway->cloud()) {
    auto cloud = gateway->cloud();
    auto subscribed = co_await cloud->sub_property(did, std::nullopt, std::nullopt);
    if (!subscribed) QLOG_ERROR(kLogTarget, "云订阅设备属性失败: {}", subscribed.error().to_string());
    const bool ok = subscribed.has_value();
    // A gateway stopped meanwhile has cleared the flag; its connection's
    // subscription does not count for the next one.
    entity->update_status([ok, &gateway](device::DeviceStatus& s) {
      // The stopped check runs after the await, so a gateway stopped while the subscription was in
      // flight leaves the flag untouched.
      if (!gateway->stopped()) s.cloud_subscribed = ok;
    });
  }
}

MIoTClient::Result<MIoTClient::DevicePtr> MIoTClient::start_enabled_device_by_did(
    std::string did, std::shared_ptr<const Json> manufacturers) {
  auto self = shared_from_this();
  // An already running device is returned as is, without reading its row. The flow is idempotent
  // for a device started meanwhile.
  if (auto running = self->get_device(did)) co_return running;
  auto row = repository_->device.find_by_did(did);
  if (!row) co_return tl::unexpected(MIoTError(std::move(row.error())));
  // A missing row gives device_not_found, while a disabled row gives an api_error naming the did.
  if (!*row) co_return tl::unexpected(MIoTError::device_not_found());
  if (!(*row)->enabled) co_return tl::unexpected(MIoTError::api_error("device disabled: " + did));
  if (auto started = co_await self->start_devices(std::move(**row), std::move(manufacturers)); !started)
    co_return tl::unexpected(std::move(started.error()));
  // `start_devices` returns no entity, so the map is read again. This is also the result if
  // another start won the insert.
  if (auto running = self->get_device(did)) co_return running;
  co_return tl::unexpected(MIoTError::device_not_found());
}

}  // namespace qarno::mijia::client
