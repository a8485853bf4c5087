// A virtual Lightbulb's Brightness written and read back by a controller on
// a verified session while its bridge restarts again and again through the
// management route. Every start registers the accessory's core device again;
// no write the bridge has acknowledged may be lost from memory by that.

#include "integration/qarno-hap/src/api/router.hpp"
#include "integration/qarno-hap/src/db/migration.hpp"
#include "integration/qarno-hap/src/integration/hap_integration.hpp"
#include "integration/qarno-hap/tests/bridge_support.hpp"
#include "integration/qarno-hap/tests/hap_hub_fixture.hpp"
#include "integration/qarno-hap/tests/controller_socket.hpp"
#include "integration/qarno-hap/tests/harness/hub_fixture.hpp"
#include "integration/qarno-hap/tests/harness/loopback_bridge.hpp"
#include "integration/qarno-hap/tests/test_util.hpp"
#include "qarno-repository/src/migration.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/process.hpp"
#include "tests/support/temp_dir.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <memory>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

namespace qarno::hap::test {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using nlohmann::json;

// The virtual accessory comes after the bridge's own (aid 1).
constexpr std::int64_t kLightAid = 2;

std::string reply_text(const Reply& r) { return std::string(r.body.begin(), r.body.end()); }

// One bridge of a started HomeKit integration, over a store in a temporary
// directory and the real core on a small pool, serving one virtual Lightbulb
// on a port of its own; restarted through the /api/hap route.
class RestartedBridge : public HapHubFixture {
 protected:
  RestartedBridge() : HapHubFixture(3) {}

  void SetUp() override {
    port_ = static_cast<std::uint16_t>(qarno::testing::free_loopback_port());
    row_ = new_bridge_row(101, port_, "Bridge 101");
    ASSERT_TRUE(repo_->bridge_repository.save(row_).has_value());
    const std::int64_t row_aid = 9001;
    add_accessory(repo_, files_, row_.bridge_id, row_aid, "0",
                  virtual_model(core::model::device::DeviceType(core::model::device::DeviceType::Kind::Lightbulb),
                                row_aid));
    ASSERT_TRUE(run(hap().start()).has_value());
    ASSERT_TRUE(eventually([&] {
      auto bridge = hap_->bridges()->get(row_.bridge_id);
      return bridge && bridge->context().running->load();
    }));
    router_ = std::make_shared<core::http::Router>(api::hap_router(integration::api_context_source(cell_)));
  }

  // The body of the route's answer.
  std::string restart() {
    core::http::Request request;
    request.method = core::http::Method::Get;
    request.target = "/api/hap/bridge/restart/" + std::to_string(row_.bridge_id);
    return run(router_->handle(request)).body;
  }

  // A session verified as `admin`; none when the bridge would not give one
  // within the patience (a restart leaves it unbound for a moment).
  std::unique_ptr<ControllerSocket> verified(PairingClient& admin) {
    std::unique_ptr<ControllerSocket> session;
    eventually([&] {
      try {
        auto s = std::make_unique<ControllerSocket>(port_);
        if (!s->pair_verify(admin, from_hex(public_key_hex(row_)))) return false;
        session = std::move(s);
        return true;
      } catch (const std::exception&) {
        return false;  // refused: between a stop and the next bind
      }
    });
    return session;
  }

  std::uint16_t port_ = 0;
  db::entity::hap_bridge::Model row_;
  std::shared_ptr<core::http::Router> router_;
};

// Writes and read-backs on one session (a new one whenever the bridge closes
// it) while the bridge restarts about every 30 ms: each read-back answers the
// last value acknowledged before it; afterwards a new session, memory and
// the store agree on it.
TEST_F(RestartedBridge, EveryReadBackAcrossRestartsAnswersTheLastAcknowledgedWrite) {
  constexpr int kRestarts = 300;
  PairingClient admin;
  {
    ControllerSocket setup(port_);
    ASSERT_TRUE(setup.pair_setup(admin, types::pin::Pin::from_str(row_.pin_code)->to_string()));
  }
  auto session = verified(admin);
  ASSERT_TRUE(session);
  auto listing = session->get("/accessories");
  ASSERT_TRUE(listing);
  const json listed = json::parse(reply_text(*listing));
  std::optional<std::int64_t> brightness;
  for (const auto& a : listed["accessories"]) {
    if (a["aid"] != kLightAid) continue;
    for (const auto& s : a["services"])
      for (const auto& c : s["characteristics"])
        if (c["type"] == "8") brightness = c["iid"].get<std::int64_t>();
  }
  ASSERT_TRUE(brightness) << reply_text(*listing);
  const std::string id = std::to_string(kLightAid) + "." + std::to_string(*brightness);
  const auto write = [&](int value) {
    return session->put(R"({"characteristics":[{"aid":)" + std::to_string(kLightAid) + R"(,"iid":)" +
                        std::to_string(*brightness) +
                        R"(,"value":)" + std::to_string(value) + "}]}");
  };

  std::atomic<int> restarts{0};
  std::atomic<int> refused{0};
  std::string refusal;  // the first answer that was no success; read after the join
  std::jthread restarter([&](std::stop_token stop) {
    while (!stop.stop_requested() && restarts.load() < kRestarts) {
      std::string answer;
      try {
        answer = restart();
      } catch (const std::exception& e) {
        answer = e.what();
      }
      if (answer != R"({"code":200,"data":null,"total":null,"msg":"重启成功"})" && refused++ == 0) refusal = answer;
      ++restarts;
      std::this_thread::sleep_for(30ms);  // pace only
    }
  });

  int value = 0, acknowledged = 0, checked = 0, lost = 0;
  bool unsure = true;  // nothing acknowledged yet, or a write whose answer never came
  std::string first_lost;
  while (restarts.load() < kRestarts) {
    value = value % 100 + 1;
    auto written = write(value);
    if (!written) {
      // Closed before answering: the value may or may not be taken.
      unsure = true;
      session = verified(admin);
      ASSERT_TRUE(session) << "no session after a restart";
      continue;
    }
    ASSERT_EQ(written->status_line, "HTTP/1.1 204 No Content") << reply_text(*written);
    acknowledged = value;
    unsure = false;
    auto read = session->get("/characteristics?id=" + id);
    if (!read) {
      session = verified(admin);
      ASSERT_TRUE(session) << "no session after a restart";
      continue;
    }
    ASSERT_EQ(read->status_line, "HTTP/1.1 200 OK") << reply_text(*read);
    const json answered = json::parse(reply_text(*read))["characteristics"][0]["value"];
    ++checked;
    if (answered != json(acknowledged) && lost++ == 0)
      first_lost = "wrote " + std::to_string(acknowledged) + ", read " + answered.dump();
  }
  restarter.join();
  RecordProperty("restarts", restarts.load());
  RecordProperty("read_backs", checked);
  EXPECT_EQ(refused.load(), 0) << refusal;
  EXPECT_EQ(lost, 0) << lost << " of " << checked << " read-backs over " << restarts.load()
                     << " restarts lost the acknowledged value; first: " << first_lost;
  EXPECT_GT(checked, kRestarts) << "too few read-backs to meet the restarts";

  // Settled: a value whose answer never came is written again.
  session = verified(admin);
  ASSERT_TRUE(session);
  if (unsure) {
    auto written = write(acknowledged = value % 100 + 1);
    ASSERT_TRUE(written);
    ASSERT_EQ(written->status_line, "HTTP/1.1 204 No Content");
  }
  auto read = session->get("/characteristics?id=" + id);
  ASSERT_TRUE(read);
  EXPECT_EQ(json::parse(reply_text(*read))["characteristics"][0]["value"], acknowledged) << reply_text(*read);
  auto bridge = hap_->bridges()->get(row_.bridge_id);
  ASSERT_TRUE(bridge);
  auto accessory = bridge->context().accessories.get_accessory(kLightAid);
  ASSERT_TRUE(accessory);
  auto characteristic = accessory->get_characteristic(*brightness);
  ASSERT_TRUE(characteristic && (*characteristic)->attr_id);
  const std::string attr_id = *(*characteristic)->attr_id;
  EXPECT_EQ(state_->read_attr(attr_id), json(acknowledged));
  auto stored = repos_->qarno_state_repository.get_value(attr_id);
  ASSERT_TRUE(stored && *stored);
  EXPECT_EQ(**stored, json(acknowledged));
}

}  // namespace
}  // namespace qarno::hap::test
