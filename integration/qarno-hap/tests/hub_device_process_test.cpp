// build/bin/qarno with a Mi Home light behind its central gateway (mosquitto
// and the fake gateway): the light is put on a bridge through /api/hap, the
// bridge is paired and the light read and switched by a controller of our
// own, as Apple Home would, down to the set_properties the gateway receives;
// and what the controller sees while the owner restarts and stops the
// gateway through /api/mijia.

#include "integration/qarno-hap/tests/controller_socket.hpp"
#include "integration/qarno-hap/tests/support/mijia_light_hub.hpp"
#include "integration/qarno-hap/tests/test_util.hpp"
#include "integration/qarno-mijia/tests/runtime_fixture.hpp"
#include "tests/support/waiting.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace qarno::hap::test {
namespace {

using namespace std::chrono_literals;
using qarno::testing::eventually;
using nlohmann::json;

constexpr const char* kCoreDid = "mijia.1001";
constexpr const char* kBrightnessAttr = "mijia.1001.attr.2.2";
constexpr const char* kPin = "12344321";
constexpr const char* kSetupCode = "123-44-321";  // the pin as a controller enters it

std::string body_text(const Reply& r) { return std::string(r.body.begin(), r.body.end()); }
// Ids travel as decimal strings in answers.
std::string id_text(const json& v) { return v.is_string() ? v.get<std::string>() : v.dump(); }

// The iid of the characteristic of short type `type` ("25": On) on `aid`.
std::optional<std::int64_t> iid_of(const json& accessories, std::int64_t aid, const std::string& type) {
  for (const auto& a : accessories["accessories"]) {
    if (a["aid"] != aid) continue;
    for (const auto& s : a["services"])
      for (const auto& c : s["characteristics"]) {
        const auto t = c["type"].get<std::string>();
        if (t == type || t.rfind("000000" + type + "-", 0) == 0) return c["iid"].get<std::int64_t>();
      }
  }
  return std::nullopt;
}

class HubDevice : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string failed = hub_.start();
    ASSERT_TRUE(failed.empty()) << failed;
  }

  qarno::testing::SimpleResponse call(const std::string& method, const std::string& target,
                                      const std::string& body = {}) {
    return hub_.call(method, target, body);
  }
  json api(const std::string& method, const std::string& target, const std::string& body = {}) {
    return hub_.api(method, target, body);
  }
  std::string log() { return hub_.log(); }

  // The light on a started bridge paired with `admin_`: its port, its key
  // and the light's characteristics (aid 2).
  struct Bridged {
    int port = 0;
    Bytes key;
    std::int64_t on = 0;
    std::int64_t brightness = 0;
  };
  Bridged light_on_a_paired_bridge() {
    Bridged b;
    EXPECT_EQ(api("POST", "/api/hap/add_bridge",
                  R"({"name":"客厅桥","pin":")" + std::string(kPin) + R"(","port":0,"category":"Bridge"})")["msg"],
              "添加成功");
    const std::string bridge_id = id_text(api("GET", "/api/hap/list_bridge")["data"][0]["bridge_id"]);
    EXPECT_EQ(api("POST", "/api/hap/add_accessory",
                  R"({"did":")" + std::string(kCoreDid) + R"(","bridge_id":)" + bridge_id + "}")["code"],
              200);
    EXPECT_EQ(api("GET", "/api/hap/bridge/restart/" + bridge_id)["msg"], "重启成功");
    json running;
    EXPECT_TRUE(eventually([&] {
      running = api("GET", "/api/hap/list_bridge")["data"][0];
      return running["server_running"] == true;
    }, 20s)) << log();
    b.port = running["listen_port"].get<int>();
    b.key = from_hex(running["device_ed25519_keypair"].get<std::string>());
    {
      ControllerSocket setup(b.port);
      EXPECT_TRUE(setup.pair_setup(admin_, kSetupCode)) << log();
    }
    auto session = verified(b);
    if (!session) return b;
    auto listing = session->get("/accessories");
    if (!listing) return b;
    const json listed = json::parse(body_text(*listing));
    b.on = iid_of(listed, 2, "25").value_or(0);
    b.brightness = iid_of(listed, 2, "8").value_or(0);
    EXPECT_TRUE(b.on && b.brightness) << listed.dump();
    return b;
  }

  std::unique_ptr<ControllerSocket> verified(const Bridged& b) {
    auto session = std::make_unique<ControllerSocket>(b.port);
    if (!session->pair_verify(admin_, b.key)) {
      ADD_FAILURE() << "pair-verify failed\n" << log();
      return nullptr;
    }
    return session;
  }

  static std::string put_brightness(const Bridged& b, int value) {
    return R"({"characteristics":[{"aid":2,"iid":)" + std::to_string(b.brightness) + R"(,"value":)" +
           std::to_string(value) + "}]}";
  }

  // The answer's "msg" to an owner's gateway request for "gw1".
  std::string gateway_call(const std::string& method, const std::string& path) {
    const json answer = api(method, "/api/mijia/gateway" + path, R"({"virtual_did":"gw1"})");
    return answer.is_object() ? answer.value("msg", "") : "no JSON answer";
  }

  // The light on a paired bridge with two sessions of `admin_` and a third
  // subscribed to the light's brightness and on/off; none when one of them
  // fails.
  struct Sessions {
    Bridged b;
    std::unique_ptr<ControllerSocket> first;
    std::unique_ptr<ControllerSocket> second;
    std::unique_ptr<ControllerSocket> listener;
  };
  std::optional<Sessions> sessions() {
    Sessions s{light_on_a_paired_bridge()};
    if (!s.b.brightness || !s.b.on) return std::nullopt;
    s.first = verified(s.b);
    s.second = verified(s.b);
    s.listener = verified(s.b);
    if (!s.first || !s.second || !s.listener) return std::nullopt;
    auto subscribed = s.listener->put(R"({"characteristics":[{"aid":2,"iid":)" + std::to_string(s.b.brightness) +
                                      R"(,"ev":true},{"aid":2,"iid":)" + std::to_string(s.b.on) + R"(,"ev":true}]})");
    if (!subscribed || subscribed->status_line != "HTTP/1.1 204 No Content") return std::nullopt;
    return s;
  }

  // What controllers see of the brightness once the light's next on/off
  // report (`on`, sent until `s.listener` hears it) is heard: everything the
  // hub took before the report is in by then.
  struct Settled {
    std::vector<json> heard;   // the brightness values `s.listener` heard up to the report
    std::optional<json> read;  // what a read of `s.first` answers then
  };
  std::optional<Settled> settled(Sessions& s, bool on);
  // Whether the hub's store comes to hold `value` for the brightness.
  bool stores(const json& value) {
    return eventually([&] { return hub_.stored_value(kBrightnessAttr) == value; });
  }

  // How often the hub logged a line holding `text`.
  std::size_t logged(const std::string& text) {
    const std::string all = log();
    std::size_t n = 0;
    for (auto at = all.find(text); at != std::string::npos; at = all.find(text, at + 1)) ++n;
    return n;
  }

  // The light's subscription flag through its central gateway, as the
  // device list shows it.
  bool lan_subscribed() {
    const json devices = api("GET", "/api/mijia/devices");
    if (!devices.is_object() || !devices["data"].is_array()) return false;
    for (const auto& d : devices["data"])
      if (d.value("domain_did", "") == kCoreDid) return d["status"].value("lan_subscribed", false);
    return false;
  }

  MiHomeLightHub hub_;
  PairingClient admin_;
};

TEST_F(HubDevice, AMiHomeLightOnABridgeIsReadAndSwitchedByAController) {
  // What the light would become, before it is on any bridge.
  auto preview = call("GET", std::string("/api/hap/try_convert?did=") + kCoreDid);
  EXPECT_EQ(preview.status, 200u);
  EXPECT_EQ(preview.header("content-type"), "text/plain; charset=utf-8");
  EXPECT_NE(preview.body.find("value_mode = \"SyncWrite\""), std::string::npos) << preview.body;

  // Port 0: the hub picks a free one at every start.
  ASSERT_EQ(api("POST", "/api/hap/add_bridge",
                R"({"name":"客厅桥","pin":")" + std::string(kPin) + R"(","port":0,"category":"Bridge"})")["msg"],
            "添加成功");
  const json bridge = api("GET", "/api/hap/list_bridge")["data"][0];
  const std::string bridge_id = id_text(bridge["bridge_id"]);
  const json added =
      api("POST", "/api/hap/add_accessory", R"({"did":")" + std::string(kCoreDid) + R"(","bridge_id":)" + bridge_id + "}");
  ASSERT_EQ(added["code"], 200) << added.dump();
  const json accessories = api("GET", "/api/hap/list_accessory")["data"];
  ASSERT_EQ(accessories.size(), 1u) << accessories.dump();
  EXPECT_EQ(accessories[0]["device_id"], kCoreDid);
  const std::string aid = id_text(accessories[0]["aid"]);
  const json links = api("GET", "/api/hap/qarno_accessory_links")["data"];
  EXPECT_NE(links.dump().find(bridge_id), std::string::npos) << links.dump();
  // The stored model is the light's, in the mode of a device that reports.
  const std::string config = api("GET", "/api/hap/accessory_config/" + aid)["data"]["config"];
  EXPECT_NE(config.find("value_mode = \"SyncWrite\""), std::string::npos) << config;
  EXPECT_NE(config.find("attr_id = \"mijia.1001.attr.2.1\""), std::string::npos) << config;
  EXPECT_EQ(api("POST", "/api/hap/refresh_accessory_mapping", R"({"aid":)" + aid + "}")["msg"], "已从模板更新映射");

  ASSERT_EQ(api("GET", "/api/hap/bridge/restart/" + bridge_id)["msg"], "重启成功");
  json running;
  ASSERT_TRUE(eventually([&] {
    running = api("GET", "/api/hap/list_bridge")["data"][0];
    return running["server_running"] == true;
  }, 20s)) << log();
  const int port = running["listen_port"].get<int>();
  EXPECT_GE(port, 21064);

  PairingClient admin;
  {
    ControllerSocket setup(port);
    ASSERT_TRUE(setup.pair_setup(admin, kSetupCode)) << log();
  }
  const std::string key = running["device_ed25519_keypair"];
  ControllerSocket controller(port);
  ASSERT_TRUE(controller.pair_verify(admin, from_hex(key))) << log();

  auto listing = controller.get("/accessories");
  ASSERT_TRUE(listing.has_value());
  const json listed = json::parse(body_text(*listing));
  ASSERT_EQ(listed["accessories"].size(), 2u) << listed.dump();
  EXPECT_EQ(listed["accessories"][1]["aid"], 2);
  const auto on = iid_of(listed, 2, "25");
  const auto brightness = iid_of(listed, 2, "8");
  ASSERT_TRUE(on && brightness) << listed.dump();

  // A read goes to the light through its gateway.
  auto read = controller.get("/characteristics?id=2." + std::to_string(*brightness));
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(json::parse(body_text(*read))["characteristics"][0]["value"], 66) << body_text(*read);

  // A write becomes the gateway's set_properties of the light's power.
  const std::string put = R"({"characteristics":[{"aid":2,"iid":)" + std::to_string(*on) + R"(,"value":true}]})";
  controller.send(ControllerSocket::put_request(put));
  auto written = controller.read_reply();
  ASSERT_TRUE(written.has_value());
  EXPECT_EQ(written->status_line, "HTTP/1.1 204 No Content") << written->head << body_text(*written);
  EXPECT_EQ(json(hub_.property_writes()), json::parse(R"([{"did":"1001","piid":1,"siid":2,"value":true}])"));
}

// A write acknowledged while a device read sent before it is still on its
// way, at a gateway that answers each read late with the value it held when
// the read came: the subscriber hears the written value, the store and a
// later read hold it, and the older answer does not bring the old value
// back, whether it comes before or after the write's read-back. Only the
// device's own report changes it afterwards.
TEST_F(HubDevice, AWriteIsNotUndoneByAReadSentBeforeIt) {
  const Bridged b = light_on_a_paired_bridge();
  ASSERT_NE(b.brightness, 0);
  auto reader = verified(b);
  auto writer = verified(b);
  auto subscriber = verified(b);
  ASSERT_TRUE(reader && writer && subscriber);
  const std::string brightness = "2." + std::to_string(b.brightness);
  const std::string attr_id = std::string(kCoreDid) + ".attr.2.2";
  auto value_of = [&](const Reply& r) { return json::parse(body_text(r))["characteristics"][0]["value"]; };
  auto put = [&](const std::string& field) {
    return R"({"characteristics":[{"aid":2,"iid":)" + std::to_string(b.brightness) + "," + field + "}]}";
  };
  auto subscribed = subscriber->put(put(R"("ev":true)"));
  ASSERT_TRUE(subscribed.has_value());
  ASSERT_EQ(subscribed->status_line, "HTTP/1.1 204 No Content");
  auto& central = hub_.central();

  struct Case {
    const char* name;
    std::function<std::chrono::milliseconds(std::size_t)> read_delay;  // by the gateway's n-th read from now
    int written;
    int reported;  // what the light itself reports afterwards
  };
  const Case cases[] = {
      {"the gateway answers the reads in order", [](std::size_t) { return 300ms; }, 13, 40},
      {"the gateway answers the read-back first", [](std::size_t n) { return n == 0 ? 800ms : 0ms; }, 27, 55},
  };
  json old_value = 66;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    central.set_responder(central.late_reads(c.read_delay));
    const auto seen = central.requests().size();
    // The reader's device read gives up long before the gateway answers;
    // the hub answers it from what it holds.
    reader->send("GET /characteristics?id=" + brightness + " HTTP/1.1\r\nHost: bridge\r\n\r\n");
    ASSERT_TRUE(central.wait_requests(seen + 1, qarno::testing::kPatience));

    auto written = writer->put(put(R"("value":)" + std::to_string(c.written)));
    ASSERT_TRUE(written.has_value());
    EXPECT_EQ(written->status_line, "HTTP/1.1 204 No Content");
    EXPECT_EQ(hub_.property_writes().back()["value"], c.written);

    auto event = subscriber->read_reply(5s);
    ASSERT_TRUE(event.has_value()) << "no event of the written value\n" << log();
    EXPECT_EQ(event->status_line, "EVENT/1.0 200 OK");
    EXPECT_EQ(value_of(*event), c.written);
    auto read = reader->read_reply();
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(read->status_line, "HTTP/1.1 200 OK");
    EXPECT_TRUE(eventually([&] { return hub_.stored_value(attr_id) == json(c.written); }))
        << hub_.stored_value(attr_id).value_or("no row");
    auto later = writer->get("/characteristics?id=" + brightness);
    ASSERT_TRUE(later.has_value());
    EXPECT_EQ(value_of(*later), c.written) << body_text(*later);

    // Once every read is answered, the light reports a value of its own:
    // events up to it show whether the old value came back in between.
    ASSERT_TRUE(eventually([&] { return central.answered() == central.requests().size(); }));
    central.notify(MiHomeLightHub::did(0), 2, 2,
                   R"({"did":")" + MiHomeLightHub::did(0) + R"(","siid":2,"piid":2,"type":"","value":)" +
                       std::to_string(c.reported) + "}");
    std::vector<json> heard;
    while (heard.empty() || heard.back() != json(c.reported)) {
      auto next = subscriber->read_reply(5s);
      ASSERT_TRUE(next.has_value()) << "heard " << json(heard).dump() << "\n" << log();
      heard.push_back(value_of(*next));
    }
    EXPECT_EQ(json(heard), json::array({c.reported})) << "the value before the write (" << old_value << ") came back";
    EXPECT_TRUE(eventually([&] { return hub_.stored_value(attr_id) == json(c.reported); }));
    old_value = c.reported;
  }
}

// The characteristics of the EVENTs `listener` hears, in order, up to and
// with the one that announces `until` (aid 2); none when it does not come.
std::optional<std::vector<json>> events_until(ControllerSocket& listener, const json& until) {
  std::vector<json> heard;
  for (;;) {
    auto event = listener.read_reply(5s);
    if (!event) return std::nullopt;
    if (event->status_line != "EVENT/1.0 200 OK") continue;
    const json got = json::parse(body_text(*event), nullptr, false);
    if (!got.is_object() || !got["characteristics"].is_array()) continue;
    for (const auto& c : got["characteristics"]) {
      heard.push_back(c);
      if (c == until) return heard;
    }
  }
}

// The characteristics `listener` hears (aid 2), in order, up to and with
// the one of `iid` taking `value`, which the light reports (and its gateway
// then holds) as property 2.`piid` again until it is heard: a report sent
// before a new connection has subscribed the light is lost to it, as to any
// subscriber. None when it is never heard.
std::optional<std::vector<json>> events_until_reported(MiHomeLightHub& hub, ControllerSocket& listener, int piid,
                                                       std::int64_t iid, const json& value) {
  const std::string did = MiHomeLightHub::did(0);
  const std::string payload = R"({"did":")" + did + R"(","siid":2,"piid":)" + std::to_string(piid) +
                              R"(,"type":"","value":)" + value.dump() + "}";
  const json wanted = {{"aid", 2}, {"iid", iid}, {"value", value}};
  hub.central().set_value(did, 2, piid, value);
  std::vector<json> heard;
  const bool came = eventually([&] {
    hub.central().notify(did, 2, piid, payload);
    // Events of earlier reports may still come first.
    while (auto event = listener.read_reply(300ms)) {
      if (event->status_line != "EVENT/1.0 200 OK") continue;
      const json got = json::parse(body_text(*event), nullptr, false);
      if (!got.is_object() || !got["characteristics"].is_array()) continue;
      for (const auto& c : got["characteristics"]) {
        heard.push_back(c);
        if (c == wanted) return true;
      }
    }
    return false;
  });
  if (!came) return std::nullopt;
  return heard;
}

// The values of the characteristic `iid` among `events`.
std::vector<json> values_of(const std::vector<json>& events, std::int64_t iid) {
  std::vector<json> out;
  for (const auto& e : events)
    if (e.value("iid", std::int64_t{0}) == iid) out.push_back(e["value"]);
  return out;
}

// A write, then a report of the light while the write's read-back waits at
// a gateway that answers reads late with the value it held when each came:
// the read-back's answer, older than the report, does not bring the written
// value back. The subscriber's last brightness, the store and a read hold
// the reported value.
TEST_F(HubDevice, AReportAfterAWriteIsNotUndoneByTheLateAnswerOfItsReadBack) {
  const Bridged b = light_on_a_paired_bridge();
  ASSERT_TRUE(b.brightness && b.on) << log();
  auto writer = verified(b);
  auto subscriber = verified(b);
  ASSERT_TRUE(writer && subscriber);
  auto subscribed = subscriber->put(R"({"characteristics":[{"aid":2,"iid":)" + std::to_string(b.brightness) +
                                    R"(,"ev":true},{"aid":2,"iid":)" + std::to_string(b.on) + R"(,"ev":true}]})");
  ASSERT_TRUE(subscribed.has_value());
  ASSERT_EQ(subscribed->status_line, "HTTP/1.1 204 No Content");
  const std::string attr_id = std::string(kCoreDid) + ".attr.2.2";
  auto& central = hub_.central();
  central.set_responder(central.late_reads([](std::size_t) { return 600ms; }));

  const auto seen = central.requests().size();
  auto written = writer->put(put_brightness(b, 30));
  ASSERT_TRUE(written.has_value());
  EXPECT_EQ(written->status_line, "HTTP/1.1 204 No Content");
  // The set, then the read-back.
  ASSERT_TRUE(central.wait_requests(seen + 2, qarno::testing::kPatience)) << log();
  central.notify("1001", 2, 2, R"({"did":"1001","siid":2,"piid":2,"type":"","value":70})");

  // Once the read-back's answer is out, the light's table follows the
  // report (set earlier, it might make that very answer) and the light
  // switches on: every brightness event the answer caused comes before
  // that one.
  ASSERT_TRUE(eventually([&] { return central.answered() == central.requests().size(); }));
  central.set_value("1001", 2, 2, 70);
  central.set_value("1001", 2, 1, true);
  central.notify("1001", 2, 1, R"({"did":"1001","siid":2,"piid":1,"type":"","value":true})");
  const auto events = events_until(*subscriber, {{"aid", 2}, {"iid", b.on}, {"value", true}});
  ASSERT_TRUE(events.has_value()) << log();
  EXPECT_EQ(json(values_of(*events, b.brightness)), json::array({70})) << json(*events).dump();
  EXPECT_TRUE(eventually([&] { return hub_.stored_value(attr_id) == json(70); }))
      << hub_.stored_value(attr_id).value_or("no row");
  auto read = writer->get("/characteristics?id=2." + std::to_string(b.brightness));
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(json::parse(body_text(*read))["characteristics"][0]["value"], 70) << body_text(*read);
}

// A write the gateway acknowledged, then a gateway restart through the
// management API while the write's read-back waits for a gateway that
// answers reads late: the read-back fails, and the written value still
// reaches the subscriber, the store and a read.
TEST_F(HubDevice, AWriteWhoseReadBackAGatewayRestartCutsStillReachesEveryone) {
  const Bridged b = light_on_a_paired_bridge();
  ASSERT_TRUE(b.brightness) << log();
  auto writer = verified(b);
  auto subscriber = verified(b);
  ASSERT_TRUE(writer && subscriber);
  auto subscribed = subscriber->put(R"({"characteristics":[{"aid":2,"iid":)" + std::to_string(b.brightness) +
                                    R"(,"ev":true}]})");
  ASSERT_TRUE(subscribed.has_value());
  ASSERT_EQ(subscribed->status_line, "HTTP/1.1 204 No Content");
  const std::string attr_id = std::string(kCoreDid) + ".attr.2.2";
  auto& central = hub_.central();
  central.set_responder(central.late_reads([](std::size_t) { return 1500ms; }));

  const auto seen = central.requests().size();
  auto written = writer->put(put_brightness(b, 30));
  ASSERT_TRUE(written.has_value());
  EXPECT_EQ(written->status_line, "HTTP/1.1 204 No Content");
  ASSERT_TRUE(central.wait_requests(seen + 2, qarno::testing::kPatience)) << log();
  ASSERT_EQ(gateway_call("POST", "/restart"), "ok") << log();

  const auto events = events_until(*subscriber, {{"aid", 2}, {"iid", b.brightness}, {"value", 30}});
  ASSERT_TRUE(events.has_value()) << "the subscriber never heard of the write\n" << log();
  EXPECT_EQ(json(values_of(*events, b.brightness)), json::array({30}));
  EXPECT_TRUE(eventually([&] { return hub_.stored_value(attr_id) == json(30); }))
      << hub_.stored_value(attr_id).value_or("no row");
  auto read = writer->get("/characteristics?id=2." + std::to_string(b.brightness));
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(json::parse(body_text(*read))["characteristics"][0]["value"], 30) << body_text(*read);
}

constexpr const char* kFedBack = "属性回读失败，以写入值更新: mijia.1001";

std::optional<HubDevice::Settled> HubDevice::settled(Sessions& s, bool on) {
  auto events = events_until_reported(hub_, *s.listener, 1, s.b.on, on);
  if (!events) return std::nullopt;
  Settled out{values_of(*events, s.b.brightness)};
  if (auto read = s.first->get("/characteristics?id=2." + std::to_string(s.b.brightness)))
    out.read = json::parse(body_text(*read), nullptr, false)["characteristics"][0]["value"];
  return out;
}

// A write the gateway refuses with an RPC error object instead of a result:
// the controller's PUT is answered as failed, and nothing of the value
// reaches the subscriber, the store or a read, whether the write's read-back
// is answered or a gateway restart cuts it.
TEST_F(HubDevice, AWriteTheGatewayRefusesWithAnErrorObjectIsAnsweredAsFailedAndNothingIsStored) {
  auto s = sessions();
  ASSERT_TRUE(s) << log();
  auto& central = hub_.central();
  ASSERT_TRUE(events_until_reported(hub_, *s->listener, 2, s->b.brightness, 45)) << log();
  ASSERT_TRUE(stores(json(45)));

  struct Case {
    const char* name;
    bool restart;   // a gateway restart cuts the write's read-back
    bool sentinel;  // what the light's on/off reports afterwards
  };
  const Case cases[] = {
      {"the read-back is answered", false, true},
      {"a gateway restart cuts the read-back", true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    central.set_responder([&central, restart = c.restart](const qarno::common::Json& request) {
      if (request.at("rpc").value("method", "") == "set_properties")
        return mijia::testing::FakeCentralGateway::Reply{
            std::nullopt, 0ms,
            R"({"id":)" + request.at("rpc").at("id").dump() +
                R"(,"error":{"code":-704042011,"message":"device offline"}})"};
      auto reply = central.table_answer(request);
      reply.held = restart;  // never let go: the restart cuts it
      return reply;
    });
    const auto seen = central.requests().size();
    auto written = s->first->put(put_brightness(s->b, 52));
    ASSERT_TRUE(written.has_value()) << log();
    EXPECT_EQ(written->status_line, "HTTP/1.1 207 Multi-Status") << body_text(*written);
    EXPECT_EQ(json::parse(body_text(*written), nullptr, false),
              json::parse(R"({"characteristics":[{"aid":2,"iid":)" + std::to_string(s->b.brightness) +
                          R"(,"status":-70402}]})"))
        << body_text(*written);
    // The set, then its read-back.
    ASSERT_TRUE(central.wait_requests(seen + 2, qarno::testing::kPatience)) << log();
    if (c.restart) {
      ASSERT_EQ(gateway_call("POST", "/restart"), "ok") << log();
    }

    const auto after = settled(*s, c.sentinel);
    ASSERT_TRUE(after.has_value()) << log();
    EXPECT_EQ(json(after->heard), json::array());
    EXPECT_TRUE(stores(json(45))) << hub_.stored_value(kBrightnessAttr).value_or("no row");
    EXPECT_EQ(after->read, json(45));
    EXPECT_EQ(logged(kFedBack), 0u) << log();
  }
}

// A write the gateway takes at once and acknowledges late; while the
// acknowledgement is on its way the light reports a value of its own. The
// write's read-back then fails (a gateway restart cuts it, or the gateway
// answers reads only past the hub's five seconds): the written value, fed
// back for the moment the write was sent, does not undo the report. The
// subscriber hears nothing after the report, and the store and a read hold
// the reported value.
TEST_F(HubDevice, AReportWhileAWritesAcknowledgementIsOnItsWayStandsWhenItsReadBackFails) {
  auto s = sessions();
  ASSERT_TRUE(s) << log();
  auto& central = hub_.central();
  // Sets are taken at once and acknowledged when the test lets them go;
  // reads are never answered.
  central.set_responder([&central](const qarno::common::Json& request) {
    if (request.at("rpc").value("method", "") != "set_properties")
      return mijia::testing::FakeCentralGateway::Reply{std::nullopt};
    auto reply = central.table_answer(request);
    reply.held = true;
    return reply;
  });

  struct Case {
    const char* name;
    bool restart;  // else the read-back times out
    int written;
    int reported;
    bool sentinel;
  };
  const Case cases[] = {
      {"a gateway restart cuts the read-back", true, 87, 94, true},
      {"the read-back times out", false, 88, 95, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto fed_back = logged(kFedBack);
    const auto seen = central.requests().size();
    s->first->send(ControllerSocket::put_request(put_brightness(s->b, c.written)));
    ASSERT_TRUE(central.wait_requests(seen + 1, qarno::testing::kPatience)) << log();
    ASSERT_TRUE(events_until_reported(hub_, *s->listener, 2, s->b.brightness, c.reported)) << log();
    central.release_held();
    auto written = s->first->read_reply();
    ASSERT_TRUE(written.has_value()) << log();
    EXPECT_EQ(written->status_line, "HTTP/1.1 204 No Content") << body_text(*written);
    ASSERT_TRUE(central.wait_requests(seen + 2, qarno::testing::kPatience)) << "no read-back\n" << log();
    if (c.restart) {
      ASSERT_EQ(gateway_call("POST", "/restart"), "ok") << log();
    }
    // Logged once the written value is queued: the light's next report
    // comes after it.
    ASSERT_TRUE(eventually([&] { return logged(kFedBack) == fed_back + 1; }, 15s)) << log();

    const auto after = settled(*s, c.sentinel);
    ASSERT_TRUE(after.has_value()) << log();
    EXPECT_EQ(json(after->heard), json::array()) << "the written value undid the report";
    EXPECT_TRUE(stores(json(c.reported))) << hub_.stored_value(kBrightnessAttr).value_or("no row");
    EXPECT_EQ(after->read, json(c.reported));
  }
}

// Two controllers write: the first write's acknowledgement comes late, the
// second, sent after the first, is acknowledged at once; the gateway takes
// them in that order. When both read-backs fail (a gateway restart cuts
// them, or they time out), the later write stands: the subscriber hears its
// value last, and the store and a read hold it.
TEST_F(HubDevice, OfTwoWritesTheLaterStandsWhenTheirReadBacksFail) {
  auto s = sessions();
  ASSERT_TRUE(s) << log();
  auto& central = hub_.central();

  struct Case {
    const char* name;
    bool restart;  // else the read-backs time out
    int earlier;
    int later;
    bool sentinel;
  };
  const Case cases[] = {
      {"a gateway restart cuts both read-backs", true, 38, 45, true},
      {"both read-backs time out", false, 39, 46, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The first set of the case is acknowledged when the test lets it go,
    // the other at once; reads are never answered.
    auto sets = std::make_shared<std::atomic<int>>(0);
    central.set_responder([&central, sets](const qarno::common::Json& request) {
      if (request.at("rpc").value("method", "") != "set_properties")
        return mijia::testing::FakeCentralGateway::Reply{std::nullopt};
      auto reply = central.table_answer(request);
      reply.held = (*sets)++ == 0;
      return reply;
    });
    const auto fed_back = logged(kFedBack);
    const auto seen = central.requests().size();
    s->first->send(ControllerSocket::put_request(put_brightness(s->b, c.earlier)));
    ASSERT_TRUE(central.wait_requests(seen + 1, qarno::testing::kPatience)) << log();
    auto later = s->second->put(put_brightness(s->b, c.later));
    ASSERT_TRUE(later.has_value()) << log();
    EXPECT_EQ(later->status_line, "HTTP/1.1 204 No Content") << body_text(*later);
    // Its set and read-back; then the first write's acknowledgement and
    // read-back.
    ASSERT_TRUE(central.wait_requests(seen + 3, qarno::testing::kPatience)) << log();
    central.release_held();
    auto earlier = s->first->read_reply();
    ASSERT_TRUE(earlier.has_value()) << log();
    EXPECT_EQ(earlier->status_line, "HTTP/1.1 204 No Content") << body_text(*earlier);
    ASSERT_TRUE(central.wait_requests(seen + 4, qarno::testing::kPatience)) << log();
    const auto writes = hub_.property_writes();
    ASSERT_GE(writes.size(), 2u);
    EXPECT_EQ(writes[writes.size() - 2]["value"], c.earlier);
    EXPECT_EQ(writes.back()["value"], c.later);
    if (c.restart) {
      ASSERT_EQ(gateway_call("POST", "/restart"), "ok") << log();
    }
    ASSERT_TRUE(eventually([&] { return logged(kFedBack) == fed_back + 2; }, 15s)) << log();

    const auto after = settled(*s, c.sentinel);
    ASSERT_TRUE(after.has_value()) << log();
    ASSERT_FALSE(after->heard.empty()) << log();
    EXPECT_EQ(after->heard.back(), c.later) << json(after->heard).dump();
    EXPECT_TRUE(stores(json(c.later))) << hub_.stored_value(kBrightnessAttr).value_or("no row");
    EXPECT_EQ(after->read, json(c.later));
  }
}

// A controller's read of the brightness joins a request to the gateway sent
// before the light reported a new value (another controller's read, or a
// write's read-back); the gateway answers each read late, within the
// controllers' 100 ms, with the value it held when the request came. The
// reply carries the reported value the hub holds (and a subscriber heard
// already), not the older answer; so does the other controller's.
TEST_F(HubDevice, AReadAskedAfterAReportIsAnsweredWithIt) {
  auto s = sessions();
  ASSERT_TRUE(s) << log();
  auto& central = hub_.central();
  // Reads are answered 30 ms after the test lets them go, with the values
  // of their arrival; sets at once.
  const auto held_reads = [&central](const qarno::common::Json& request) {
    auto reply = central.table_answer(request);
    if (request.at("rpc").value("method", "") != "set_properties") {
      reply.held = true;
      reply.delay = 30ms;
    }
    return reply;
  };
  const std::string read_request = "GET /characteristics?id=2." + std::to_string(s->b.brightness) +
                                   " HTTP/1.1\r\nHost: bridge\r\n\r\n";
  auto value_of = [](const Reply& r) {
    return json::parse(body_text(r), nullptr, false)["characteristics"][0]["value"];
  };

  struct Case {
    const char* name;
    bool written;  // the request is a write's read-back, else the first controller's read
    int reported;
  };
  const Case cases[] = {
      {"another controller's read", false, 77},
      {"a write's read-back", true, 23},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    central.set_responder(held_reads);
    const auto seen = central.requests().size();
    if (c.written) {
      auto written = s->first->put(put_brightness(s->b, 61));
      ASSERT_TRUE(written.has_value()) << log();
      EXPECT_EQ(written->status_line, "HTTP/1.1 204 No Content") << body_text(*written);
      ASSERT_TRUE(central.wait_requests(seen + 2, qarno::testing::kPatience)) << log();
    } else {
      s->first->send(read_request);
      ASSERT_TRUE(central.wait_requests(seen + 1, qarno::testing::kPatience)) << log();
    }
    ASSERT_TRUE(events_until_reported(hub_, *s->listener, 2, s->b.brightness, c.reported)) << log();
    s->second->send(read_request);
    central.release_held();
    auto read = s->second->read_reply();
    ASSERT_TRUE(read.has_value()) << log();
    EXPECT_EQ(read->status_line, "HTTP/1.1 200 OK");
    EXPECT_EQ(value_of(*read), c.reported) << body_text(*read);
    if (!c.written) {
      auto earlier = s->first->read_reply();
      ASSERT_TRUE(earlier.has_value()) << log();
      EXPECT_EQ(value_of(*earlier), c.reported) << body_text(*earlier);
    }
    // Whatever the answers brought (a read that came too late to join has a
    // request of its own, let go here), the light stays on the reported value.
    central.set_responder({});
    central.release_held();
    ASSERT_TRUE(eventually([&] { return central.answered() == central.requests().size(); })) << log();
    const auto after = settled(*s, !c.written);
    ASSERT_TRUE(after.has_value()) << log();
    EXPECT_EQ(json(after->heard), json::array());
    EXPECT_TRUE(stores(json(c.reported))) << hub_.stored_value(kBrightnessAttr).value_or("no row");
  }
}

}  // namespace
}  // namespace qarno::hap::test

namespace qarno::hap::test {
namespace {

// The EVENT with Brightness `value` on `listener`, the light reporting it
// until it comes.
bool hears_brightness(MiHomeLightHub& hub, ControllerSocket& listener, std::int64_t iid, int value) {
  return events_until_reported(hub, listener, 2, iid, value).has_value();
}

// A gateway restart replaces the gateway's connection: every restart, and a
// stop followed by a restart, leaves the light subscribed on the new one,
// so a controller subscribed to the light goes on hearing its reports.
TEST_F(HubDevice, ReportsReachASubscribedControllerAfterEveryGatewayRestartAndAStopAndRestart) {
  const Bridged b = light_on_a_paired_bridge();
  ASSERT_TRUE(b.brightness) << log();
  auto listener = verified(b);
  ASSERT_NE(listener, nullptr);
  auto subscribed = listener->put(R"({"characteristics":[{"aid":2,"iid":)" + std::to_string(b.brightness) +
                                  R"(,"ev":true}]})");
  ASSERT_TRUE(subscribed.has_value());
  ASSERT_EQ(subscribed->status_line, "HTTP/1.1 204 No Content");
  ASSERT_TRUE(hears_brightness(hub_, *listener, b.brightness, 10)) << log();

  struct Step {
    std::string name;
    std::vector<std::pair<std::string, std::string>> calls;  // method, path
    int value;
  };
  const std::vector<Step> steps = {
      {"first restart", {{"POST", "/restart"}}, 20},
      {"second restart", {{"POST", "/restart"}}, 30},
      {"third restart", {{"POST", "/restart"}}, 40},
      {"stop, then restart", {{"POST", "/stop"}, {"POST", "/restart"}}, 50},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    for (const auto& [method, path] : step.calls) ASSERT_EQ(gateway_call(method, path), "ok") << log();
    EXPECT_TRUE(hears_brightness(hub_, *listener, b.brightness, step.value))
        << hub_.fixture_fault() << "\n" << log();
  }
}

// A restart while a write waits for the gateway's answer: the old
// connection is ended before the new one signs in with the same client id,
// so the two never throw each other off the broker; the write in flight is
// answered at once (a failure, not a time-out), and every write after the
// restart is answered 204 and reaches the gateway exactly once.
TEST_F(HubDevice, AGatewayRestartedWithAWriteInFlightAnswersItAtOnceAndEveryLaterWriteOnce) {
  const Bridged b = light_on_a_paired_bridge();
  ASSERT_TRUE(b.brightness) << log();
  auto writer = verified(b);
  ASSERT_NE(writer, nullptr);
  auto slow = std::make_shared<std::atomic<bool>>(true);
  hub_.central().set_responder([&central = hub_.central(), slow](const qarno::common::Json& request) {
    auto reply = central.table_answer(request);
    if (slow->load() && request.at("rpc").value("method", "") == "set_properties") reply.delay = 600ms;
    return reply;
  });

  const std::size_t before = hub_.central().requests().size();
  writer->send(ControllerSocket::put_request(put_brightness(b, 77)));
  ASSERT_TRUE(hub_.central().wait_requests(before + 1, 20s)) << log();
  ASSERT_EQ(gateway_call("POST", "/restart"), "ok") << log();
  auto in_flight = writer->read_reply();
  ASSERT_TRUE(in_flight.has_value()) << log();
  EXPECT_EQ(in_flight->status_line, "HTTP/1.1 207 Multi-Status") << body_text(*in_flight);
  EXPECT_EQ(json::parse(body_text(*in_flight), nullptr, false),
            json::parse(R"({"characteristics":[{"aid":2,"iid":)" + std::to_string(b.brightness) +
                        R"(,"status":-70402}]})"))
      << body_text(*in_flight);
  slow->store(false);

  // The new connection has made its own subscriptions once it has
  // subscribed the light: a write queued after that has its answer heard.
  ASSERT_TRUE(eventually([&] { return lan_subscribed(); })) << log();
  for (const int value : {11, 12, 13}) {
    auto written = writer->put(put_brightness(b, value));
    ASSERT_TRUE(written.has_value()) << log();
    EXPECT_EQ(written->status_line, "HTTP/1.1 204 No Content") << value << " " << body_text(*written);
  }
  const auto writes = hub_.property_writes();
  for (const int value : {77, 11, 12, 13}) {
    const json item = {{"did", "1001"}, {"piid", 2}, {"siid", 2}, {"value", value}};
    EXPECT_EQ(std::count(writes.begin(), writes.end(), item), 1) << value << " in " << json(writes).dump();
  }
  EXPECT_EQ(log().find("Mqtt连接断开"), std::string::npos) << log();
}

}  // namespace
}  // namespace qarno::hap::test
