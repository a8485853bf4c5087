// The hub process with a gateway row and an enabled device: it connects to
// the central gateway (mosquitto and the fake gateway), serves the device in
// its device list, and stores what the device reports.

#include "integration/qarno-mijia/src/db/repository.hpp"
#include "integration/qarno-mijia/tests/runtime_fixture.hpp"
#include "integration/qarno-mijia/tests/test_support.hpp"
#include "tests/support/process.hpp"
#include "tests/support/raw_client.hpp"
#include "tests/support/temp_dir.hpp"

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace qarno::mijia::testing {
namespace {

using namespace std::chrono_literals;
using qarno::testing::ChildProcess;
using qarno::testing::ProcessOptions;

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

TEST(MijiaProcess, ServesAStoredDeviceAndStoresItsReports) {
  MiHomeBroker broker;
  allow_gateway(broker);
  CloudAccount account(kVdid, kUid, broker.pki());
  FakeCentralGateway central(broker.plain_port());
  central.set_value(kDid, 2, 2, 66);

  qarno::testing::TempDir dir;
  const auto data = dir.path() / "data";
  {
    auto conn = hub_store_file(data);
    ASSERT_TRUE(conn.has_value()) << conn.error();
    auto repository = db::make_mijia_repository(*conn);
    ASSERT_TRUE(repository->gateway.insert(
        light_gateway_row(account, broker.local_port(), db::entity::mijia_gateway::ConnectType::Local)));
    ASSERT_TRUE(repository->device.insert(light_device_row(kDid, 0)));
    prepare_light_spec(data / "mijia", repository);
  }
  const int port = qarno::testing::free_loopback_port();
  qarno::testing::write_file(
      data / "config.toml",
      "[server]\nlisten = \"127.0.0.1:" + std::to_string(port) +
          "\"\ndata_path = \"./data\"\nmanagement_server_host = \"http://127.0.0.1:9\"\n"
          "[mijia]\ncloud_api_host = \"" + account.server().host() + "\"\naccount_profile_host = \"" +
          account.server().host() + "\"\nspec_host = \"127.0.0.1:1\"\nmanufacturer_host = \"127.0.0.1:1\"\n"
          "oauth_client_id = \"" + std::to_string(CloudAccount::kClientId) + "\"\nextra_ca_file = \"" +
          account.server().ca_file().string() + "\"\n");
  ChildProcess hub(ProcessOptions{qarno::testing::qarno_binary(), {}, dir.path(), {{"PATH", "/usr/bin:/bin"}}});
  ASSERT_TRUE(hub.wait_for_output("binding HTTP listener on ", 60s)) << hub.stderr_text();

  nlohmann::json devices;
  ASSERT_TRUE(eventually([&] {
    auto r = qarno::testing::simple_request(port, "GET", "/api/qarno/devices", "", "");
    devices = nlohmann::json::parse(r.body, nullptr, false);
    return r.status == 200 && devices.is_object() && devices["total"] == 1;
  }, 30s)) << hub.stderr_text();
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

}  // namespace
}  // namespace qarno::mijia::testing
