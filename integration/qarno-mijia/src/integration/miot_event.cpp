/*
 * Consumes the MIoT event queue one event at a time, each awaited to its end before the next is
 * received. `handle_one` switches on the event kind. Reports and connections go to the handler
 * functions. LAN status and disconnections are handled here synchronously. A disconnect clears the
 * connected flag and the per-device subscription flags, so the next connect event subscribes those
 * devices again. Like the connect handlers, disconnects pass through `gateway_of_event`, so a
 * replaced instance cannot clear its successor's state.
 */
#include "integration/qarno-mijia/src/integration/miot_event.hpp"

#include "integration/qarno-mijia/src/integration/handler.hpp"
#include "qarno-common/src/log.hpp"

namespace qarno::mijia::integration::miot_event {

namespace {

constexpr std::string_view kLogTarget = "qarno_mijia::integration::miot_event";
using Kind = event::MiotEvent::Kind;

void lan_status(const event::LanDeviceStatusEvent& e, const client::MIoTClient& client) {
  QLOG_INFO(kLogTarget, "lan设备状态: {}", e.debug_string());
  // The device map is looked up by the decimal text of the numeric did.
  auto device = client.get_device(std::to_string(e.m_did));
  if (!device) {
    QLOG_ERROR(kLogTarget, "设备不存在: {}", e.m_did);
    return;
  }
  // Both flags are overwritten by the LAN status: for example, online true with subscribed false
  // makes the device eligible for subscription on the next connect.
  device->update_status([&](device::DeviceStatus& s) {
    s.online = e.online;
    s.lan_subscribed = e.subscribed;
  });
}

void local_disconnected(const std::string& vdid, std::uint64_t origin, const client::MIoTClient& client) {
  if (!client.get_gateway(vdid)) {
    QLOG_ERROR(kLogTarget, "连接成功设备不存在: {}", vdid);
    return;
  }
  auto gateway = handler::gateway_of_event(client, vdid, origin);
  if (!gateway) return;
  // The flag is cleared even when the gateway has no local client; the device flags below are then
  // left unchanged.
  gateway->local_connected.store(false, std::memory_order_release);
  auto local = gateway->local();
  if (!local) {
    QLOG_ERROR(kLogTarget, "处理断开事件失败,网关不存在: {}", vdid);
    return;
  }
  QLOG_INFO(kLogTarget, "设备断开连接: {},设备全部去掉订阅状态,groupId:{}", vdid, local->group_id());
  // All devices in the local gateway's home group lose their LAN flag, matching how
  // `on_local_connect` selects them.
  for (const auto& device : client.devices().values())
    if (device->group_id() == local->group_id())
      device->update_status([](device::DeviceStatus& s) { s.lan_subscribed = false; });
}

void cloud_disconnected(const std::string& vdid, std::uint64_t origin, const client::MIoTClient& client) {
  if (!client.get_gateway(vdid)) {
    QLOG_ERROR(kLogTarget, "云 MQTT 断开，网关不存在: {}", vdid);
    return;
  }
  auto gateway = handler::gateway_of_event(client, vdid, origin);
  if (!gateway) return;
  gateway->cloud_connected.store(false, std::memory_order_release);
  // Only a gateway with a cloud client has its devices' cloud flags cleared, and devices are
  // matched by gateway id.
  if (!gateway->cloud()) return;
  for (const auto& device : client.devices().values())
    if (*device->gateway_id() == vdid)
      device->update_status([](device::DeviceStatus& s) { s.cloud_subscribed = false; });
}

}  // namespace

boost::asio::awaitable<void> handle_one(const event::MiotEvent& e, const core::eventbus::Eventbus& bus,
                                        const std::shared_ptr<client::MIoTClient>& client) {
  switch (e.kind()) {
    case Kind::PropertyReport:
      co_await handler::hande_report(*e.property_report(), bus, client);
      break;
    case Kind::LanDeviceStatus:
      lan_status(*e.lan_device_status(), *client);
      break;
    case Kind::MipsLocalConnected:
    case Kind::MipsReconnected: {
      // A reconnect carries only the virtual did, so a connected event is built from it; both
      // kinds then take the same path.
      event::MipsLocalConnectedEvent connected =
          e.kind() == Kind::MipsLocalConnected ? *e.mips_local_connected()
                                               : event::MipsLocalConnectedEvent{*e.virtual_did()};
      auto r = co_await handler::on_local_connect(std::move(connected), e.origin(), client);
      if (!r) QLOG_ERROR(kLogTarget, "处理米家连接事件失败:{}", r.error().debug_string());
      break;
    }
    case Kind::MipsLocalDisConnected:
      local_disconnected(*e.virtual_did(), e.origin(), *client);
      break;
    case Kind::MipsCloudConnected:
    case Kind::MipsCloudReconnected: {
      event::MipsLocalConnectedEvent connected{*e.virtual_did()};
      auto r = co_await handler::on_cloud_connect(std::move(connected), e.origin(), client);
      if (!r) QLOG_ERROR(kLogTarget, "处理云 MQTT 连接事件失败:{}", r.error().debug_string());
      break;
    }
    case Kind::MipsCloudDisConnected:
      cloud_disconnected(*e.virtual_did(), e.origin(), *client);
      break;
  }
}

boost::asio::awaitable<void> handle_miot_event(event::MiotEventReceiver receiver, core::eventbus::Eventbus bus,
                                               std::shared_ptr<client::MIoTClient> client) {
  for (;;) {
    // An empty result means the queue is closed, and the loop ends.
    auto next = co_await receiver.receive();
    if (!next) co_return;
    co_await handle_one(*next, bus, client);
  }
}

}  // namespace qarno::mijia::integration::miot_event
