// The hub with a fourth integration that brings stand-in devices, for
// process-level tests that need devices without a Mi Home account or a
// HomeKit bridge: "fixture.lamp" ("Desk Lamp", a light with power,
// brightness and colour temperature) and "fixture.plug" ("Coffee Plug", an
// outlet). Every write command to them is accepted at once and reported
// back as the device's new value; each attribute shows the value its device
// holds as {"value": ...} in its extra data, so the devices API shows what
// the devices were told.

#include "qarno-core/src/eventbus.hpp"
#include "qarno-core/tests/support/core_fixture.hpp"
#include "qarno-server/src/runtime.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include <chrono>
#include <mutex>

namespace {

namespace core = qarno::core;
using core::model::attribute::AttributeType;
using core::model::device::DeviceType;

// An attribute whose extra data mirrors the value its device holds.
class MirrorAttribute final : public core::testing::TestAttribute {
 public:
  MirrorAttribute(std::string iid, nlohmann::json initial, AttributeType type)
      : TestAttribute(std::move(iid), initial, type), value_(std::move(initial)) {}
  nlohmann::json extra_data() const override { return nlohmann::json{{"value", held()}}; }

  nlohmann::json held() const {
    std::lock_guard lock(mutex_);
    return value_;
  }
  void hold(nlohmann::json value) {
    std::lock_guard lock(mutex_);
    value_ = std::move(value);
  }

 private:
  mutable std::mutex mutex_;
  nlohmann::json value_;  // guarded by mutex_
};

// A device whose attributes form one service of the device's own kind.
class FixtureDevice final : public core::testing::TestDevice {
 public:
  FixtureDevice(std::string did, std::vector<core::model::attribute::AttributePtr> attrs, DeviceType type,
                std::string name, core::model::service::ServiceType service)
      : TestDevice(std::move(did), attrs, std::move(type), std::move(name)),
        service_{"main", std::move(attrs), service} {}
  std::vector<core::model::service::ServiceInstance> services() const override { return {service_}; }

 private:
  core::model::service::ServiceInstance service_;
};

class FixtureIntegration final : public core::integration::Integration {
 public:
  explicit FixtureIntegration(core::context::CoreContext ctx) : ctx_(std::move(ctx)) {}

  boost::asio::awaitable<core::integration::IntegrationResult> setup() override {
    co_return core::integration::IntegrationResult{};
  }

  boost::asio::awaitable<core::integration::IntegrationResult> start() override {
    using core::model::service::ServiceType;
    auto lamp = device("fixture.lamp", DeviceType::Kind::Lightbulb, "Desk Lamp", ServiceType::Lightbulb,
                       {{1, false, AttributeType::PowerState},
                        {2, 100, AttributeType::Brightness},
                        {3, 250, AttributeType::ColorTemperature}});
    auto plug = device("fixture.plug", DeviceType::Kind::Outlet, "Coffee Plug", ServiceType::Outlet,
                       {{1, false, AttributeType::PowerState}});
    // Answers commands before the devices ask for their first values.
    boost::asio::co_spawn(co_await boost::asio::this_coro::executor, serve(ctx_.eventbus(), attributes_,
                                                                           ctx_.eventbus().subscribe()),
                          boost::asio::detached);
    co_await ctx_.device_manager().register_form_entity(lamp);
    co_await ctx_.device_manager().register_form_entity(plug);
    co_return core::integration::IntegrationResult{};
  }

 private:
  struct Spec {
    int n;
    nlohmann::json initial;
    AttributeType type;
  };
  using Attributes = std::shared_ptr<std::map<std::string, std::shared_ptr<MirrorAttribute>>>;

  core::model::device::DevicePtr device(const std::string& did, DeviceType type, std::string name,
                                        core::model::service::ServiceType service, std::vector<Spec> specs) {
    std::vector<core::model::attribute::AttributePtr> attrs;
    for (auto& s : specs) {
      auto a = std::make_shared<MirrorAttribute>(did + ".attr." + std::to_string(s.n), s.initial, s.type);
      (*attributes_)[a->iid()] = a;
      attrs.push_back(a);
    }
    return std::make_shared<FixtureDevice>(did, std::move(attrs), std::move(type), std::move(name), service);
  }

  static boost::asio::awaitable<void> serve(core::eventbus::Eventbus bus, Attributes attributes,
                                            core::eventbus::Subscriber events) {
    for (;;) {
      auto event = co_await events.recv();
      if (!event) {
        if (event.error().kind == core::eventbus::RecvError::Kind::Lagged) continue;
        co_return;
      }
      if (auto* change = std::get_if<core::eventbus::AttrValueChangeCmdEvent>(&*event)) {
        auto it = attributes->find(change->attr_id);
        if (it == attributes->end()) continue;
        it->second->hold(change->value);
        bus.complete_request(change->cmd_id, core::eventbus::AttrValueChangeResp{true});
        const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
            std::chrono::system_clock::now().time_since_epoch());
        bus.publish(core::eventbus::AttrReportEvent{change->attr_id, change->value,
                                                    static_cast<std::uint64_t>(now.count())});
      } else if (auto* read = std::get_if<core::eventbus::AttrValueReadCmdEvent>(&*event)) {
        core::eventbus::AttrValueReadRespEvent::Values values;
        bool ours = false;
        for (const auto& id : read->attr_ids) {
          auto it = attributes->find(id);
          ours = ours || it != attributes->end();
          values.emplace_back(id, it == attributes->end() ? std::nullopt : std::optional(it->second->held()));
        }
        if (ours)
          bus.complete_request(read->cmd_id, core::eventbus::AttrValueReadRespEvent::create(
                                                 read->cmd_id, "", std::nullopt, true, std::move(values)));
      }
    }
  }

  core::context::CoreContext ctx_;
  Attributes attributes_ = std::make_shared<std::map<std::string, std::shared_ptr<MirrorAttribute>>>();
};

}  // namespace

int main() {
  return qarno::server::run_process({[](const core::context::CoreContext& ctx) {
    return std::make_unique<FixtureIntegration>(ctx);
  }});
}
