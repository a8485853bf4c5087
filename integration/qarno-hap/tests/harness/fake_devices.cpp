/*
 * Plays the devices behind the core in tests and forwards core changes to harness bridges.
 * FakeDevices registers `answer` as the command handler of a FakeIntegration, so each read or
 * write command on the core bus reaches it. It replies from per-device behaviours and
 * per-attribute values kept under one mutex, and records every write. ChangeForwarder runs one
 * detached coroutine that reads the core bus and republishes each attribute change on the event
 * bus of every bridge added so far. A weak pointer ties that coroutine's lifetime to the
 * forwarder.
 */
#include "integration/qarno-hap/tests/harness/fake_devices.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

namespace qarno::hap::test {
namespace {

namespace asio = boost::asio;
using core::eventbus::AttrReportEvent;
using core::eventbus::AttrValueChangeCmdEvent;
using core::eventbus::AttrValueChangeResp;
using core::eventbus::AttrValueChangedEvent;
using core::eventbus::AttrValueReadCmdEvent;
using core::eventbus::AttrValueReadRespEvent;
using core::eventbus::CoreEvent;

}  // namespace

// `answer` captures `this`, so the integration's handler must not outlive this object;
// record=false leaves recording to `writes_` here.
FakeDevices::FakeDevices(const asio::any_io_executor& executor, core::eventbus::Eventbus bus) : bus_(std::move(bus)) {
  integration_ = core::testing::FakeIntegration::start(
      executor, bus_, [this](const CoreEvent& command) { return answer(command); }, /*record=*/false);
}

void FakeDevices::set_write_reply(const std::string& did, WriteReply reply) {
  std::lock_guard lock(mutex_);
  // operator[] creates the device entry on first use, starting from the defaults of Device.
  devices_[did].write = reply;
}

void FakeDevices::set_read_reply(const std::string& did, ReadReply reply) {
  std::lock_guard lock(mutex_);
  devices_[did].read = reply;
}

void FakeDevices::set_value(const std::string& attr_id, nlohmann::json value) {
  std::lock_guard lock(mutex_);
  values_[attr_id] = std::move(value);
}

void FakeDevices::report(const std::string& attr_id, nlohmann::json value) {
  // Stores a copy first so later reads answer the reported value, then publishes it as an
  // unsolicited report.
  set_value(attr_id, value);
  bus_.publish(AttrReportEvent{attr_id, std::move(value), 0});
}

std::vector<RecordedWrite> FakeDevices::writes(const std::optional<std::string>& did) const {
  std::lock_guard lock(mutex_);
  // Without a did, all writes are returned in arrival order.
  if (!did) return writes_;
  std::vector<RecordedWrite> out;
  for (const auto& w : writes_)
    if (w.attr_id.starts_with(*did + ".")) out.push_back(w);
  return out;
}

std::size_t FakeDevices::reads() const {
  std::lock_guard lock(mutex_);
  return reads_;
}

// Only called with mutex_ held, as it reads devices_ unlocked.
FakeDevices::Device FakeDevices::device_of(const std::string& attr_id) const {
  // The longest device id the attribute id extends.
  const Device* found = nullptr;
  std::size_t length = 0;
  for (const auto& [did, device] : devices_) {
    // The `>=` and the '.' check pick the deepest match: with devices "a" and "a.b", attribute
    // "a.b.c" resolves to "a.b".
    if (did.size() >= length && attr_id.size() > did.size() && attr_id.starts_with(did) && attr_id[did.size()] == '.') {
      found = &device;
      length = did.size();
    }
  }
  // An attribute of no configured device gets the defaults: accept and report writes, answer
  // reads.
  return found ? *found : Device{};
}

// Returning nullopt sends no reply, so the caller's request is left to time out unless it was
// completed elsewhere.
std::optional<CoreEvent> FakeDevices::answer(const CoreEvent& command) {
  if (const auto* read = std::get_if<AttrValueReadCmdEvent>(&command)) {
    AttrValueReadRespEvent::Values values;
    {
      std::lock_guard lock(mutex_);
      // Counted even when the read ends up unanswered.
      ++reads_;
      for (const auto& id : read->attr_ids) {
        // One silent device among the asked attributes leaves the whole read unanswered.
        if (device_of(id).read == ReadReply::Silent) return std::nullopt;
        auto it = values_.find(id);
        // An attribute without a stored value is answered with an empty optional rather than
        // omitted.
        values.emplace_back(id, it == values_.end() ? std::nullopt : std::optional<nlohmann::json>(it->second));
      }
    }
    return AttrValueReadRespEvent::create(read->cmd_id, "", std::nullopt, true, std::move(values));
  }
  // Every command other than a read is taken to be a write; std::get throws if it is neither.
  const auto& change = std::get<AttrValueChangeCmdEvent>(command);
  WriteReply reply;
  {
    std::lock_guard lock(mutex_);
    // Recorded before the reply is chosen, so refused and silent writes are also listed.
    writes_.push_back({change.attr_id, change.value, change.form});
    reply = device_of(change.attr_id).write;
    // Only accepted writes change what later reads return.
    if (reply == WriteReply::Accept || reply == WriteReply::AcceptAndReport) values_[change.attr_id] = change.value;
  }
  switch (reply) {
    case WriteReply::AcceptAndReport:
      // The answer first, then the device's report of its new value.
      bus_.complete_request(change.cmd_id, AttrValueChangeResp{true});
      bus_.publish(AttrReportEvent{change.attr_id, change.value, 0});
      return std::nullopt;
    case WriteReply::Accept: return AttrValueChangeResp{true};
    case WriteReply::Refuse: return AttrValueChangeResp{false};
    case WriteReply::Silent: return std::nullopt;
  }
  // Reached only for a value outside the enum.
  return std::nullopt;
}

namespace {

// Runs until the bus reports an error other than lag or the forwarder's Targets are gone.
asio::awaitable<void> forward(core::eventbus::Subscriber sub, std::weak_ptr<void> targets_weak,
                              std::function<void(const AttrValueChangedEvent&)> deliver) {
  for (;;) {
    auto event = co_await sub.recv();
    if (!event) {
      // Lag means events were dropped; the loop keeps reading newer ones.
      if (event.error().kind == core::eventbus::RecvError::Kind::Lagged) continue;
      co_return;
    }
    // Checked after each receive, so the task ends at the first event after the forwarder is
    // destroyed.
    if (targets_weak.expired()) co_return;
    if (const auto* changed = std::get_if<AttrValueChangedEvent>(&*event)) deliver(*changed);
  }
}

}  // namespace

ChangeForwarder::ChangeForwarder(const asio::any_io_executor& executor, const core::eventbus::Eventbus& bus)
    : targets_(std::make_shared<Targets>()) {
  // The callback holds only a weak pointer so the coroutine does not keep Targets alive.
  std::weak_ptr<Targets> weak = targets_;
  asio::co_spawn(executor,
                 forward(bus.subscribe(), targets_,
                         [weak](const AttrValueChangedEvent& changed) {
                           // Can still fail between the expiry check in `forward` and this call,
                           // hence the second test.
                           auto targets = weak.lock();
                           if (!targets) return;
                           std::lock_guard lock(targets->mutex);
                           for (const auto& bridge : targets->bridges)
                             for (const auto& [aid, iid] : bridge.accessories.characteristics_of(changed.attr_id))
                               bridge.event_bus.publish(accessory::event::CharValueChanged{iid, aid, changed.value});
                         }),
                 asio::detached);
}

// A bridge receives only changes that arrive after it is added; the context is copied into the
// list.
void ChangeForwarder::add(const accessory::BridgeContext& bridge) {
  std::lock_guard lock(targets_->mutex);
  targets_->bridges.push_back(bridge);
}

}  // namespace qarno::hap::test
