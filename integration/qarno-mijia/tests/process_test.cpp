// The hub process with a gateway row and an enabled device: it connects to
// the central gateway (mosquitto and the fake gateway), serves the device in
// its device list, and stores what the device reports.

#include "integration/qarno-mijia/src/db/repository.hpp"
#include "integration/qarno-mijia/tests/runtime_fixture.hpp"
#include "integration/qarno-mijia/tests/test_support.hpp"
#include "tests/support/hub_process.hpp"
#include "tests/support/raw_client.hpp"

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace qarno::mijia::testing {
namespace {

using namespace std::chrono_literals;
using qarno::testing::HubProcess;

std::optional<std::string> stored(const std::filesystem::path& db, const std::string& key) {
  try {
    SQLite::Database d(db.string(), SQLite::OPEN_READONLY);
    SQLite::Statement q(d, "SELECT value FROM qarno_state WHERE key = ?");
    q.bind(1, key);
    if (!q.executeStep()) return std::nullopt;
    return q.getColumn(0).getString();
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// The hub's configuration: its API on 127.0.0.1 port 0, the account's
// cloud played by `account`, no specification download.
void write_hub_config(HubProcess& hub, CloudAccount& account) {
  hub.write_config(
      qarno::testing::hub_config() +
          "[mijia]\ncloud_api_host = \"" + account.server().host() + "\"\naccount_profile_host = \"" +
          account.server().host() + "\"\nspec_host = \"127.0.0.1:1\"\nmanufacturer_host = \"127.0.0.1:1\"\n"
          "oauth_client_id = \"" + std::to_string(CloudAccount::kClientId) + "\"\nextra_ca_file = \"" +
          account.server().ca_file().string() + "\"\n");
}

// The envelope of a GET of the hub's API, or null.
nlohmann::json api_get(int port, const std::string& path) {
  auto r = qarno::testing::simple_request(port, "GET", path, "", "");
  auto body = nlohmann::json::parse(r.body, nullptr, false);
  return r.status == 200 && body.is_object() ? body : nlohmann::json();
}

nlohmann::json core_devices(int port) { return api_get(port, "/api/qarno/devices"); }

TEST(MijiaProcess, ServesAStoredDeviceAndStoresItsReports) {
  MiHomeBroker broker;
  allow_gateway(broker);
  CloudAccount account(kVdid, kUid, broker.pki());
  FakeCentralGateway central(broker.plain_port());
  central.set_value(kDid, 2, 2, 66);

  HubProcess hub;
  const auto data = hub.data();
  {
    auto conn = hub_store_file(data);
    ASSERT_TRUE(conn.has_value()) << conn.error();
    auto repository = db::make_mijia_repository(*conn);
    ASSERT_TRUE(repository->gateway.insert(
        light_gateway_row(account, broker.local_port(), db::entity::mijia_gateway::ConnectType::Local)));
    ASSERT_TRUE(repository->device.insert(light_device_row(kDid, 0)));
    prepare_light_spec(data / "mijia", repository);
  }
  write_hub_config(hub, account);
  const std::string failed = hub.start();
  ASSERT_TRUE(failed.empty()) << failed;
  const int port = hub.port();

  nlohmann::json devices;
  ASSERT_TRUE(eventually([&] { return (devices = core_devices(port))["total"] == 1; }, 30s)) << hub.stderr_text();
  const auto& item = devices["data"][0];
  EXPECT_EQ(item["did"], "mijia.1001") << item.dump();
  EXPECT_NE(item.dump().find(kBrightness), std::string::npos) << item.dump();

  // The device reports; the hub stores the value.
  ASSERT_TRUE(hub.wait_for_output("订阅设备属性:", 20s)) << hub.stderr_text();
  ASSERT_TRUE(eventually([&] {
    central.notify(kDid, 2, 2, R"({"did":"1001","siid":2,"piid":2,"type":"","value":42})");
    return eventually([&] { return stored(data / "db" / "data.db", kBrightness) == std::optional<std::string>("42"); },
                      300ms);
  }, 20s)) << hub.stderr_text();
}

TEST(MijiaProcess, AnUnreadableGatewayRowStopsNeitherTheOtherGatewaysNorTheirList) {
  MiHomeBroker broker;
  allow_gateway(broker);
  CloudAccount account(kVdid, kUid, broker.pki());
  FakeCentralGateway central(broker.plain_port());

  HubProcess hub;
  const auto data = hub.data();
  {
    auto conn = hub_store_file(data);
    ASSERT_TRUE(conn.has_value()) << conn.error();
    auto repository = db::make_mijia_repository(*conn);
    auto good = light_gateway_row(account, broker.local_port(), db::entity::mijia_gateway::ConnectType::Local);
    ASSERT_TRUE(repository->gateway.insert(good));
    // Written by another tool: a server name that is no region code.
    auto spoiled = good;
    spoiled.virtual_did = "gwSpoiled";
    spoiled.state = "state-spoiled";
    ASSERT_TRUE(repository->gateway.insert(spoiled));
    auto lease = conn->acquire();
    ASSERT_TRUE(lease.has_value());
    (*lease)->exec("UPDATE mijia_gateway SET cloud_server = 'cn/../x' WHERE virtual_did = 'gwSpoiled'");
    // Starts without any connection: a Local gateway without local information.
    auto other = good;
    other.virtual_did = "gwOther";
    other.state = "state-other";
    other.local_info.reset();
    ASSERT_TRUE(repository->gateway.insert(other));
    ASSERT_TRUE(repository->device.insert(light_device_row(kDid, 0)));
    prepare_light_spec(data / "mijia", repository);
  }
  write_hub_config(hub, account);
  const std::string failed = hub.start();
  ASSERT_TRUE(failed.empty()) << failed;
  const int port = hub.port();

  // The start goes on past the row: both other gateways start, then the
  // device of the first becomes a core device.
  ASSERT_TRUE(eventually([&] { return core_devices(port)["total"] == 1; }, 30s)) << hub.stderr_text();
  const std::string text = hub.stderr_text();
  const std::string line = R"(Skipping unreadable row of 'mijia_gateway' (virtual_did "gwSpoiled"): field 'cloud_server')";
  EXPECT_NE(text.find(line), std::string::npos) << text;
  EXPECT_EQ(text.find("cn/../x"), std::string::npos) << text;
  EXPECT_NE(text.find("启动米家网关:成功 gw1"), std::string::npos) << text;
  EXPECT_NE(text.find("启动米家网关:成功 gwOther"), std::string::npos) << text;
  EXPECT_EQ(text.find("初始化米家失败"), std::string::npos) << text;

  nlohmann::json listed;
  ASSERT_TRUE(eventually([&] {
    listed = api_get(port, "/api/mijia/gateway/list");
    return listed["data"].size() == 2u && listed["data"][0]["local_connected"] == true;
  }, 20s)) << listed.dump() << hub.stderr_text();
  EXPECT_EQ(listed["code"], 200);
  EXPECT_EQ(listed["data"][0]["virtual_did"], "gw1");
  EXPECT_EQ(listed["data"][1]["virtual_did"], "gwOther");
  EXPECT_EQ(listed["data"][1]["local_connected"], false);
}

}  // namespace
}  // namespace qarno::mijia::testing
