#include "integration/qarno-mijia/src/integration/core_event.hpp"

#include "integration/qarno-mijia/src/device/miot_device.hpp"
#include "qarno-common/src/json.hpp"
#include "qarno-common/src/log.hpp"
#include "qarno-common/src/utils/text.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

namespace qarno::mijia::integration::core_event {

namespace asio = boost::asio;
namespace bus_ns = core::eventbus;
using client::MiotProperty;
using client::PropertyAddress;
using device::MiotAttribute;

namespace {

constexpr std::string_view kLogTarget = "qarno_mijia::integration";

// Mi Home attribute ids: "mijia.<did>.attr.<siid>.<piid>". Commands for
// other ids belong to other integrations and get no answer from here.
bool is_mijia_attribute(std::string_view attr_id) {
  return attr_id.starts_with("mijia.") && attr_id.find(".attr.") != std::string_view::npos;
}

void answer_change(const bus_ns::Eventbus& bus, std::uint64_t cmd_id, bool success) {
  bus.complete_request(cmd_id, bus_ns::AttrValueChangeResp{success});
}

void answer_read(const bus_ns::Eventbus& bus, std::uint64_t cmd_id, bool success,
                 bus_ns::AttrValueReadRespEvent::Values values) {
  bus.complete_request(cmd_id,
                       bus_ns::AttrValueReadRespEvent::create(cmd_id, "", std::nullopt, success, std::move(values)));
}

asio::awaitable<void> set_task(std::vector<MiotProperty> items, std::string device_id,
                               std::shared_ptr<client::MIoTClient> client, bus_ns::Eventbus bus,
                               std::uint64_t cmd_id) {
  std::vector<PropertyAddress> read;
  read.reserve(items.size());
  for (const auto& item : items) read.push_back({item.siid, item.piid});
  auto set = co_await client->set_properties(device_id, std::move(items));
  answer_change(bus, cmd_id, set.has_value());
  QLOG_INFO(kLogTarget, "属性读取: {}", device_id);
  // The read-back updates the core state: a gateway read is fed back as
  // property reports.
  auto back = co_await client->get_properties(device_id, std::move(read));
  (void)back;
}

asio::awaitable<void> device_read_task(std::vector<std::string> attr_ids, client::MIoTClient::DevicePtr device,
                                       bus_ns::Eventbus bus, std::shared_ptr<client::MIoTClient> client,
                                       std::uint64_t cmd_id, std::string device_id) {
  std::vector<PropertyAddress> read;
  std::vector<std::pair<std::string, std::shared_ptr<MiotAttribute>>> kept;
  for (const auto& id : attr_ids) {
    auto attr = std::dynamic_pointer_cast<MiotAttribute>(device->get_attribute(id));
    if (!attr) continue;
    read.push_back({attr->siid(), attr->piid()});
    kept.emplace_back(id, std::move(attr));
  }
  if (kept.empty()) {
    answer_read(bus, cmd_id, false, {});
    co_return;
  }
  auto got = co_await client->get_properties(device->did(), std::move(read));
  if (!got) {
    QLOG_WARN(kLogTarget, "批量读取属性失败 domain_did={} err={}", device_id, got.error().to_string());
    answer_read(bus, cmd_id, false, {});
    co_return;
  }
  // Values are paired with ids by (siid, piid): the transports leave out
  // failed items and repeated pairs, so positions do not line up.
  bus_ns::AttrValueReadRespEvent::Values values;
  for (const auto& [id, attr] : kept) {
    // Captured by an explicit reference: clang 14 (the fuzzing build) cannot
    // capture a structured binding.
    auto it = std::find_if(got->begin(), got->end(), [&attr = attr](const MiotProperty& p) {
      return p.siid == attr->siid() && p.piid == attr->piid();
    });
    if (it == got->end()) continue;
    nlohmann::json value = it->value;
    if (const auto* converter = attr->unit_conv()) {
      if (auto converted = converter->to(value)) value = std::move(*converted);
    }
    values.emplace_back(id, std::move(value));
  }
  answer_read(bus, cmd_id, true, std::move(values));
}

asio::awaitable<void> complete_attr_read_from_state_machine(bus_ns::Eventbus bus, core::state::StateMachine states,
                                                            bus_ns::AttrValueReadCmdEvent cmd) {
  bus_ns::AttrValueReadRespEvent::Values values;
  for (const auto& id : cmd.attr_ids) values.emplace_back(id, states.read_attr(id).value_or(nlohmann::json(nullptr)));
  answer_read(bus, cmd.cmd_id, true, std::move(values));
  co_return;
}

std::string debug_list(const std::vector<std::string>& ids) {
  std::string out = "[";
  for (std::size_t i = 0; i < ids.size(); ++i) out += (i ? ", " : "") + common::utils::debug_quoted(ids[i]);
  return out + "]";
}

}  // namespace

asio::awaitable<void> handle_change_cmd(std::shared_ptr<client::MIoTClient> client, bus_ns::Eventbus bus,
                                        bus_ns::AttrValueChangeCmdEvent cmd) {
  QLOG_INFO(kLogTarget, "属性变更cmd: {},value:{}", cmd.cmd_id, common::dump_compact(cmd.value));
  // A refusal of a Mi Home command is answered at once, so the requester
  // learns of it instead of waiting for its time-out.
  const bool ours = is_mijia_attribute(cmd.attr_id);
  auto refuse = [&] {
    if (ours) answer_change(bus, cmd.cmd_id, false);
  };
  auto device_id = client->ctx().state_machine().device_of(cmd.attr_id);
  if (!device_id) {
    QLOG_WARN(kLogTarget, "属性 {} 在 state_machine 中未找到对应的 did", cmd.attr_id);
    refuse();
    co_return;
  }
  auto device = client->get_device(*device_id);
  if (!device) {
    QLOG_WARN(kLogTarget, "Device {} not found", *device_id);
    refuse();
    co_return;
  }
  auto attribute = device->get_attribute(cmd.attr_id);
  if (!attribute) {
    QLOG_WARN(kLogTarget, "Device {} not found attribute {}", *device_id, cmd.attr_id);
    refuse();
    co_return;
  }
  const auto* miot = dynamic_cast<const MiotAttribute*>(attribute.get());
  if (!miot) {
    QLOG_WARN(kLogTarget, "属性转换失败");
    refuse();
    co_return;
  }
  nlohmann::json value = std::move(cmd.value);
  if (const auto* converter = miot->unit_conv()) {
    auto converted = converter->from(std::move(value));
    if (!converted) {
      QLOG_WARN(kLogTarget, "单位转换失败: {}", converted.error().to_string());
      refuse();
      co_return;
    }
    value = std::move(*converted);
  }
  std::vector<MiotProperty> items{MiotProperty{miot->siid(), miot->piid(), std::move(value)}};
  auto executor = co_await asio::this_coro::executor;
  asio::co_spawn(executor, set_task(std::move(items), device->did(), client, bus, cmd.cmd_id), asio::detached);
}

asio::awaitable<void> handle_attr_read_cmd(bus_ns::Eventbus bus, std::shared_ptr<client::MIoTClient> client,
                                           bus_ns::AttrValueReadCmdEvent cmd) {
  if (cmd.attr_ids.empty()) {
    QLOG_ERROR(kLogTarget, "属性读取 cmd:{} 无 attr_id", cmd.cmd_id);
    co_return;
  }
  auto executor = co_await asio::this_coro::executor;
  auto device_id = device::domain_did_from_attr_iid(cmd.attr_ids.front());
  if (!device_id) {
    asio::co_spawn(executor, complete_attr_read_from_state_machine(bus, client->ctx().state_machine(), std::move(cmd)),
                   asio::detached);
    co_return;
  }
  QLOG_INFO(kLogTarget, "属性读取 cmd:{} domain_did={}, attr_ids={}", cmd.cmd_id, *device_id, debug_list(cmd.attr_ids));
  auto device = client->get_device(*device_id);
  if (!device) {
    QLOG_ERROR(kLogTarget, "读取属性失败设备:{}不存在", *device_id);
    co_return;
  }
  asio::co_spawn(executor,
                 device_read_task(std::move(cmd.attr_ids), std::move(device), bus, client, cmd.cmd_id, *device_id),
                 asio::detached);
}

asio::awaitable<void> handle_core_event(bus_ns::Subscriber subscriber, bus_ns::Eventbus bus,
                                        std::shared_ptr<client::MIoTClient> client) {
  auto executor = co_await asio::this_coro::executor;
  for (;;) {
    auto next = co_await subscriber.recv();
    if (!next) {
      if (next.error().kind == core::eventbus::RecvError::Kind::Lagged) {
        QLOG_WARN(kLogTarget, "核心事件监听落后, 丢失 {} 个事件", next.error().lost);
        continue;
      }
      co_return;
    }
    if (auto* change = std::get_if<bus_ns::AttrValueChangeCmdEvent>(&*next)) {
      asio::co_spawn(executor, handle_change_cmd(client, bus, std::move(*change)), asio::detached);
    } else if (auto* read = std::get_if<bus_ns::AttrValueReadCmdEvent>(&*next)) {
      asio::co_spawn(executor, handle_attr_read_cmd(bus, client, std::move(*read)), asio::detached);
    }
  }
}

}  // namespace qarno::mijia::integration::core_event
