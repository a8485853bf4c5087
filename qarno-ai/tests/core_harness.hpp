#pragma once
// The real core the intents run against: a migrated store in a temporary
// directory, the bus, the state machine, the device registry and the core
// context, plus a stand-in integration that records every write command
// and answers it, refuses it or stays silent, per device.

#include "qarno-core/src/context.hpp"
#include "qarno-core/tests/support/async.hpp"
#include "qarno-core/tests/support/core_fixture.hpp"

#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace qarno::ai::testing {

namespace core = qarno::core;
using core::model::attribute::AttributeAccess;
using core::model::attribute::AttributeType;
using core::model::device::DeviceType;

struct RecordedWrite {
  std::string attr_id;
  nlohmann::json value;
  std::string form;
  friend bool operator==(const RecordedWrite&, const RecordedWrite&) = default;
};

inline void PrintTo(const RecordedWrite& w, std::ostream* os) {
  *os << "{" << w.attr_id << " = " << w.value.dump() << " by " << w.form << "}";
}

enum class Reply { Accept, Refuse, Silent };

class CoreHarness {
 public:
  // Replies of a device that never answers wait this long before the write
  // counts as timed out.
  static constexpr std::chrono::milliseconds kReplyTimeout{300};

  CoreHarness() {
    fake_ = core::testing::FakeIntegration::start(rt_.executor(), bus_,
                                                  [this](const core::eventbus::CoreEvent& cmd) { return answer(cmd); });
  }
  // The runner's threads go first: the stand-in's answers read this object.
  ~CoreHarness() { rt_.stop(); }
  CoreHarness(const CoreHarness&) = delete;
  CoreHarness& operator=(const CoreHarness&) = delete;

  const core::context::CoreContext& ctx() const { return ctx_; }
  core::testing::AsyncRunner& runner() { return rt_; }
  const core::testing::TestStore& store() const { return store_; }

  template <class T>
  T run(boost::asio::awaitable<T> aw) {
    return rt_.run(std::move(aw));
  }

  // Registers a device as an integration would (its states are created).
  core::model::device::DevicePtr add(std::string did, DeviceType type, std::string name,
                                     std::vector<core::model::attribute::AttributePtr> attrs) {
    auto device =
        std::make_shared<core::testing::TestDevice>(std::move(did), std::move(attrs), std::move(type), std::move(name));
    rt_.run(dm_.register_form_entity(device));
    return device;
  }

  // How write commands to the attributes of `did` are answered (Accept by
  // default).
  void set_reply(const std::string& did, Reply reply) {
    std::lock_guard l(mutex_);
    replies_[did] = reply;
  }

  // The write commands received so far, in order.
  std::vector<RecordedWrite> writes() {
    std::vector<RecordedWrite> out;
    for (auto& e : fake_->commands()) {
      if (auto* c = std::get_if<core::eventbus::AttrValueChangeCmdEvent>(&e))
        out.push_back({c->attr_id, c->value, c->form});
    }
    return out;
  }

 private:
  std::optional<core::eventbus::CoreEvent> answer(const core::eventbus::CoreEvent& cmd) {
    if (auto* r = std::get_if<core::eventbus::AttrValueReadCmdEvent>(&cmd)) {
      core::eventbus::AttrValueReadRespEvent::Values pairs;
      for (auto& id : r->attr_ids) pairs.emplace_back(id, std::nullopt);
      return core::eventbus::AttrValueReadRespEvent::create(r->cmd_id, "", std::nullopt, true, std::move(pairs));
    }
    const auto& change = std::get<core::eventbus::AttrValueChangeCmdEvent>(cmd);
    Reply reply = Reply::Accept;
    {
      std::lock_guard l(mutex_);
      for (auto& [did, r] : replies_)
        if (change.attr_id.starts_with(did + ".")) reply = r;
    }
    switch (reply) {
      case Reply::Accept: return core::eventbus::AttrValueChangeResp{true};
      case Reply::Refuse: return core::eventbus::AttrValueChangeResp{false};
      case Reply::Silent: return std::nullopt;
    }
    return std::nullopt;
  }

  core::testing::AsyncRunner rt_{3};
  core::testing::TestStore store_;
  core::eventbus::Eventbus bus_ = core::eventbus::Eventbus::create();
  core::state::StateMachine sm_ =
      core::state::StateMachine::create(rt_.executor(), bus_, store_.state(), kReplyTimeout);
  core::device_manager::DeviceManager dm_ =
      core::device_manager::DeviceManager::create(store_.repositories(), bus_, sm_);
  core::context::CoreContext ctx_ = core::context::CoreContext::create(store_.repositories(), bus_, dm_, sm_, nullptr);
  std::mutex mutex_;
  std::map<std::string, Reply> replies_;  // guarded by mutex_
  std::shared_ptr<core::testing::FakeIntegration> fake_;
};

// An attribute `<did>.attr.<n>` of `type`, readable and writable unless
// `access` says otherwise.
inline core::model::attribute::AttributePtr attr(const std::string& did, int n, AttributeType type,
                                                 std::vector<AttributeAccess> access = {AttributeAccess::Read,
                                                                                        AttributeAccess::Write}) {
  return std::make_shared<core::testing::TestAttribute>(did + ".attr." + std::to_string(n), nullptr, type,
                                                        std::move(access));
}

}  // namespace qarno::ai::testing
