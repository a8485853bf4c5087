/*
 * Turns MIoT events into hub effects. A property report passes the client's device-read check,
 * goes through the attribute's unit converter and is published on the core bus. A local or cloud
 * broker connection marks the gateway connected, then subscribes each device of that gateway that
 * is not yet flagged as subscribed. Both connection handlers first go through `gateway_of_event`,
 * so events sent by a replaced gateway instance are dropped. A subscription flag is set only while
 * the gateway is not stopped.
 */
#include "integration/qarno-mijia/src/integration/handler.hpp"

#include "qarno-common/src/log.hpp"

#include <atomic>

namespace qarno::mijia::integration::handler {

namespace {

constexpr std::string_view kReportTarget = "qarno_mijia::event::handler::hande_report";
constexpr std::string_view kLocalTarget = "qarno_mijia::event::handler::on_local_connect";
constexpr std::string_view kCloudTarget = "qarno_mijia::event::handler::on_cloud_connect";
constexpr std::string_view kHandlerTarget = "qarno_mijia::event::handler";

}  // namespace

// Example: the running instance of "g1" is 9. With origin 9 or origin 0 it is returned. With
// origin 7 the result is null and the drop is logged. When no gateway of that id exists, the null
// from the lookup passes through without a log.
client::MipsGateway gateway_of_event(const client::MIoTClient& client, const std::string& virtual_did,
                                     std::uint64_t origin) {
  auto gateway = client.get_gateway(virtual_did);
  if (gateway && origin != 0 && gateway->instance() != origin) {
    QLOG_INFO(kHandlerTarget, "忽略已停止网关实例的连接事件: {} 实例 {} (运行中 {})", virtual_did, origin,
              gateway->instance());
    return nullptr;
  }
  return gateway;
}

std::optional<nlohmann::json> try_unit_convert(const PropertyReportEvent& report,
                                               const device::MiotAttribute& attribute) {
  const auto* converter = attribute.unit_conv();
  // With no converter the raw value is returned as a copy, because `report` is const.
  if (!converter) return report.value;
  auto converted = converter->to(report.value);
  if (!converted) {
    QLOG_WARN(kReportTarget, "单位转换失败: {}", converted.error().to_string());
    return std::nullopt;
  }
  return std::move(*converted);
}

// The gates run in a fixed order: both ids present, device, attribute, freshness, then conversion.
// A report that fails any gate is dropped without an error to the caller. Conversion runs only
// after the freshness check, so a stale value is never converted or published.
boost::asio::awaitable<void> hande_report(PropertyReportEvent report, core::eventbus::Eventbus bus,
                                          std::shared_ptr<client::MIoTClient> client) {
  if (!report.siid || !report.piid) co_return;
  // The client's device map is keyed by the raw did with a "mijia." prefix; for example, did "123"
  // is looked up as "mijia.123".
  auto device = client->get_device("mijia." + report.did);
  if (!device) co_return;
  auto attribute = device->get_miot_attribute(*report.siid, *report.piid);
  if (!attribute) co_return;
  // A value the hub fed back that is older than the property's latest word
  // (a report heard, a later read answered, a later write).
  const client::PropertyAddress prop{*report.siid, *report.piid};
  // `take` decides per device and property whether this report is still the newest word; false
  // means a later read, report or write has superseded it.
  if (!client->device_reads()->take(device->did(), prop, report)) {
    QLOG_DEBUG(kReportTarget, "attr:{},读取值早于该属性的最新值,不采用: {}", attribute->iid(), report.debug_string());
    co_return;
  }
  QLOG_DEBUG(kReportTarget, "attr:{},属性上报: {}", attribute->iid(), report.debug_string());
  auto value = try_unit_convert(report, *attribute);
  if (!value) co_return;
  // The report's own timestamp is passed on, not the handling time.
  bus.publish(core::eventbus::AttrReportEvent{attribute->iid(), std::move(*value), report.timestamp});
}

boost::asio::awaitable<tl::expected<void, MIoTError>> on_local_connect(MipsLocalConnectedEvent event,
                                                                      std::uint64_t origin,
                                                                      std::shared_ptr<client::MIoTClient> client) {
  QLOG_INFO(kLocalTarget, "处理mqtt重连消息: {}", event.debug_string());
  // No gateway of this id at all is an error. A gateway of another instance, handled on the next
  // line, is a silent success.
  if (!client->get_gateway(event.did)) co_return tl::unexpected(MIoTError::general("连接成功网关不存在"));
  auto gateway = gateway_of_event(*client, event.did, origin);
  if (!gateway) co_return tl::expected<void, MIoTError>{};
  // The flag is set before the broker's own initialisation. If `on_connect` fails below, the
  // gateway still reads as connected.
  gateway->local_connected.store(true, std::memory_order_release);
  auto local = gateway->local();
  if (!local) co_return tl::unexpected(MIoTError::general("网关不存在"));
  // The client's own MQTT subscriptions must succeed before any device is subscribed; a failure
  // returns without touching any device.
  if (auto own = co_await local->mqtt()->on_connect(); !own)
    co_return tl::unexpected(MIoTError::general("连接初始化网关失败" + own.error().debug_string()));
  QLOG_INFO(kLocalTarget, "订阅设备属性:{}", client->devices().size());
  for (const auto& device : client->devices().values()) {
    // Devices are matched to the local gateway by home group, not by gateway id.
    if (device->group_id() != local->group_id()) continue;
    // Precondition: every device of the group carries a Xiaomi did; it is dereferenced unchecked.
    const std::string did = *device->xiaomi_did();
    // Skipping flagged devices keeps a reconnect from subscribing the same device twice.
    if (device->status().lan_subscribed) {
      QLOG_INFO(kLocalTarget, "设备属性已订阅lan:{}", did);
      continue;
    }
    auto subscribed = co_await local->sub_property(did, std::nullopt, std::nullopt);
    // Read under the status lock: a stop clears the flags after marking the
    // gateway stopped, so a subscription of a stopped connection never
    // leaves a flag behind for its successor to skip.
    if (subscribed)
      device->update_status([&gateway](device::DeviceStatus& s) {
        if (!gateway->stopped()) s.lan_subscribed = true;
      });
    else
      QLOG_ERROR(kLocalTarget, "订阅设备属性失败: {}", subscribed.error().to_string());
  }
  // This runs after the loop even when some subscriptions failed, because those failures are only
  // logged.
  client->register_daily_mqtt_user_cert_refresh(*gateway->virtual_did());
  co_return tl::expected<void, MIoTError>{};
}

boost::asio::awaitable<tl::expected<void, MIoTError>> on_cloud_connect(MipsLocalConnectedEvent event,
                                                                      std::uint64_t origin,
                                                                      std::shared_ptr<client::MIoTClient> client) {
  QLOG_INFO(kCloudTarget, "处理云 MQTT 连接事件: {}", event.debug_string());
  if (!client->get_gateway(event.did)) co_return tl::unexpected(MIoTError::general("连接成功网关不存在"));
  auto gateway = gateway_of_event(*client, event.did, origin);
  if (!gateway) co_return tl::expected<void, MIoTError>{};
  // The cloud flag is set for every gateway kind, including those that return on the next line.
  gateway->cloud_connected.store(true, std::memory_order_release);
  // Local and Auto gateways reach their devices through the local client.
  if (!gateway->is_cloud()) co_return tl::expected<void, MIoTError>{};
  auto cloud = gateway->cloud();
  if (!cloud) co_return tl::unexpected(MIoTError::general("云端网关客户端不存在"));
  QLOG_INFO(kCloudTarget, "云模式订阅设备属性，设备数: {}", client->devices().size());
  for (const auto& device : client->devices().values()) {
    // Cloud devices are matched by gateway id, unlike the group match in `on_local_connect`; each
    // device is expected to have a gateway id.
    if (*device->gateway_id() != event.did) continue;
    const std::string did = *device->xiaomi_did();
    if (device->status().cloud_subscribed) {
      QLOG_INFO(kCloudTarget, "设备属性已订阅 cloud: {}", did);
      continue;
    }
    auto subscribed = co_await cloud->sub_property(did, std::nullopt, std::nullopt);
    if (subscribed)
      device->update_status([&gateway](device::DeviceStatus& s) {
        if (!gateway->stopped()) s.cloud_subscribed = true;
      });
    else
      QLOG_ERROR(kCloudTarget, "云订阅设备属性失败: {}", subscribed.error().to_string());
  }
  co_return tl::expected<void, MIoTError>{};
}

}  // namespace qarno::mijia::integration::handler
