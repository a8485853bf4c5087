#include "integration/qarno-mijia/src/integration/core_event.hpp"

#include "integration/qarno-mijia/src/device/miot_device.hpp"
#include "qarno-common/src/json.hpp"
#include "qarno-common/src/log.hpp"
#include "qarno-common/src/utils/text.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include <algorithm>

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

// Pairs the values a device answered with the ids asked for by (siid,
// piid): the transports leave out failed items and repeated pairs, so
// positions do not line up. Values go through the attribute's `to`.
bus_ns::AttrValueReadRespEvent::Values pair_values(
    const std::vector<std::pair<std::string, std::shared_ptr<MiotAttribute>>>& kept,
    const std::vector<MiotProperty>& got) {
  bus_ns::AttrValueReadRespEvent::Values values;
  for (const auto& [id, attr] : kept) {
    // Captured by an explicit reference: clang 14 (the fuzzing build) cannot
    // capture a structured binding.
    auto it = std::find_if(got.begin(), got.end(), [&attr = attr](const MiotProperty& p) {
      return p.siid == attr->siid() && p.piid == attr->piid();
    });
    if (it == got.end()) continue;
    nlohmann::json value = it->value;
    if (const auto* converter = attr->unit_conv()) {
      if (auto converted = converter->to(value)) value = std::move(*converted);
    }
    values.emplace_back(id, std::move(value));
  }
  return values;
}

// What the state machine holds for each id (null without a state).
bus_ns::AttrValueReadRespEvent::Values stored_values(const core::state::StateMachine& states,
                                                     const std::vector<std::string>& attr_ids) {
  bus_ns::AttrValueReadRespEvent::Values values;
  values.reserve(attr_ids.size());
  for (const auto& id : attr_ids) values.emplace_back(id, states.read_attr(id).value_or(nlohmann::json(nullptr)));
  return values;
}

// Whether the read-back of a write failed to bring one of the written
// properties (it failed, was refused for the cap, or the answer left the
// property out).
bool read_back_missed(const std::vector<MiotProperty>& written, const client::device_reads::ReadOutcome& outcome) {
  using Kind = client::device_reads::ReadOutcome::Kind;
  if (outcome.kind != Kind::Values) return true;
  return std::any_of(written.begin(), written.end(), [&outcome](const MiotProperty& w) {
    return std::none_of(outcome.values.begin(), outcome.values.end(),
                        [&w](const MiotProperty& p) { return p.siid == w.siid && p.piid == w.piid; });
  });
}

// `missed` is logged once the values are queued: whatever the device
// reports after the line comes after them.
asio::awaitable<void> feed_back(std::shared_ptr<client::MIoTClient> client, std::string did,
                                std::vector<MiotProperty> values, client::MIoTClient::FedBack as,
                                std::optional<std::string> missed) {
  co_await client->queue_reports(std::move(did), std::move(values), as);
  if (missed) QLOG_INFO(kLogTarget, "属性回读失败，以写入值更新: {}", *missed);
}

asio::awaitable<void> set_task(std::vector<MiotProperty> items, client::MIoTClient::DevicePtr device,
                               std::string device_id, std::shared_ptr<client::MIoTClient> client,
                               bus_ns::Eventbus bus, std::uint64_t cmd_id) {
  std::vector<PropertyAddress> read;
  read.reserve(items.size());
  for (const auto& item : items) read.push_back({item.siid, item.piid});
  auto written_items = items;
  auto written = co_await client->write_properties(device->did(), std::move(items));
  answer_change(bus, cmd_id, written.has_value());
  QLOG_INFO(kLogTarget, "属性读取: {}", device_id);
  // The read-back updates the core state: a gateway read is fed back as
  // property reports. It never joins a read sent before the set ended (that
  // answer may predate the write). Nobody waits for it. Once it ends, the
  // values of a write the gateway acknowledged are fed back too, behind
  // its answer, standing for the moment the write was sent: the writer was
  // answered success, and everybody else must hear of it even when the
  // read-back does not bring the values into the state (the connection
  // went with a restart, the request timed out, the gateway has the cap of
  // outstanding reads, a later write's end kept the answer out). The event
  // loop takes them only when nothing newer reached the property: not after
  // the read-back's answer, a report heard since the write was sent, or a
  // later write (`DeviceReads::take`). A refused write feeds nothing back.
  client::device_reads::ReadDone done = [](client::device_reads::ReadOutcome) {};
  if (written && written->through_gateway)
    done = [client, write = std::move(*written), items = std::move(written_items),
            device_id](client::device_reads::ReadOutcome outcome) {
      // Nobody gave the read-back a deadline: it never expires.
      if (outcome.kind == client::device_reads::ReadOutcome::Kind::Expired) return;
      std::optional<std::string> missed;
      if (read_back_missed(items, outcome)) missed = device_id;
      const client::MIoTClient::FedBack as{event::PropertyReportEvent::Source::Written, write.sent, write.ended};
      asio::co_spawn(client->loop(), feed_back(client, write.did, items, as, std::move(missed)), asio::detached);
    };
  auto reads = client->device_reads();
  reads->read(std::move(client), std::move(device), std::move(read), client::ReadDeadline::Clock::time_point::max(),
              std::move(done));
}

// The device read of a command: merged with reads of the same device that
// wait already, answered from stored values when the device's gateway has
// the cap of outstanding reads, and given up quietly at the requester's
// deadline.
void device_read(bus_ns::AttrValueReadCmdEvent cmd, client::MIoTClient::DevicePtr device, bus_ns::Eventbus bus,
                 std::shared_ptr<client::MIoTClient> client, std::string device_id) {
  std::vector<PropertyAddress> read;
  std::vector<std::pair<std::string, std::shared_ptr<MiotAttribute>>> kept;
  for (const auto& id : cmd.attr_ids) {
    auto attr = std::dynamic_pointer_cast<MiotAttribute>(device->get_attribute(id));
    if (!attr) continue;
    read.push_back({attr->siid(), attr->piid()});
    kept.emplace_back(id, std::move(attr));
  }
  if (kept.empty()) {
    answer_read(bus, cmd.cmd_id, false, {});
    return;
  }
  auto reads = client->device_reads();
  const auto deadline = cmd.deadline;
  auto done = [bus, cmd = std::move(cmd), kept = std::move(kept), device_id = std::move(device_id),
               client](client::device_reads::ReadOutcome outcome) {
    using Kind = client::device_reads::ReadOutcome::Kind;
    switch (outcome.kind) {
      case Kind::Values: answer_read(bus, cmd.cmd_id, true, pair_values(kept, outcome.values)); break;
      case Kind::Failed:
        QLOG_WARN(kLogTarget, "批量读取属性失败 domain_did={} err={}", device_id, outcome.error->to_string());
        answer_read(bus, cmd.cmd_id, false, {});
        break;
      case Kind::Busy:
        answer_read(bus, cmd.cmd_id, true, stored_values(client->ctx().state_machine(), cmd.attr_ids));
        break;
      case Kind::Expired: break;  // the requester has its cached values by now
    }
  };
  reads->read(std::move(client), std::move(device), std::move(read), deadline, std::move(done));
}

void complete_attr_read_from_state_machine(const bus_ns::Eventbus& bus, const core::state::StateMachine& states,
                                           const bus_ns::AttrValueReadCmdEvent& cmd) {
  answer_read(bus, cmd.cmd_id, true, stored_values(states, cmd.attr_ids));
}

std::string debug_list(const std::vector<std::string>& ids) {
  std::string out = "[";
  for (std::size_t i = 0; i < ids.size(); ++i) out += (i ? ", " : "") + common::utils::debug_quoted(ids[i]);
  return out + "]";
}

// Resolves and converts a change command, then starts its set task on
// `executor`; never waits.
void on_change_cmd(const asio::any_io_executor& executor, std::shared_ptr<client::MIoTClient> client,
                   bus_ns::Eventbus bus, bus_ns::AttrValueChangeCmdEvent cmd) {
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
    return;
  }
  auto device = client->get_device(*device_id);
  if (!device) {
    QLOG_WARN(kLogTarget, "Device {} not found", *device_id);
    refuse();
    return;
  }
  auto attribute = device->get_attribute(cmd.attr_id);
  if (!attribute) {
    QLOG_WARN(kLogTarget, "Device {} not found attribute {}", *device_id, cmd.attr_id);
    refuse();
    return;
  }
  const auto* miot = dynamic_cast<const MiotAttribute*>(attribute.get());
  if (!miot) {
    QLOG_WARN(kLogTarget, "属性转换失败");
    refuse();
    return;
  }
  nlohmann::json value = std::move(cmd.value);
  if (const auto* converter = miot->unit_conv()) {
    auto converted = converter->from(std::move(value));
    if (!converted) {
      QLOG_WARN(kLogTarget, "单位转换失败: {}", converted.error().to_string());
      refuse();
      return;
    }
    value = std::move(*converted);
  }
  std::vector<MiotProperty> items{MiotProperty{miot->siid(), miot->piid(), std::move(value)}};
  asio::co_spawn(executor, set_task(std::move(items), std::move(device), std::move(*device_id), std::move(client),
                                    std::move(bus), cmd.cmd_id),
                 asio::detached);
}

// Decides a read command by its first id; never waits.
void on_attr_read_cmd(bus_ns::Eventbus bus, std::shared_ptr<client::MIoTClient> client,
                      bus_ns::AttrValueReadCmdEvent cmd) {
  if (cmd.attr_ids.empty()) {
    QLOG_ERROR(kLogTarget, "属性读取 cmd:{} 无 attr_id", cmd.cmd_id);
    return;
  }
  auto device_id = device::domain_did_from_attr_iid(cmd.attr_ids.front());
  if (!device_id) {
    complete_attr_read_from_state_machine(bus, client->ctx().state_machine(), cmd);
    return;
  }
  QLOG_INFO(kLogTarget, "属性读取 cmd:{} domain_did={}, attr_ids={}", cmd.cmd_id, *device_id, debug_list(cmd.attr_ids));
  auto device = client->get_device(*device_id);
  if (!device) {
    QLOG_ERROR(kLogTarget, "读取属性失败设备:{}不存在", *device_id);
    return;
  }
  device_read(std::move(cmd), std::move(device), std::move(bus), std::move(client), std::move(*device_id));
}

}  // namespace

asio::awaitable<void> handle_change_cmd(std::shared_ptr<client::MIoTClient> client, bus_ns::Eventbus bus,
                                        bus_ns::AttrValueChangeCmdEvent cmd) {
  auto executor = co_await asio::this_coro::executor;
  on_change_cmd(executor, std::move(client), std::move(bus), std::move(cmd));
}

asio::awaitable<void> handle_attr_read_cmd(bus_ns::Eventbus bus, std::shared_ptr<client::MIoTClient> client,
                                           bus_ns::AttrValueReadCmdEvent cmd) {
  on_attr_read_cmd(std::move(bus), std::move(client), std::move(cmd));
  co_return;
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
    // Handled here, without a task of their own: neither waits for
    // anything (the device work runs in tasks they start).
    if (auto* change = std::get_if<bus_ns::AttrValueChangeCmdEvent>(&*next)) {
      on_change_cmd(executor, client, bus, std::move(*change));
    } else if (auto* read = std::get_if<bus_ns::AttrValueReadCmdEvent>(&*next)) {
      on_attr_read_cmd(bus, client, std::move(*read));
    }
  }
}

}  // namespace qarno::mijia::integration::core_event
