// The Mi Home runtime end to end: gateway rows start against mosquitto and
// the fake cloud, enabled devices become core devices, core commands reach
// the fake central gateway and are answered, device reports become core
// events and stored values, connection changes move the flags.

#include "integration/qarno-mijia/src/device/miot_device.hpp"
#include "integration/qarno-mijia/src/integration/core_event.hpp"
#include "integration/qarno-mijia/src/integration/miot_event.hpp"
#include "integration/qarno-mijia/tests/lan_peer.hpp"
#include "integration/qarno-mijia/tests/runtime_fixture.hpp"
#include "tests/support/log_capture.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_future.hpp>

#include <future>
#include <set>

namespace qarno::mijia::testing {
namespace {

using namespace std::chrono_literals;
using ::testing::Contains;
using qarno::common::Json;
namespace bus = qarno::core::eventbus;
namespace gw = db::entity::mijia_gateway;
using Kind = event::MiotEvent::Kind;

std::shared_ptr<device::MiotDeviceEntity> lamp(const Runtime& rt) { return rt.client()->get_device(kDid); }

// The RPC requests of one method the central gateway received.
std::vector<Json> requests_of(FakeCentralGateway& central, const std::string& method) {
  std::vector<Json> out;
  for (const auto& text : central.requests()) {
    auto j = Json::parse(text, nullptr, false);
    if (j.is_object() && j["rpc"]["method"] == method) out.push_back(j);
  }
  return out;
}

TEST(MijiaRuntime, LocalGatewayDeviceBecomesACoreDeviceAndWritesRoundTrip) {
  qarno::testing::LogCapture logs;
  Runtime rt;
  rt.start();

  auto core_device = rt.ctx().device_manager().get_dev("mijia.1001");
  ASSERT_TRUE(core_device);
  std::set<std::string> ids;
  for (const auto& a : core_device->attributes()) ids.insert(a->iid());
  EXPECT_EQ(ids, (std::set<std::string>{kPower, kBrightness, kColorTemp}));
  EXPECT_EQ(core_device->info().manufacturer, "Qarno Lights");
  EXPECT_EQ(core_device->device_type().to_string(), "Lightbulb");
  EXPECT_EQ(logs.count("启动米家网关:成功 gw1"), 1u) << logs.all();
  EXPECT_EQ(logs.count("订阅设备:成功 1001"), 1u);
  EXPECT_EQ(logs.count("启动设备成功:gw1"), 1u);
  // Subscribed as it started. Whether the connection's own event also finds
  // the device (and sets its other flag) depends on which ran first.
  EXPECT_TRUE(lamp(rt)->status().local_subscribed);
  EXPECT_TRUE(eventually([&] { return rt.client()->get_gateway(kVdid)->local_connected.load(); }));
  EXPECT_TRUE(rt.client()->cert_refresh_registered(kVdid));

  // 250 mired goes out as 4000 kelvin; the read-back stores the value.
  auto written = rt.run(rt.states().write_attribute_sync(kColorTemp, 250, "hap"));
  EXPECT_TRUE(written.has_value());
  auto sets = requests_of(rt.central(), "set_properties");
  ASSERT_FALSE(sets.empty());
  EXPECT_EQ(sets.back()["rpc"]["params"],
            Json::parse(R"([{"did":"1001","piid":3,"siid":2,"value":4000}])"));
  EXPECT_TRUE(eventually([&] { return rt.states().read_attr(kColorTemp) == Json(250); }));
  EXPECT_TRUE(eventually([&] { return rt.store().raw(kColorTemp) == std::optional<std::string>("250"); }));

  // The gateway refuses the item: the write answers false.
  rt.central().set_responder([](const Json& request) {
    Json result = Json::array();
    for (const auto& p : request["rpc"]["params"])
      result.push_back({{"siid", p["siid"]}, {"piid", p["piid"]}, {"code", -4004}});
    return FakeCentralGateway::Reply{Json{{"id", request["rpc"]["id"]}, {"result", result}}};
  });
  auto refused = rt.run(rt.states().write_attribute_sync(kPower, true, "hap"));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), qarno::core::state::WriteError::Refused);

  // A value the converter refuses is answered false at once, not left to
  // the requester's time-out.
  const auto before = std::chrono::steady_clock::now();
  auto unconvertible = rt.run(rt.states().write_attribute_sync(kColorTemp, "warm", "hap"));
  ASSERT_FALSE(unconvertible.has_value());
  EXPECT_EQ(unconvertible.error(), qarno::core::state::WriteError::Refused);
  EXPECT_LT(std::chrono::steady_clock::now() - before, 1500ms);
  EXPECT_EQ(logs.count("单位转换失败: Unit conversion error: Invalid value"), 1u) << logs.all();
}

TEST(MijiaRuntime, ReadAnswersPairValuesWithIdsByProperty) {
  Runtime rt;
  rt.start();
  // The gateway leaves out the failed item and answers the rest in reverse.
  rt.central().set_responder([](const Json& request) {
    Json result = Json::array();
    for (const auto& p : request["rpc"]["params"]) {
      if (p["piid"] == 1) continue;
      result.insert(result.begin(), Json{{"siid", p["siid"]}, {"piid", p["piid"]}, {"code", 0},
                                         {"value", p["piid"] == 2 ? Json(55) : Json(4000)}});
    }
    return FakeCentralGateway::Reply{Json{{"id", request["rpc"]["id"]}, {"result", result}}};
  });
  auto answer = rt.run(rt.bus().request(
      [](std::uint64_t id) -> bus::CoreEvent { return bus::AttrValueReadCmdEvent{id, {kPower, kBrightness, kColorTemp}}; },
      2s));
  ASSERT_TRUE(answer.has_value());
  const auto& resp = std::get<bus::AttrValueReadRespEvent>(*answer);
  EXPECT_TRUE(resp.success);
  ASSERT_TRUE(resp.values.has_value());
  const bus::AttrValueReadRespEvent::Values expected{{kBrightness, Json(55)}, {kColorTemp, Json(250)}};
  EXPECT_EQ(*resp.values, expected);

  // A first id without ".attr." is answered from the state machine.
  auto from_state = rt.run(rt.bus().request(
      [](std::uint64_t id) -> bus::CoreEvent { return bus::AttrValueReadCmdEvent{id, {"virtual.x", kColorTemp}}; }, 2s));
  ASSERT_TRUE(from_state.has_value());
  const auto& state_resp = std::get<bus::AttrValueReadRespEvent>(*from_state);
  EXPECT_TRUE(state_resp.success);
  EXPECT_EQ(state_resp.values->at(0).second, Json(nullptr));
  EXPECT_EQ(state_resp.values->at(1).second, rt.states().read_attr(kColorTemp));
}

TEST(MijiaRuntime, NotificationBecomesReportChangeAndStoredValue) {
  Runtime rt;
  rt.start();
  ASSERT_TRUE(lamp(rt)->status().local_subscribed);
  auto sub = rt.bus().subscribe();
  rt.central().notify(kDid, 2, 2, R"({"did":"1001","siid":2,"piid":2,"type":"","value":42,"timestamp":5})");
  std::optional<bus::AttrReportEvent> report;
  std::optional<bus::AttrValueChangedEvent> changed;
  rt.run([&]() -> boost::asio::awaitable<void> {
    while (!report || !changed) {
      auto e = co_await sub.recv();
      if (!e) co_return;
      if (auto* r = std::get_if<bus::AttrReportEvent>(&*e); r && r->attr_id == kBrightness && r->value == 42)
        report = *r;
      if (auto* c = std::get_if<bus::AttrValueChangedEvent>(&*e); c && c->attr_id == kBrightness) changed = *c;
    }
  }());
  ASSERT_TRUE(report && changed);
  EXPECT_EQ(report->attr_id, kBrightness);
  EXPECT_EQ(report->value, 42);
  // The local client stamps notifications with its own clock. time() reads
  // the coarse clock, which can still show the previous second.
  const auto now = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
  EXPECT_LE(report->timestamp, now);
  EXPECT_GE(report->timestamp + 60, now);
  EXPECT_EQ(changed->value, 42);
  EXPECT_TRUE(eventually([&] { return rt.store().raw(kBrightness) == std::optional<std::string>("42"); }));
}

TEST(MijiaRuntime, DisconnectClearsTheGroupsFlagsAndReconnectSubscribesAgain) {
  qarno::testing::LogCapture logs;
  Runtime rt;
  rt.start();
  auto bounce = [&] {
    rt.broker().broker().stop();
    ASSERT_TRUE(eventually([&] {
      return !rt.client()->get_gateway(kVdid)->local_connected.load() && !lamp(rt)->status().lan_subscribed;
    }));
    rt.broker().broker().start();
    ASSERT_TRUE(eventually([&] { return lamp(rt)->status().lan_subscribed; }, 20s)) << logs.all();
    EXPECT_TRUE(rt.client()->get_gateway(kVdid)->local_connected.load());
  };
  bounce();
  EXPECT_THAT(logs.lines_of("qarno_mijia::integration::miot_event"),
              Contains(::testing::HasSubstr("设备断开连接: gw1,设备全部去掉订阅状态,groupId:")));
  // The loss clears the flag the reconnection set; the next one sets it again.
  bounce();
  // The new subscription delivers (the fake gateway's own connection died
  // with the broker; a new peer plays it).
  qarno::testing::MqttTestClient peer({.client_id = "central-again", .port = rt.broker().plain_port()});
  client::mqtt::mips::MipsMessage m;
  m.payload = R"({"did":"1001","siid":2,"piid":1,"type":"","value":true})";
  const auto bytes = m.pack();
  ASSERT_TRUE(eventually([&] {
    peer.publish("master/appMsg/notify/iot/1001/property/2.1", std::string(bytes.begin(), bytes.end()));
    return eventually([&] { return rt.states().read_attr(kPower) == Json(true); }, 200ms);
  }));
  // Reconnections register the certificate check once.
  EXPECT_EQ(rt.client()->cert_jobs_started(), 1u);
}

TEST(MijiaRuntime, CloudGatewayDeviceIsSubscribedWhenItStarts) {
  Runtime rt({.connect_type = gw::ConnectType::Cloud});
  rt.account().routes().on("/app/v2/miotspec/prop/get", R"({"code":0,"result":[]})");
  rt.start();
  EXPECT_TRUE(lamp(rt)->status().cloud_subscribed);
  EXPECT_FALSE(lamp(rt)->status().local_subscribed);
  EXPECT_TRUE(rt.client()->group_gateways().values().empty());
  qarno::testing::MqttTestClient peer({.client_id = "cloud-peer", .port = rt.broker().plain_port()});
  ASSERT_TRUE(eventually([&] {
    peer.publish("device/1001/up/properties_changed/2/1", R"({"params":{"siid":2,"piid":1,"value":true}})");
    return eventually([&] { return rt.states().read_attr(kPower) == Json(true); }, 200ms);
  }));
}

// However a gateway goes (a stop, a restart), its devices' subscription
// flags go with its connection, as after a loss: the connection that comes
// next subscribes every device again and its reports reach the core, in
// Local and in Cloud mode. A second connected event of that same live
// connection still skips what is subscribed.
TEST(MijiaRuntime, AfterEveryStopAndRestartTheNextConnectionSubscribesTheDevicesAgain) {
  for (const auto type : {gw::ConnectType::Local, gw::ConnectType::Cloud}) {
    const bool cloud = type == gw::ConnectType::Cloud;
    SCOPED_TRACE(cloud ? "Cloud" : "Local");
    qarno::testing::LogCapture logs;
    Runtime rt({.connect_type = type});
    if (cloud) rt.account().routes().on("/app/v2/miotspec/prop/get", R"({"code":0,"result":[]})");
    rt.start();
    const auto client = rt.client();
    auto subscribed = [&] {
      const auto s = lamp(rt)->status();
      return cloud ? s.cloud_subscribed : s.lan_subscribed;
    };
    // What the gateway's side publishes when the brightness changes.
    qarno::testing::MqttTestClient cloud_peer({.client_id = "cloud-peer", .port = rt.broker().plain_port()});
    auto report = [&](int value) {
      const std::string v = std::to_string(value);
      if (cloud)
        cloud_peer.publish("device/1001/up/properties_changed/2/2", R"({"params":{"siid":2,"piid":2,"value":)" + v + "}}");
      else
        rt.central().notify(kDid, 2, 2, R"({"did":"1001","siid":2,"piid":2,"type":"","value":)" + v + "}");
    };
    // Reported until it arrives: a report sent before the new connection's
    // subscription is lost to it, as to any subscriber.
    auto reaches_core = [&](int value) {
      return eventually([&] {
        report(value);
        return eventually([&] { return rt.states().read_attr(kBrightness) == Json(value); }, 200ms);
      });
    };
    // At start-up the device subscribes itself (it starts after its
    // gateway's first connected event); every later connection does it.
    ASSERT_TRUE(reaches_core(10)) << logs.all();

    for (const int value : {20, 30, 40}) {
      ASSERT_TRUE(rt.run(client->restart_gateway(kVdid)).has_value());
      EXPECT_TRUE(reaches_core(value)) << "restart before " << value << "\n" << logs.all();
    }
    rt.run(client->stop_gateway(kVdid));
    EXPECT_FALSE(subscribed()) << "a stopped gateway's subscriptions are gone with it";
    ASSERT_TRUE(rt.run(client->restart_gateway(kVdid)).has_value());
    EXPECT_TRUE(reaches_core(50)) << logs.all();

    // The live connection announced again: nothing is subscribed twice.
    ASSERT_TRUE(eventually(subscribed));
    const std::string skipped = cloud ? "设备属性已订阅 cloud: 1001" : "设备属性已订阅lan:1001";
    const std::string made = cloud ? "Cloud MQTT 已订阅 property: device/1001/up/properties_changed/#"
                                   : "开始订阅topic:master/appMsg/notify/iot/1001/property/#";
    const auto subscriptions = logs.count(made);
    const auto skips = logs.count(skipped);
    auto again = cloud ? event::MiotEvent::mips_cloud_connected(kVdid)
                       : event::MiotEvent::mips_local_connected({kVdid});
    ASSERT_TRUE(rt.run(client->event_sender().send(std::move(again))).has_value());
    EXPECT_TRUE(eventually([&] { return logs.count(skipped) == skips + 1; })) << logs.all();
    EXPECT_EQ(logs.count(made), subscriptions);
    EXPECT_TRUE(subscribed());
  }
}

// Holds the first call that reaches one lifecycle step, once armed, until
// the test lets it go; later calls and other steps pass.
class StepHold {
 public:
  explicit StepHold(std::string step) : state_(std::make_shared<State>()) { state_->step = std::move(step); }

  std::function<boost::asio::awaitable<void>(std::string, std::string)> hook() const {
    return [state = state_](std::string step, std::string) { return hold(state, std::move(step)); };
  }
  void arm() { state_->armed.store(true); }
  bool reached() const { return state_->reached.load(); }
  void release() { state_->released.store(true); }

 private:
  struct State {
    std::string step;
    std::atomic<bool> armed{false};
    std::atomic<bool> taken{false};
    std::atomic<bool> reached{false};
    std::atomic<bool> released{false};
  };
  static boost::asio::awaitable<void> hold(std::shared_ptr<State> state, std::string step) {
    if (step != state->step || !state->armed.load() || state->taken.exchange(true)) co_return;
    state->reached.store(true);
    co_await qarno::testing::co_eventually([&state] { return state->released.load(); });
  }
  std::shared_ptr<State> state_;
};

enum class GatewayCall { Stop, Restart, Delete };

// A gateway call as its route makes it, its outcome as the route answers it.
boost::asio::awaitable<tl::expected<void, MIoTError>> gateway_call(std::shared_ptr<client::MIoTClient> client,
                                                                   GatewayCall call) {
  switch (call) {
    case GatewayCall::Stop:
      co_await client->stop_gateway(kVdid);
      co_return tl::expected<void, MIoTError>{};
    case GatewayCall::Restart:
      co_return co_await client->restart_gateway(kVdid);
    case GatewayCall::Delete: {
      auto deleted = co_await client->delete_gateway(kVdid);
      if (!deleted) co_return tl::unexpected(std::move(deleted.error()));
      co_return tl::expected<void, MIoTError>{};
    }
  }
  co_return tl::expected<void, MIoTError>{};
}

// Two calls for one Local gateway made at once (the second while the first
// is held at the step where, unserialised, the second got in: a stop or a
// delete whose old gateway has left the map but not yet cleared its
// devices' flags; a restart whose new gateway is in the map but not yet
// started) run one after the other: the later decides, and each answers
// success only when the state it names holds. Unserialised, the second call
// ran to its end meanwhile and left a new connection with no device
// subscribed, a gateway running without its row, or a first restart
// answering MqttNotConnected.
TEST(MijiaRuntime, TwoCallsForOneGatewayAtOnceRunOneAfterTheOther) {
  struct Case {
    const char* name;
    const char* held_step;
    GatewayCall first;
    bool second_ok;  // the second call is a restart
    bool runs_after;
  };
  const Case cases[] = {
      {"stop, restart", "retiring", GatewayCall::Stop, true, true},
      {"delete, restart", "retiring", GatewayCall::Delete, false, false},
      {"restart, restart", "starting", GatewayCall::Restart, true, true},
  };
  // A failed assertion ends its case, not the others.
  auto run_case = [](const Case& c) {
    SCOPED_TRACE(c.name);
    qarno::testing::LogCapture logs;
    StepHold hold(c.held_step);
    Runtime rt({.lifecycle_step = hold.hook()});
    rt.start();
    const auto client = rt.client();
    auto reaches_core = [&](int value) {
      return eventually([&] {
        rt.central().notify(kDid, 2, 2,
                            R"({"did":"1001","siid":2,"piid":2,"type":"","value":)" + std::to_string(value) + "}");
        return eventually([&] { return rt.states().read_attr(kBrightness) == Json(value); }, 200ms);
      });
    };
    ASSERT_TRUE(reaches_core(10)) << logs.all();
    // A connected event handled to its end: the device subscribed or skipped.
    auto connects_handled = [&] {
      return logs.count("设备属性已订阅lan:1001") + logs.count("开始订阅topic:master/appMsg/notify/iot/1001/property/#");
    };
    const auto handled_before = connects_handled();

    hold.arm();
    auto first = boost::asio::co_spawn(rt.executor(), gateway_call(client, c.first), boost::asio::use_future);
    const qarno::testing::OnScopeExit let_go([&] { hold.release(); });
    ASSERT_TRUE(eventually([&] { return hold.reached(); }));
    auto second =
        boost::asio::co_spawn(rt.executor(), gateway_call(client, GatewayCall::Restart), boost::asio::use_future);
    // The second call waits for the first, or (unserialised) has run to its
    // end and its connection's event has been handled.
    ASSERT_TRUE(eventually([&] {
      return client->gateway_lock_users(kVdid) == 2 ||
             (second.wait_for(0s) == std::future_status::ready && connects_handled() > handled_before);
    })) << logs.all();
    hold.release();
    ASSERT_EQ(first.wait_for(30s), std::future_status::ready);
    ASSERT_EQ(second.wait_for(30s), std::future_status::ready);
    const auto first_answer = first.get();
    const auto second_answer = second.get();
    EXPECT_TRUE(first_answer.has_value()) << first_answer.error().debug_string();
    EXPECT_EQ(second_answer.has_value(), c.second_ok)
        << (second_answer ? std::string("ok") : second_answer.error().debug_string());
    EXPECT_EQ(client->gateway_lock_users(kVdid), 0u);

    if (c.runs_after) {
      auto running = client->get_gateway(kVdid);
      ASSERT_TRUE(running);
      EXPECT_FALSE(running->stopped());
      EXPECT_EQ(client->gateways().size(), 1u);
      ASSERT_EQ(client->group_gateways().size(), 1u);
      EXPECT_EQ(client->group_gateways().values().front(), running);
      EXPECT_TRUE(eventually([&] { return running->local_connected.load() && lamp(rt)->status().lan_subscribed; }))
          << logs.all();
      EXPECT_TRUE(reaches_core(20)) << logs.all();
    } else {
      if (!second_answer) {
        EXPECT_EQ(second_answer.error().to_string(),
                  MIoTError(qarno::repository::errors::RepositoryError::record_not_found("gateway: gw1")).to_string());
      }
      EXPECT_FALSE(client->get_gateway(kVdid));
      EXPECT_EQ(client->gateways().size(), 0u);
      EXPECT_EQ(client->group_gateways().size(), 0u);
      EXPECT_FALSE(rt.repository()->gateway.find_by_virtual_did(kVdid).value().has_value());
      EXPECT_FALSE(rt.repository()->device.find_by_did(kDid).value().has_value());
    }
  };
  for (const auto& c : cases) run_case(c);
}

// Events of a stopped gateway instance that arrive after its successor runs
// (held in its connection's forwarder or in the MIoT queue meanwhile) touch
// nothing: the successor stays connected and its devices subscribed, and a
// late connected event subscribes nothing a second time.
TEST(MijiaRuntime, AStoppedGatewaysLateEventsLeaveItsSuccessorAlone) {
  for (const auto type : {gw::ConnectType::Local, gw::ConnectType::Cloud}) {
    const bool cloud = type == gw::ConnectType::Cloud;
    SCOPED_TRACE(cloud ? "Cloud" : "Local");
    qarno::testing::LogCapture logs;
    Runtime rt({.connect_type = type});
    if (cloud) rt.account().routes().on("/app/v2/miotspec/prop/get", R"({"code":0,"result":[]})");
    rt.start();
    const auto client = rt.client();
    const std::uint64_t stopped_instance = client->get_gateway(kVdid)->instance();
    ASSERT_TRUE(rt.run(client->restart_gateway(kVdid)).has_value());
    const auto successor = client->get_gateway(kVdid);
    ASSERT_NE(successor->instance(), stopped_instance);
    auto connected = [&] { return cloud ? successor->cloud_connected.load() : successor->local_connected.load(); };
    auto subscribed = [&] {
      const auto s = lamp(rt)->status();
      return cloud ? s.cloud_subscribed : s.lan_subscribed;
    };
    ASSERT_TRUE(eventually([&] { return connected() && subscribed(); })) << logs.all();
    const std::string made = cloud ? "Cloud MQTT 已订阅 property: device/1001/up/properties_changed/#"
                                   : "开始订阅topic:master/appMsg/notify/iot/1001/property/#";
    const auto subscriptions = logs.count(made);

    // What the stopped instance's connections send, as they send it.
    const auto late = client->event_sender().stamped(stopped_instance);
    std::vector<event::MiotEvent> events;
    if (cloud) {
      events = {event::MiotEvent::mips_cloud_disconnected(kVdid), event::MiotEvent::mips_cloud_reconnected(kVdid)};
    } else {
      events = {event::MiotEvent::mips_local_disconnected(kVdid), event::MiotEvent::mips_reconnected(kVdid),
                event::MiotEvent::mips_local_connected({kVdid})};
    }
    for (auto& e : events) ASSERT_TRUE(rt.run(late.send(std::move(e))).has_value());
    // Handled in order: once this report is stored, so are they.
    event::PropertyReportEvent marker{.did = kDid, .siid = 2, .piid = 2, .type = "", .value = 66};
    ASSERT_TRUE(rt.run(client->event_sender().send(event::MiotEvent::property_report(marker))).has_value());
    ASSERT_TRUE(eventually([&] { return rt.states().read_attr(kBrightness) == Json(66); })) << logs.all();

    EXPECT_EQ(client->get_gateway(kVdid), successor);
    EXPECT_TRUE(connected());
    EXPECT_TRUE(subscribed());
    EXPECT_EQ(logs.count(made), subscriptions) << logs.all();
    EXPECT_EQ(logs.count_prefix("忽略已停止网关实例的连接事件: gw1"), events.size()) << logs.all();
  }
}

// Which transport serves a request: the LAN only for a Cloud gateway's device
// with a LAN model number that the LAN transport saw online. The LAN table is
// empty, so the LAN path answers DeviceNotFound, while the cloud path asks
// the fake cloud.
TEST(MijiaRuntime, LanRouteOnlyForOnlineLanModelsOfCloudGateways) {
  struct Case {
    const char* did;
    std::int64_t pid;
    bool online;
    bool lan;
  };
  const Case cases[] = {{"2001", 8, true, true},   {"2002", 8, false, false}, {"2003", 0, true, true},
                        {"2004", 12, true, true},  {"2005", 23, true, true},  {"2006", 5, true, false},
                        {"2007", 24, true, false}};
  Runtime rt({.connect_type = gw::ConnectType::Cloud, .with_device = false});
  rt.account().routes().on("/app/v2/miotspec/prop/get", R"({"code":0,"result":[{"did":"x","siid":2,"piid":1,"value":true,"code":0}]})");
  for (const auto& c : cases) {
    auto row = rt.device_row(c.did);
    row.pid = c.pid;
    ASSERT_TRUE(rt.repository()->device.insert(row).has_value());
  }
  rt.start();
  auto client = rt.client();
  // Registered with the core: their first reads are over.
  ASSERT_TRUE(eventually([&] {
    for (const auto& c : cases)
      if (!rt.states().read_attr(std::string("mijia.") + c.did + ".attr.2.3")) return false;
    return true;
  }));
  for (const auto& c : cases) {
    if (!c.online) continue;
    auto sent = rt.run(client->event_sender().send(
        event::MiotEvent::lan_device_status({static_cast<std::uint32_t>(std::stoul(c.did)), true, false})));
    ASSERT_TRUE(sent.has_value());
    ASSERT_TRUE(eventually([&] { return client->get_device(c.did)->status().online; }));
  }
  for (const auto& c : cases) {
    const auto asked = rt.account().requests_to("/app/v2/miotspec/prop/get");
    auto read = rt.run(client->get_properties(std::string("mijia.") + c.did, {{2, 1}}));
    if (c.lan) {
      ASSERT_FALSE(read.has_value()) << c.did;
      EXPECT_EQ(read.error().kind(), MIoTError::Kind::DeviceNotFound) << c.did;
      EXPECT_EQ(rt.account().requests_to("/app/v2/miotspec/prop/get"), asked) << c.did;
    } else {
      EXPECT_TRUE(read.has_value()) << c.did;
      EXPECT_EQ(rt.account().requests_to("/app/v2/miotspec/prop/get"), asked + 1) << c.did;
    }
  }
  EXPECT_EQ(rt.run(client->get_properties(kDid, {{2, 1}})).error().kind(), MIoTError::Kind::DeviceNotFound);
}

TEST(MijiaRuntime, LocalGatewayDevicesNeverTakeTheLan) {
  Runtime rt({.pid = 8});
  rt.start();
  auto client = rt.client();
  ASSERT_TRUE(rt.run(client->event_sender().send(event::MiotEvent::lan_device_status({1001, true, false}))));
  ASSERT_TRUE(eventually([&] { return lamp(rt)->status().online; }));
  const auto before = requests_of(rt.central(), "get_properties").size();
  auto read = rt.run(client->get_properties("mijia.1001", {{2, 2}}));
  ASSERT_TRUE(read.has_value()) << read.error().debug_string();
  EXPECT_EQ(requests_of(rt.central(), "get_properties").size(), before + 1);
}

TEST(MijiaRuntime, GatewayRowsStartOrAreSkippedWithTheirLogLines) {
  qarno::testing::LogCapture logs;
  Runtime rt({.with_device = false});
  auto add = [&](std::string vdid, auto change) {
    auto row = rt.gateway_row();
    row.virtual_did = std::move(vdid);
    change(row);
    ASSERT_TRUE(rt.repository()->gateway.insert(row).has_value());
  };
  add("gwInit", [](gw::Model& r) { r.status = gw::GatewayStatus::Init; });
  add("gwExpired", [](gw::Model& r) { r.status = gw::GatewayStatus::Expired; });
  add("gwUid0", [](gw::Model& r) { r.uid = 0; });
  add("gwNoLocal", [](gw::Model& r) { r.local_info.reset(); });
  add("gwDisabled", [](gw::Model& r) {
    r.disabled = true;
    r.local_info.reset();
  });
  rt.start();
  auto client = rt.client();
  ASSERT_TRUE(eventually([&] { return logs.count("米家集成无设备") == 1; })) << logs.all();

  std::set<std::string> running;
  for (const auto& g : client->gateways().values()) running.insert(*g->virtual_did());
  EXPECT_EQ(running, (std::set<std::string>{"gw1", "gwNoLocal"}));
  EXPECT_EQ(client->group_gateways().size(), 1u);
  EXPECT_FALSE(client->get_gateway("gwNoLocal")->local());
  EXPECT_FALSE(client->get_gateway("gwNoLocal")->cloud());
  EXPECT_EQ(logs.count("米家网关:gwExpired已过期"), 1u);
  EXPECT_EQ(logs.count("米家网关:gwNoLocal本地信息为空"), 1u);
  EXPECT_EQ(logs.count("加载用户信息"), 1u);
  EXPECT_EQ(logs.count_prefix("加载网关用户信息失败: "), 1u);
  EXPECT_EQ(logs.count_prefix("构建米家网关失败: "), 3u);
  EXPECT_EQ(logs.count_prefix("启动米家网关失败: "), 3u);
  EXPECT_EQ(logs.count_prefix("启动米家网关失败: ApiError(\"米家网关:gwInit未就绪(Init)\")"), 1u) << logs.all();

  // A disabled row starts on restart; a missing row fails and stays stopped.
  ASSERT_TRUE(rt.run(client->restart_gateway("gwDisabled")).has_value());
  EXPECT_TRUE(client->get_gateway("gwDisabled"));
  auto missing = rt.run(client->restart_gateway("nope"));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().to_string(), MIoTError(qarno::repository::errors::RepositoryError::record_not_found(
                                                       "gateway: nope")).to_string());

  // Stop and restart keep both maps in step.
  rt.run(client->stop_gateway("gw1"));
  EXPECT_FALSE(client->get_gateway("gw1"));
  EXPECT_EQ(client->group_gateways().size(), 0u);
  rt.run(client->stop_gateway("gw1"));
  ASSERT_TRUE(rt.run(client->restart_gateway("gw1")).has_value());
  EXPECT_TRUE(client->get_gateway("gw1"));
  EXPECT_EQ(client->group_gateways().size(), 1u);
  ASSERT_TRUE(rt.run(client->restart_gateway("gw1")).has_value());
  EXPECT_EQ(client->group_gateways().values().front(), client->get_gateway("gw1"));

  client->register_daily_mqtt_user_cert_refresh("gwX");
  client->register_daily_mqtt_user_cert_refresh("gwX");
  EXPECT_TRUE(eventually([&] { return client->cert_refresh_registered("gw1"); }));
  EXPECT_EQ(client->cert_jobs_started(), 2u);  // gw1 (connected) and gwX
}

TEST(MijiaRuntime, DeviceLookupPrefixesBareIds) {
  Runtime rt;
  rt.start();
  auto client = rt.client();
  struct Case {
    const char* id;
    bool found;
  };
  for (const auto& c : {Case{"1001", true}, Case{"mijia.1001", true}, Case{"", false}, Case{"mijia", false},
                        Case{"mijia1001", false}, Case{"mij", false}})
    EXPECT_EQ(client->get_device(c.id) != nullptr, c.found) << c.id;
}

// Events the loop must take without touching anything else.
TEST(MijiaRuntime, EventLoopDropsWhatItCannotPlace) {
  qarno::testing::LogCapture logs;
  Runtime rt;
  rt.start();
  auto client = rt.client();
  auto handle = [&](event::MiotEvent e) {
    rt.run(integration::miot_event::handle_one(e, rt.bus(), client));
  };
  const auto flags = lamp(rt)->status();
  event::PropertyReportEvent no_piid{.did = kDid, .siid = 2, .piid = std::nullopt, .type = "", .value = true};
  event::PropertyReportEvent unmapped{.did = kDid, .siid = 9, .piid = 9, .type = "", .value = true};
  event::PropertyReportEvent bad_value{.did = kDid, .siid = 2, .piid = 3, .type = "", .value = "hot"};
  // The runtime's own event loop may still be placing the reports of the
  // start-up read meanwhile: only lines about these two reports count.
  auto placed = [&](std::string_view report) {
    std::size_t n = 0;
    for (const auto& r : logs.records())
      if (r.text.starts_with("attr:") && r.text.find(report) != std::string::npos) ++n;
    return n;
  };
  handle(event::MiotEvent::property_report(no_piid));
  handle(event::MiotEvent::property_report(unmapped));
  EXPECT_EQ(placed("piid: None"), 0u) << logs.all();
  EXPECT_EQ(placed("siid: Some(9)"), 0u) << logs.all();
  handle(event::MiotEvent::property_report(bad_value));
  EXPECT_EQ(logs.count("单位转换失败: Unit conversion error: Invalid value"), 1u);
  EXPECT_NE(rt.states().read_attr(kColorTemp), Json("hot"));

  handle(event::MiotEvent::lan_device_status({42, true, false}));
  EXPECT_EQ(logs.count("设备不存在: 42"), 1u);
  handle(event::MiotEvent::mips_cloud_connected(kVdid));  // a Local gateway: flag only
  EXPECT_TRUE(client->get_gateway(kVdid)->cloud_connected.load());
  handle(event::MiotEvent::mips_local_connected({"unknown"}));
  EXPECT_EQ(logs.count_prefix("处理米家连接事件失败:GeneralError"), 1u) << logs.all();
  handle(event::MiotEvent::mips_local_disconnected("unknown"));
  EXPECT_EQ(logs.count("连接成功设备不存在: unknown"), 1u);
  handle(event::MiotEvent::mips_cloud_disconnected("unknown"));
  EXPECT_EQ(logs.count("云 MQTT 断开，网关不存在: unknown"), 1u);
  EXPECT_EQ(lamp(rt)->status(), flags);

  // A LAN sighting takes the device online and marks its LAN subscription off.
  handle(event::MiotEvent::lan_device_status({1001, true, false}));
  EXPECT_TRUE(lamp(rt)->status().online);
  EXPECT_FALSE(lamp(rt)->status().lan_subscribed);
}

// A listener that fell behind the bus logs how much it missed and goes on
// with the next command.
TEST(MijiaRuntime, CommandListenerSurvivesALaggedBus) {
  qarno::testing::LogCapture logs;
  Runtime rt({.with_device = false});
  auto settings = rt.settings();
  auto http = qarno::core::http::client::HttpClient::create(settings.http);
  ASSERT_TRUE(http.has_value());
  auto cloud_config = std::make_shared<const cloud::types::CloudConfig>(settings.cloud);
  auto created = rt.run([&]() -> boost::asio::awaitable<tl::expected<std::shared_ptr<client::MIoTClient>, MIoTError>> {
    auto [sender, receiver] = event::miot_event_queue(rt.executor());
    auto conn = rt.store().repositories()->get_conn();
    auto scope = rt.ctx().scheduler().scope();
    co_return co_await client::MIoTClient::create(rt.ctx(), std::move(conn), *http, cloud_config, sender,
                                                  std::move(scope), settings.client);
  }());
  ASSERT_TRUE(created.has_value());
  auto sub = rt.bus().subscribe();
  for (std::size_t i = 0; i < bus::kChannelCapacity + 100; ++i) rt.bus().publish(bus::AttrValueChangeResp{true});
  boost::asio::co_spawn(rt.executor(), integration::core_event::handle_core_event(std::move(sub), rt.bus(), *created),
                        boost::asio::detached);
  // The runtime's executor may run the listener on another thread: the
  // command below must not join the backlog it is meant to follow.
  ASSERT_TRUE(eventually([&] { return logs.count_prefix("核心事件监听落后") >= 1; })) << logs.all();
  auto answer = rt.run(rt.bus().request(
      [](std::uint64_t id) -> bus::CoreEvent {
        return bus::AttrValueChangeCmdEvent{id, "mijia.1.attr.2.1", "hap", true, nullptr};
      },
      2s));
  ASSERT_TRUE(answer.has_value());
  EXPECT_FALSE(std::get<bus::AttrValueChangeResp>(*answer).success);
  EXPECT_EQ(logs.count("核心事件监听落后, 丢失 100 个事件"), 1u) << logs.count_prefix("核心事件监听落后");
  // Another integration's attribute is not answered from here.
  auto foreign = rt.run(rt.bus().request(
      [](std::uint64_t id) -> bus::CoreEvent {
        return bus::AttrValueChangeCmdEvent{id, "hap.virtual.1.9", "hap", true, nullptr};
      },
      300ms));
  EXPECT_FALSE(foreign.has_value());
}

// A change command for a Mi Home attribute that cannot be carried out is
// answered false at once (the requester does not sit out its time-out), with
// the line that says why, and nothing is sent to a device.
TEST(MijiaRuntime, ChangeCommandsThatCannotBeCarriedOutAreAnsweredFalseAtOnce) {
  qarno::testing::LogCapture logs;
  Runtime rt;
  rt.start();
  using qarno::core::testing::TestAttribute;
  // States whose device the client does not run, and an attribute id the
  // running lamp does not have.
  rt.run(rt.states().init_state("mijia.4242", {std::make_shared<TestAttribute>("mijia.4242.attr.2.1", false)},
                                qarno::core::state::MissingValue::DefaultValue));
  rt.run(rt.states().init_state("mijia.1001", {std::make_shared<TestAttribute>("mijia.1001.attr.9.9", false)},
                                qarno::core::state::MissingValue::DefaultValue));
  struct Case {
    const char* name;
    std::string attr_id;
    Json value;
    std::string line;
  };
  const Case cases[] = {
      {"no state entry", "mijia.4343.attr.2.1", true, "WARN 属性 mijia.4343.attr.2.1 在 state_machine 中未找到对应的 did"},
      {"no running device", "mijia.4242.attr.2.1", true, "WARN Device mijia.4242 not found"},
      {"no such attribute", "mijia.1001.attr.9.9", true,
       "WARN Device mijia.1001 not found attribute mijia.1001.attr.9.9"},
      {"a value the converter refuses", kColorTemp, 0, "WARN 单位转换失败: Unit conversion error: Invalid value"},
  };
  const auto sets = requests_of(rt.central(), "set_properties").size();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Far longer than the bridge needs to answer: a refusal left to the
    // requester's time-out shows as no answer.
    auto answer = rt.run(rt.bus().request(
        [&](std::uint64_t id) -> bus::CoreEvent { return bus::AttrValueChangeCmdEvent{id, c.attr_id, "hap", c.value, nullptr}; },
        20s));
    ASSERT_TRUE(answer.has_value()) << "not answered";
    EXPECT_FALSE(std::get<bus::AttrValueChangeResp>(*answer).success);
    EXPECT_THAT(logs.lines_of("qarno_mijia::integration"), Contains(c.line)) << logs.all();
  }
  EXPECT_EQ(requests_of(rt.central(), "set_properties").size(), sets);
}

// A read command is decided by its first id: an unknown device leaves it
// unanswered (logged); a device read that fails is answered false with no
// values (logged with the error's display text).
TEST(MijiaRuntime, ReadCommandsForAnUnknownDeviceOrAFailedReadAreLoggedAndAnsweredAsDecided) {
  qarno::testing::LogCapture logs;
  Runtime rt;
  rt.start();
  auto client = rt.client();
  auto read = [&](std::vector<std::string> ids, std::chrono::milliseconds limit, std::uint64_t& cmd_id) {
    return rt.run(rt.bus().request(
        [&](std::uint64_t id) -> bus::CoreEvent {
          cmd_id = id;
          return bus::AttrValueReadCmdEvent{id, ids};
        },
        limit));
  };

  std::uint64_t unknown_id = 0;
  auto unknown = read({"mijia.4242.attr.2.1", kPower}, 500ms, unknown_id);
  EXPECT_FALSE(unknown.has_value()) << "answered for a device the client does not run";
  const auto lines = logs.lines_of("qarno_mijia::integration");
  EXPECT_THAT(lines, Contains("INFO 属性读取 cmd:" + std::to_string(unknown_id) +
                              " domain_did=mijia.4242, attr_ids=[\"mijia.4242.attr.2.1\", \"mijia.1001.attr.2.1\"]"));
  EXPECT_THAT(lines, Contains("ERROR 读取属性失败设备:mijia.4242不存在"));

  // The gateway answers something that is no RPC reply, then is gone.
  rt.central().set_responder([](const Json&) { return FakeCentralGateway::Reply{std::nullopt, 0ms, "no json"}; });
  const std::function<void()> failures[] = {[] {}, [&] { rt.run(client->stop_gateway(kVdid)); }};
  for (const auto& fail : failures) {
    fail();
    auto direct = rt.run(client->get_properties("mijia.1001", {{2, 1}}));
    ASSERT_FALSE(direct.has_value());
    std::uint64_t id = 0;
    auto answer = read({kPower, kBrightness}, 5s, id);
    ASSERT_TRUE(answer.has_value()) << "a failed device read must be answered";
    const auto& resp = std::get<bus::AttrValueReadRespEvent>(*answer);
    EXPECT_FALSE(resp.success);
    EXPECT_EQ(resp.values, std::optional<bus::AttrValueReadRespEvent::Values>(bus::AttrValueReadRespEvent::Values{}));
    EXPECT_EQ(logs.count("批量读取属性失败 domain_did=mijia.1001 err=" + direct.error().to_string()), 1u)
        << logs.all();
  }
}

// Property access that the device's gateway cannot serve: the gateway is not
// running, or the client its connection type selects is absent (the other
// client, even when present, is not tried).
TEST(MijiaRuntime, PropertyAccessWithoutTheSelectedClientIsNotInitialised) {
  Runtime rt;
  rt.account().routes().on("/app/v2/miotspec/prop/get",
                           R"({"code":0,"result":[{"did":"3001","siid":2,"piid":1,"value":true,"code":0}]})");
  rt.account().routes().on("/app/v2/miotspec/prop/set", R"({"code":0,"result":[{"did":"3001","siid":2,"piid":1,"code":0}]})");
  auto add_gateway = [&](const std::string& vdid, gw::ConnectType type, const std::string& did) {
    auto row = rt.gateway_row();
    row.virtual_did = vdid;
    row.connect_type = type;
    row.local_info.reset();
    ASSERT_TRUE(rt.repository()->gateway.insert(row).has_value());
    auto device = rt.device_row(did);
    device.gateway_id = vdid;
    ASSERT_TRUE(rt.repository()->device.insert(device).has_value());
  };
  add_gateway("gwAuto", gw::ConnectType::Auto, "3001");
  add_gateway("gwBare", gw::ConnectType::Local, "3002");
  rt.start();
  auto client = rt.client();
  ASSERT_TRUE(client->get_device("3001") && client->get_device("3002"));
  ASSERT_TRUE(client->get_gateway("gwAuto")->cloud()) << "the Auto gateway's cloud client is there to be not tried";

  struct Case {
    const char* name;
    const char* device;
    std::function<void()> before;
  };
  const Case cases[] = {
      {"Auto gateway without a local client", "mijia.3001", [] {}},
      {"Local gateway without a local client", "mijia.3002", [] {}},
      {"gateway not running", "mijia.1001", [&] { rt.run(client->stop_gateway(kVdid)); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.before();
    const auto central = rt.central().requests().size();
    const auto cloud_get = rt.account().requests_to("/app/v2/miotspec/prop/get");
    const auto cloud_set = rt.account().requests_to("/app/v2/miotspec/prop/set");
    auto got = rt.run(client->get_properties(c.device, {{2, 1}}));
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().kind(), MIoTError::Kind::NotInitError);
    auto set = rt.run(client->set_properties(c.device, {{2, 1, true}}));
    ASSERT_FALSE(set.has_value());
    EXPECT_EQ(set.error().kind(), MIoTError::Kind::NotInitError);
    EXPECT_EQ(rt.central().requests().size(), central);
    EXPECT_EQ(rt.account().requests_to("/app/v2/miotspec/prop/get"), cloud_get);
    EXPECT_EQ(rt.account().requests_to("/app/v2/miotspec/prop/set"), cloud_set);
  }
}

// On the LAN path the device id must be an unsigned 32-bit decimal: anything
// else fails before a request is made on any transport.
TEST(MijiaRuntime, LanAccessToADeviceIdThatIsNoDecimalNumberFails) {
  Runtime rt({.connect_type = gw::ConnectType::Cloud, .pid = 8, .with_device = false});
  rt.account().routes().on("/app/v2/miotspec/prop/get", R"({"code":0,"result":[]})");
  rt.account().routes().on("/app/v2/miotspec/prop/set", R"({"code":0,"result":[]})");
  const std::string dids[] = {"blt.3.abc", "4294967296", "-5", "+", "12a"};
  std::int64_t row_id = 5000;
  for (const auto& did : dids) {
    auto row = rt.device_row("1");
    row.did = did;
    row.id = ++row_id;
    ASSERT_TRUE(rt.repository()->device.insert(row).has_value()) << did;
  }
  rt.start();
  auto client = rt.client();
  for (const auto& did : dids) {
    SCOPED_TRACE(did);
    auto device = client->get_device(did);
    ASSERT_TRUE(device);
    device->update_status([](device::DeviceStatus& s) { s.online = true; });
    const auto cloud_get = rt.account().requests_to("/app/v2/miotspec/prop/get");
    const auto cloud_set = rt.account().requests_to("/app/v2/miotspec/prop/set");
    auto got = rt.run(client->get_properties("mijia." + did, {{2, 1}}));
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().kind(), MIoTError::Kind::IntDidFormatError);
    auto set = rt.run(client->set_properties("mijia." + did, {{2, 1, true}}));
    ASSERT_FALSE(set.has_value());
    EXPECT_EQ(set.error().kind(), MIoTError::Kind::IntDidFormatError);
    EXPECT_EQ(rt.account().requests_to("/app/v2/miotspec/prop/get"), cloud_get);
    EXPECT_EQ(rt.account().requests_to("/app/v2/miotspec/prop/set"), cloud_set);
  }
}

// A change command for an online LAN device of a Cloud gateway goes out as a
// miIO "set_properties" (the id as decimal text) and is answered by the
// device's reply; a device that stays silent is answered false once the LAN
// call's one second is up, before the requester's own time-out.
TEST(MijiaRuntime, LanWritesGoOutOverMiioAndASilentDeviceIsAnsweredFalse) {
  Runtime rt({.connect_type = gw::ConnectType::Cloud, .pid = 8, .lan_devices = {{1001, lan_token()}}});
  rt.account().routes().on("/app/v2/miotspec/prop/get", R"({"code":0,"result":[]})");
  rt.account().routes().on("/app/v2/miotspec/prop/set", R"({"code":0,"result":[]})");
  rt.start();
  auto client = rt.client();
  LanPeer device;
  const auto port = client->lan()->local_endpoint().port();
  device.send_to(port, lan_handshake(1001, 1000));
  ASSERT_TRUE(eventually([&] { return lamp(rt)->status().online; }));
  auto write = [&](const char* attr, Json value) {
    return boost::asio::co_spawn(rt.executor(), rt.states().write_attribute_sync(attr, std::move(value), "hap"),
                                 boost::asio::use_future);
  };
  auto next_request = [&] {
    auto packet = device.receive();
    EXPECT_TRUE(packet.has_value()) << "no request reached the device";
    return packet ? lan_request_json(*packet).value_or(Json()) : Json();
  };
  const auto cloud_set = rt.account().requests_to("/app/v2/miotspec/prop/set");

  // 250 mired goes out as 4000 kelvin; then the read-back, the id a number.
  auto answered = write(kColorTemp, 250);
  auto set = next_request();
  EXPECT_EQ(set["method"], "set_properties");
  EXPECT_EQ(set["params"], Json::parse(R"([{"did":"1001","piid":3,"siid":2,"value":4000}])"));
  device.send_to(port, lan_reply_packet(1001, Json({{"id", set["id"]}, {"result", Json::array()}}).dump()));
  ASSERT_EQ(answered.wait_for(qarno::testing::kPatience), std::future_status::ready);
  EXPECT_TRUE(answered.get().has_value());
  auto back = next_request();
  EXPECT_EQ(back["method"], "get_properties");
  EXPECT_EQ(back["params"], Json::parse(R"([{"did":1001,"piid":3,"siid":2}])"));
  device.send_to(port, lan_reply_packet(1001, Json({{"id", back["id"]}, {"result", Json::array()}}).dump()));

  // Silent: refused (not timed out at the requester's two seconds).
  auto silent = write(kPower, true);
  EXPECT_EQ(next_request()["method"], "set_properties");
  ASSERT_EQ(silent.wait_for(5s), std::future_status::ready);
  auto refused = silent.get();
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), qarno::core::state::WriteError::Refused);
  EXPECT_EQ(next_request()["method"], "get_properties");  // the read-back still goes out

  // The LAN call itself waits its second, then gives up.
  const auto started = std::chrono::steady_clock::now();
  auto timed_out = rt.run(client->set_properties("mijia.1001", {{2, 1, false}}));
  const auto waited = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(timed_out.has_value());
  EXPECT_EQ(timed_out.error().kind(), MIoTError::Kind::LanRpcTimeout);
  EXPECT_GE(waited, 900ms);
  EXPECT_EQ(next_request()["params"], Json::parse(R"([{"did":"1001","piid":1,"siid":2,"value":false}])"));
  EXPECT_EQ(rt.account().requests_to("/app/v2/miotspec/prop/set"), cloud_set) << "the cloud is never asked";
}

TEST(MijiaIntegrationCells, RoutesRegisterTheFirstIntegrationOnceAndTheClientCellAnswersNotInitUntilStart) {
  qarno::core::testing::AsyncRunner runner(1);
  qarno::core::testing::TestStore store;
  auto bus = qarno::core::eventbus::Eventbus::create();
  auto sm = qarno::core::state::StateMachine::create(runner.executor(), bus, store.state());
  auto dm = qarno::core::device_manager::DeviceManager::create(store.repositories(), bus, sm);
  auto ctx = qarno::core::context::CoreContext::create(store.repositories(), bus, dm, sm, nullptr);
  integration::MijiaIntegration first(ctx);
  integration::MijiaIntegration second(ctx);
  EXPECT_EQ(first.get_client().error().kind(), MIoTError::Kind::NotInit);
  (void)runner.run(first.register_routes());
  (void)runner.run(second.register_routes());
  ASSERT_NE(integration::mijia_integration(), nullptr);
  EXPECT_EQ(integration::mijia_integration()->client_cell(), first.client_cell());
  runner.stop();
}

}  // namespace
}  // namespace qarno::mijia::testing
