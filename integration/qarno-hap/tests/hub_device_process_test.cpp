// build/bin/qarno with a Mi Home light behind its central gateway (mosquitto
// and the fake gateway): the light is put on a bridge through /api/hap, the
// bridge is paired and the light read and switched by a controller of our
// own, as Apple Home would, down to the set_properties the gateway receives.

#include "integration/qarno-hap/tests/controller_socket.hpp"
#include "integration/qarno-hap/tests/support/mijia_light_hub.hpp"
#include "integration/qarno-hap/tests/test_util.hpp"
#include "integration/qarno-mijia/tests/runtime_fixture.hpp"
#include "tests/support/waiting.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <optional>
#include <string>

namespace qarno::hap::test {
namespace {

using namespace std::chrono_literals;
using qarno::testing::eventually;
using nlohmann::json;

constexpr const char* kCoreDid = "mijia.1001";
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

  MiHomeLightHub hub_;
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

}  // namespace
}  // namespace qarno::hap::test
