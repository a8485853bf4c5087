// build/bin/qarno with bridges put together through /api/hap and a
// controller of our own on verified sessions: what a controller's session
// becomes when the owner stops, resets, disables or deletes its bridge.

#include "integration/qarno-hap/tests/controller_socket.hpp"
#include "integration/qarno-hap/tests/test_util.hpp"
#include "tests/support/hub_process.hpp"
#include "tests/support/process.hpp"
#include "tests/support/raw_client.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <memory>
#include <optional>
#include <string>

namespace qarno::hap::lifecycle_test {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using test::ControllerSocket;
using test::PairingClient;
using test::Reply;

constexpr const char* kPin = "12344321";
constexpr const char* kSetupCode = "123-44-321";

std::string text_of(const Reply& r) { return std::string(r.body.begin(), r.body.end()); }

// A port for a bridge row: above 21064, as the API asks, and below the
// ephemeral range, so that nothing takes it between the bridge's starts.
int bridge_port() {
  for (int attempt = 0; attempt < 200; ++attempt) {
    const int port = qarno::testing::free_loopback_port();
    if (port > 21064) return port;
  }
  throw std::runtime_error("no free port above 21064");
}

// One bridge with a virtual light, started, and a controller paired with it.
struct Bridge {
  std::string id;
  int port = 0;
  Bytes public_key;
  std::int64_t on_iid = 0;  // the light's On (aid 2)
};

class BridgeLifecycle : public ::testing::Test {
 protected:
  void SetUp() override {
    hub_.write_config(qarno::testing::hub_config("\n[hap]\nhost = \"127.0.0.1\"\n"));
    const std::string failed = hub_.start();
    ASSERT_TRUE(failed.empty()) << failed;
  }

  json api(const std::string& method, const std::string& target, const std::string& body = {}) {
    const auto r = qarno::testing::simple_request(hub_.port(), method, target, body,
                                                  body.empty() ? "" : "application/json");
    EXPECT_EQ(r.status, 200u) << method << " " << target << "\n" << r.head << "\n" << r.body;
    return json::parse(r.body, nullptr, false);
  }
  std::string msg(const std::string& method, const std::string& target, const std::string& body = {}) {
    const json answer = api(method, target, body);
    return answer.is_object() ? answer.value("msg", "") : answer.dump();
  }
  json listed(const std::string& id) {
    const json bridges = api("GET", "/api/hap/list_bridge")["data"];
    for (const auto& b : bridges)
      if (b["bridge_id"] == id) return b;
    return nullptr;
  }

  // A bridge named `name` with a virtual light, started and paired with
  // `admin_`.
  Bridge paired_bridge(const std::string& name) {
    Bridge b;
    b.port = bridge_port();
    EXPECT_EQ(msg("POST", "/api/hap/add_bridge",
                  json{{"name", name}, {"pin", kPin}, {"port", b.port}, {"category", "Bridge"}}.dump()),
              "添加成功");
    const json bridges = api("GET", "/api/hap/list_bridge")["data"];
    for (const auto& item : bridges)
      if (item["name"] == name) b.id = item["bridge_id"];
    const auto added = api("POST", "/api/hap/add_accessory",
                           R"({"did":"0","bridge_id":)" + b.id + R"(,"virtual_device_type":"Lightbulb"})");
    EXPECT_EQ(added["code"], 200) << added.dump();
    EXPECT_EQ(msg("GET", "/api/hap/bridge/restart/" + b.id), "重启成功");
    const json item = listed(b.id);
    b.public_key = test::from_hex(item["device_ed25519_keypair"].get<std::string>());
    ControllerSocket setup(b.port);
    EXPECT_TRUE(setup.pair_setup(admin_, kSetupCode)) << hub_.output();

    auto session = verified(b);
    if (!session) return b;
    auto listing = session->get("/accessories");
    if (!listing) return b;
    const json services = json::parse(text_of(*listing))["accessories"][1]["services"];
    for (const auto& s : services)
      for (const auto& c : s["characteristics"])
        if (c["type"] == "25") b.on_iid = c["iid"];
    EXPECT_NE(b.on_iid, 0) << text_of(*listing);
    return b;
  }

  // A new session of `admin_` with `b`, verified.
  std::unique_ptr<ControllerSocket> verified(const Bridge& b) {
    auto session = std::make_unique<ControllerSocket>(b.port);
    if (!session->pair_verify(admin_, b.public_key)) {
      ADD_FAILURE() << "pair-verify with bridge " << b.id << " failed\n" << hub_.output();
      return nullptr;
    }
    return session;
  }

  static std::string put_on(const Bridge& b, bool on) {
    return R"({"characteristics":[{"aid":2,"iid":)" + std::to_string(b.on_iid) + R"(,"value":)" +
           (on ? "true" : "false") + "}]}";
  }
  static std::string subscribe_on(const Bridge& b) {
    return R"({"characteristics":[{"aid":2,"iid":)" + std::to_string(b.on_iid) + R"(,"ev":true}]})";
  }

  qarno::testing::HubProcess hub_;
  PairingClient admin_;
};

// Each way the owner stops a bridge ends the sessions verified before: the
// controller's next request gets no answer, its connection is closed, and
// it must verify again against what the hub holds now.
TEST_F(BridgeLifecycle, AStoppedBridgeServesNoSessionVerifiedBeforeTheStop) {
  struct Case {
    std::string name, method, path_prefix, body, answer;
  };
  const std::vector<Case> cases = {
      {"reset", "POST", "/api/hap/bridge/reset/", "", "重置成功"},
      {"delete", "DELETE", "/api/hap/bridge/", "", "删除成功"},
      {"disable", "PUT", "/api/hap/bridge/", R"({"disabled":true})", "更新成功"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Bridge b = paired_bridge("桥 " + c.name);
    auto session = verified(b);
    ASSERT_NE(session, nullptr);
    auto before = session->put(put_on(b, true));
    ASSERT_TRUE(before.has_value());
    ASSERT_EQ(before->status_line, "HTTP/1.1 204 No Content");

    ASSERT_EQ(msg(c.method, c.path_prefix + b.id, c.body), c.answer);
    session->send(ControllerSocket::put_request(put_on(b, false)));
    EXPECT_FALSE(session->read_reply(5s).has_value());
    EXPECT_TRUE(session->wait_closed(5s));
    // Nothing the old session could reach serves on: the port refuses, or
    // (reset) the bridge there no longer knows the controller.
    if (c.name == "reset") {
      ControllerSocket again(b.port);
      EXPECT_FALSE(again.pair_verify(admin_, b.public_key));
    } else {
      EXPECT_THROW(qarno::testing::RawClient refused(b.port), std::runtime_error);
    }
  }
}

// A controller that keeps its session across a restart (as a home hub
// does) is told: its connection closes at once, so it reconnects, and a
// session on the restarted bridge hears the changes.
TEST_F(BridgeLifecycle, ASessionKeptAcrossARestartIsClosedAndANewOneHearsEvents) {
  const Bridge b = paired_bridge("客厅桥");
  auto kept = verified(b);
  ASSERT_NE(kept, nullptr);
  auto subscribed = kept->put(subscribe_on(b));
  ASSERT_TRUE(subscribed.has_value());
  ASSERT_EQ(subscribed->status_line, "HTTP/1.1 204 No Content");

  ASSERT_EQ(msg("GET", "/api/hap/bridge/restart/" + b.id), "重启成功");
  EXPECT_TRUE(kept->wait_closed(2s));

  auto listener = verified(b);
  auto writer = verified(b);
  ASSERT_TRUE(listener && writer);
  auto resubscribed = listener->put(subscribe_on(b));
  ASSERT_TRUE(resubscribed.has_value());
  ASSERT_EQ(resubscribed->status_line, "HTTP/1.1 204 No Content");
  auto written = writer->put(put_on(b, true));
  ASSERT_TRUE(written.has_value());
  EXPECT_EQ(written->status_line, "HTTP/1.1 204 No Content");
  auto event = listener->read_reply(5s);
  ASSERT_TRUE(event.has_value()) << hub_.output();
  EXPECT_EQ(event->status_line, "EVENT/1.0 200 OK");
  EXPECT_EQ(json::parse(text_of(*event)),
            json::parse(R"({"characteristics":[{"aid":2,"iid":)" + std::to_string(b.on_iid) + R"(,"value":true}]})"));
}

}  // namespace
}  // namespace qarno::hap::lifecycle_test
