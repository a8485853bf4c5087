// The device management routes of /api/mijia through the hub process, after
// an account was linked and imported: its gateway row (a Local gateway
// reaching the central gateway played by mosquitto and the fake gateway),
// its homes, rooms and devices (none enabled), the light's specification,
// manufacturer table and mapping rule stored as the onboarding leaves them.
// The management server is a local HTTP server. Everything runs in a network
// namespace of the test's own.

#include "integration/qarno-mijia/src/db/repository.hpp"
#include "integration/qarno-mijia/tests/runtime_fixture.hpp"
#include "integration/qarno-mijia/tests/test_support.hpp"
#include "qarno-common/src/utils/text.hpp"
#include "tests/support/http_test_server.hpp"
#include "tests/support/hub_process.hpp"
#include "tests/support/netns.hpp"
#include "tests/support/raw_client.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <unistd.h>

#include <map>
#include <set>

namespace qarno::mijia::testing {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::UnorderedElementsAre;
using OJson = nlohmann::ordered_json;

constexpr const char* kJson = "application/json";
// Neither the device listing body nor the hub's stderr may ever contain this token string.
constexpr const char* kDeviceToken = "00112233445566778899aabbccddeeff";

// Both build the hub's full answer envelope as exact text, so key order and spacing must match
// byte for byte. A failure has code -1 with data and total null; a success has code 200 and msg
// "success".
std::string failure(const std::string& msg) { return R"({"code":-1,"data":null,"total":null,"msg":")" + msg + "\"}"; }
std::string success(const std::string& data) { return R"({"code":200,"data":)" + data + R"(,"total":null,"msg":"success"})"; }

// Each test gets its own network namespace with a broker, a cloud account, a central gateway, a
// management HTTP server and a hub process. The hub is configured to reach all of them.
class DeviceManagementProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    // Without root, or if the namespace cannot be made, the test is skipped rather than failed.
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for its network namespace";
    std::string why;
    if (!netns_.create_and_enter("mhapi", why)) GTEST_SKIP() << why;
    // Made inside the namespace: their threads, sockets and children live there.
    broker_.emplace();
    allow_gateway(*broker_);
    account_.emplace(kVdid, kUid, broker_->pki());
    central_.emplace(broker_->plain_port());
    // The central gateway answers 30 for did 2001, siid 2, piid 2; the debug read later expects
    // exactly that value.
    central_->set_value("2001", 2, 2, 30);
    // The handler reads management_reply_ under mutex_, the same lock answer_management writes
    // under. This lets a test change the reply between sync calls.
    management_.emplace([this](const qarno::testing::RecordedRequest&) {
      std::lock_guard lock(mutex_);
      return management_reply_;
    });
    // The store is seeded before the hub starts, so the hub finds the imported rows on its first
    // load.
    seed_store();

    // The management host has padding spaces and a trailing "//", and the token has padding
    // spaces. The sync test still sees requests at /rules/api/v1/… with "Bearer tok-2". Port 0
    // lets the hub pick its own port, read back through hub_.port().
    hub_.write_config(
        std::string("[server]\nlisten = \"127.0.0.1:0\"\ndata_path = \"./data\"\n") +
            "management_server_host = \" " + management_->base_url() + "/rules//  \"\n" +
            "mapping_sync_token = \"  tok-2 \"\n[mijia]\ncloud_api_host = \"" + account_->server().host() +
            "\"\naccount_profile_host = \"" + account_->server().host() +
            "\"\nspec_host = \"127.0.0.1:1\"\nmanufacturer_host = \"127.0.0.1:1\"\nmqtt_broker_host = \"broker.test\"\n" +
            "oauth_client_id = \"" + std::to_string(CloudAccount::kClientId) + "\"\nextra_ca_file = \"" +
            account_->server().ca_file().string() + "\"\n");
    const std::string failed = hub_.start();
    ASSERT_TRUE(failed.empty()) << failed;
    port_ = hub_.port();
    // Calls begin only after the hub reports gateway gw1 started, waiting up to 30 s.
    ASSERT_TRUE(hub_.wait_for_output("启动米家网关:成功 gw1", 30s)) << hub_.stderr_text();
  }

  // The imported account: home 77 (rooms 31 客厅 and 32 卧室) holds three
  // lights, one of them without a specification; home 78 a plug.
  void seed_store() {
    const auto data = hub_.data();
    auto conn = hub_store_file(data);
    ASSERT_TRUE(conn.has_value()) << conn.error();
    auto repos = db::make_mijia_repository(*conn);
    ASSERT_TRUE(repos->gateway.insert(
        light_gateway_row(*account_, broker_->local_port(), db::entity::mijia_gateway::ConnectType::Local)));
    // Both homes use this time, and the homes listing renders it with a +00:00 offset.
    const auto t = qarno::common::time::parse_rfc3339("2026-02-01T08:00:00Z").value();
    ASSERT_TRUE(repos->home.save({.id = kHomeId, .name = "家", .uid = kUid, .create_time = t, .update_time = t}));
    ASSERT_TRUE(repos->home.save({.id = 78, .name = "办公室", .uid = kUid, .create_time = t, .update_time = t}));
    // Room 31 has create_time as plain text and room 32 has none. The rooms listing returns the
    // first verbatim and the second as null.
    ASSERT_TRUE(repos->room.save({.id = 31, .name = "客厅", .home_id = kHomeId, .create_time = "2026-02-01 08:00:00"}));
    ASSERT_TRUE(repos->room.save({.id = 32, .name = "卧室", .home_id = kHomeId}));
    ASSERT_TRUE(repos->room.save({.id = 41, .name = "工位", .home_id = 78}));
    // Every seeded device starts with enabled false, whatever light_device_row sets.
    auto device = [&](const char* did, const char* name, std::int64_t room) {
      auto row = light_device_row(did, 0);
      row.name = name;
      row.room_id = room;
      row.enabled = false;
      return row;
    };
    ASSERT_TRUE(repos->device.insert(device("2001", "客厅灯", 31)));
    ASSERT_TRUE(repos->device.insert(device("2002", "卧室灯", 32)));
    auto broken = device("2003", "坏灯", 31);
    // With no spec_type, 2003 cannot be enabled and is reported as integration unsupported until a
    // model rule covers it.
    broken.spec_type = std::nullopt;
    ASSERT_TRUE(repos->device.insert(broken));
    auto plug = device("2004", "插座", 41);
    // The plug is in home 78, room 41, with its own model and spec type. It stays integration
    // unsupported throughout.
    plug.home_id = 78;
    plug.model = "cuco.plug.v3";
    plug.spec_type = "urn:miot-spec-v2:device:outlet:0000A002:cuco-v3:1";
    ASSERT_TRUE(repos->device.insert(plug));
    prepare_light_spec(data / "mijia", repos);
  }

  // A Content-Type of JSON is sent when there is a body or the method is POST or PUT; otherwise
  // none is sent. Every call may take up to 30 s.
  qarno::testing::SimpleResponse call(const std::string& method, const std::string& target,
                                      const std::string& body = {}) {
    return qarno::testing::simple_request(port_, method, target, body,
                                          body.empty() && method != "POST" && method != "PUT" ? "" : kJson, 30s);
  }
  OJson envelope(const std::string& method, const std::string& target, const std::string& body = {}) {
    auto r = call(method, target, body);
    EXPECT_EQ(r.status, 200u) << target << "\n" << r.head << "\n" << r.body;
    // Parsing without exceptions yields a discarded value for a non-JSON body, so the test reports
    // a failure instead of aborting.
    return OJson::parse(r.body, nullptr, false);
  }
  // Collects the did of each listed device in answer order, so callers check both filtering and
  // ordering.
  std::vector<std::string> dids(const std::string& query) {
    std::vector<std::string> out;
    const auto listed = envelope("GET", "/api/mijia/miot_devices/list" + query);
    for (const auto& item : listed["data"]) out.push_back(item["did"]);
    return out;
  }
  void answer_management(unsigned status, std::string body) {
    std::lock_guard lock(mutex_);
    management_reply_ = qarno::testing::CannedResponse{status, {{"Content-Type", "application/json"}}, std::move(body)};
  }

  qarno::testing::PrivateNetns netns_;
  std::optional<MiHomeBroker> broker_;
  std::optional<CloudAccount> account_;
  std::optional<FakeCentralGateway> central_;
  std::mutex mutex_;
  // Until a test calls answer_management, the server replies 200 with an empty rule list.
  qarno::testing::CannedResponse management_reply_{200, {}, R"({"rules":[]})"};  // guarded by mutex_
  std::optional<qarno::testing::HttpTestServer> management_;
  int port_ = 0;
  // Last: the hub ends before the servers it talks to.
  qarno::testing::HubProcess hub_;
};

TEST_F(DeviceManagementProcess, ListsEnablesDebugsAndDisablesDevices) {
  // --- what the import left: homes, rooms and stored devices ---
  EXPECT_EQ(call("GET", "/api/mijia/miot_homes/list").body,
            success(R"([{"id":77,"name":"家","uid":10,"address":null,"longitude":null,"latitude":null,"city_id":null,)"
                    R"("create_time":"2026-02-01T08:00:00+00:00","update_time":"2026-02-01T08:00:00+00:00"},)"
                    R"({"id":78,"name":"办公室","uid":10,"address":null,"longitude":null,"latitude":null,"city_id":null,)"
                    R"("create_time":"2026-02-01T08:00:00+00:00","update_time":"2026-02-01T08:00:00+00:00"}])"));
  EXPECT_EQ(call("GET", "/api/mijia/miot_rooms/list?home_id=77").body,
            success(R"([{"id":31,"name":"客厅","home_id":77,"create_time":"2026-02-01 08:00:00","update_time":null},)"
                    R"({"id":32,"name":"卧室","home_id":77,"create_time":null,"update_time":null}])"));
  // Without home_id the rooms of both homes are listed: 31, 32 and 41.
  EXPECT_EQ(envelope("GET", "/api/mijia/miot_rooms/list")["data"].size(), 3u);

  const auto stored = call("GET", "/api/mijia/miot_devices/list");
  // Tokens are masked as "***" in each item, and the raw token is absent from the whole body.
  EXPECT_THAT(stored.body, Not(HasSubstr(kDeviceToken)));
  const auto listed = OJson::parse(stored.body);
  ASSERT_EQ(listed["data"].size(), 4u);
  std::vector<std::string> keys;
  // ordered_json keeps the answer's key order, so this checks the exact field order of a listed
  // device.
  for (auto it = listed["data"][0].begin(); it != listed["data"][0].end(); ++it) keys.push_back(it.key());
  EXPECT_THAT(keys, ElementsAre("id", "did", "uid", "token", "name", "pid", "room_id", "home_id", "localip", "mac",
                                "ssid", "bssid", "rssi", "longitude", "latitude", "city_id", "show_mode", "model",
                                "permit_level", "is_online", "spec_type", "enabled", "extra", "order_time",
                                "freq_flag", "hide_mode", "cnt", "com_flag", "car_pic_info", "create_time",
                                "update_time", "device_type", "integration_supported", "dev"));
  for (const auto& item : listed["data"]) {
    EXPECT_EQ(item["token"], "***");
    EXPECT_EQ(item["enabled"], false);
    EXPECT_TRUE(item["dev"].is_null());
  }
  EXPECT_EQ(dids("?virtual_did=gw1"), (std::vector<std::string>{"2001", "2002", "2003", "2004"}));
  EXPECT_EQ(dids("?virtual_did=other"), std::vector<std::string>{});
  EXPECT_EQ(dids("?room_id=31"), (std::vector<std::string>{"2001", "2003"}));
  EXPECT_EQ(dids("?home_id=78"), (std::vector<std::string>{"2004"}));
  EXPECT_EQ(dids("?name=%E7%81%AF"), (std::vector<std::string>{"2001", "2002", "2003"}));  // 灯
  // "%25" decodes to "%". All three devices of home 77 still match, although none has "%" in its
  // name.
  EXPECT_EQ(dids("?name=%25&home_id=77"), (std::vector<std::string>{"2001", "2002", "2003"}));
  // Only 2001 and 2002 have a spec covered by the seeded rule. 2003 lacks a spec and the plug has
  // no matching rule.
  EXPECT_EQ(dids("?integration_supported=true"), (std::vector<std::string>{"2001", "2002"}));
  EXPECT_EQ(dids("?integration_supported=false"), (std::vector<std::string>{"2003", "2004"}));
  // A non-numeric room_id answers 400 rather than an envelope.
  EXPECT_EQ(call("GET", "/api/mijia/miot_devices/list?room_id=x").status, 400u);

  // --- enabling: the lights start, join the core and their rooms' areas ---
  std::map<std::string, std::string> area_ids;
  // The areas are named after the rooms; enabled lights are expected in the area whose name
  // matches their room.
  for (const char* name : {"客厅", "卧室"})
    area_ids[name] = envelope("POST", "/api/qarno/areas", std::string(R"({"name":")") + name + "\"}")["data"]["id"];
  // Results follow the request order, one per did, and failures are reported per entry rather than
  // failing the whole call. total counts all four entries, failed ones included.
  EXPECT_EQ(call("POST", "/api/mijia/miot_devices/batch_set_enabled",
                 R"({"miot_dids":["2001","2003","2002","9999"],"enabled":true})")
                .body,
            R"({"code":200,"data":[{"did":"2001","ok":true,"message":""},)"
            R"({"did":"2003","ok":false,"message":"启用失败: 通用异常 设备spec_type为空"},)"
            R"({"did":"2002","ok":true,"message":""},{"did":"9999","ok":false,"message":"设备不存在"}],)"
            R"("total":4,"msg":"success"})");
  std::map<std::string, std::string> placed;
  const auto core_devices = envelope("GET", "/api/qarno/devices");
  // Core devices carry the domain did "mijia." + did, and only the two enabled lights are present.
  for (const auto& d : core_devices["data"]) placed[d["did"]] = d["area_id"];
  EXPECT_EQ(placed, (std::map<std::string, std::string>{{"mijia.2001", area_ids["客厅"]},
                                                        {"mijia.2002", area_ids["卧室"]}}));
  std::set<std::string> running;
  // Asked with disabled=true, the runtime list holds exactly the two started lights, each Init,
  // Auto and locally subscribed.
  const auto running_list = envelope("GET", "/api/mijia/devices?disabled=true");
  for (const auto& d : running_list["data"]) {
    running.insert(d["domain_did"]);
    EXPECT_EQ(d["account_status"], "Init");
    EXPECT_EQ(d["connect_type"], "Auto");
    EXPECT_EQ(d["status"]["local_subscribed"], true) << d.dump();
  }
  EXPECT_EQ(running, (std::set<std::string>{"mijia.2001", "mijia.2002"}));
  const auto room = envelope("GET", "/api/mijia/miot_devices/list?room_id=31")["data"];
  EXPECT_EQ(room[0]["enabled"], true);
  EXPECT_EQ(room[0]["dev"]["domain_did"], "mijia.2001");
  // The failed enable of 2003 leaves its flag false and its dev null.
  EXPECT_EQ(room[1]["enabled"], false);  // rolled back

  // --- debugging the running light through its gateway ---
  EXPECT_EQ(call("POST", "/api/mijia/debug/get_properties", R"({"did":"2001","properties":[{"siid":2,"piid":2}]})").body,
            success(R"([{"siid":2,"piid":2,"value":30}])"));
  EXPECT_EQ(call("POST", "/api/mijia/debug/set_properties",
                 R"({"did":"2001","properties":[{"siid":2,"piid":2,"value":80}]})")
                .body,
            success(R"({"ok":true})"));
  // The write reaches the central gateway as an rpc whose params carry did, piid, siid and value.
  EXPECT_EQ(OJson::parse(central_->requests().back())["rpc"]["params"].dump(),
            R"([{"did":"2001","piid":2,"siid":2,"value":80}])");
  // 2004 was never started, so a debug read of it answers "设备不存在".
  EXPECT_EQ(call("POST", "/api/mijia/debug/get_properties", R"({"did":"2004","properties":[]})").body,
            failure("设备不存在"));
  // A did passed with the "mijia." prefix is also answered "设备不存在".
  EXPECT_EQ(call("POST", "/api/mijia/debug/get_properties", R"({"did":"mijia.2001","properties":[]})").body,
            failure("设备不存在"));
  // The hub logs the failed read with did=mijia.2001 and err=DeviceNotFound.
  EXPECT_TRUE(hub_.wait_for_output("读取米家属性失败 did=mijia.2001 err=DeviceNotFound", qarno::testing::kPatience));

  // --- disabling only clears the flag ---
  EXPECT_EQ(call("POST", "/api/mijia/miot_devices/batch_set_enabled", R"({"miot_dids":["2001"],"enabled":false})").body,
            R"({"code":200,"data":[{"did":"2001","ok":true,"message":""}],"total":1,"msg":"success"})");
  const auto after = envelope("GET", "/api/mijia/miot_devices/list?room_id=31")["data"][0];
  EXPECT_EQ(after["enabled"], false);
  EXPECT_EQ(after["dev"]["domain_did"], "mijia.2001");
  EXPECT_EQ(envelope("GET", "/api/qarno/devices")["data"].size(), 2u);
  // An empty did list answers an empty array with total 0.
  EXPECT_EQ(call("POST", "/api/mijia/miot_devices/batch_set_enabled", R"({"miot_dids":[],"enabled":false})").body,
            R"({"code":200,"data":[],"total":0,"msg":"success"})");
  EXPECT_THAT(hub_.stderr_text(), Not(HasSubstr(kDeviceToken)));
}

TEST_F(DeviceManagementProcess, EditsAndSyncsMappingRules) {
  auto rules = envelope("GET", "/api/mijia/mapping_rules/list")["data"];
  ASSERT_EQ(rules.size(), 1u);
  // The rule stored for the light during seeding, before any edit.
  const std::int64_t light_rule = rules[0]["rule_id"];

  // A rule by model covers the light without a specification.
  auto added = envelope("POST", "/api/mijia/mapping_rules/add",
                        R"({"temp_id":7,"rule_context":"[x]","mapping_method":"model","mapping_type":"qarno.light.lamp1"})");
  const auto rule = added["data"];
  EXPECT_EQ(rule["memo"], "");
  EXPECT_EQ(rule["version"], 1);
  EXPECT_EQ(rule["disabled"], false);
  const std::int64_t id = rule["rule_id"];
  EXPECT_EQ(dids("?integration_supported=false"), (std::vector<std::string>{"2004"}));

  // memo:null leaves the memo as "" and rule_context unchanged, while disabled flips to true.
  auto updated = envelope("POST", "/api/mijia/mapping_rules/update",
                          R"({"rule_id":)" + std::to_string(id) + R"(,"memo":null,"disabled":true})")["data"];
  EXPECT_EQ(updated["memo"], "");
  EXPECT_EQ(updated["rule_context"], "[x]");
  EXPECT_EQ(updated["disabled"], true);
  EXPECT_EQ(updated["create_time"], rule["create_time"]);
  auto listed = envelope("GET", "/api/mijia/mapping_rules/list")["data"];
  ASSERT_EQ(listed.size(), 2u);
  // The list orders by latest change, so the just-updated rule comes before the seeded one.
  EXPECT_EQ(listed[0]["rule_id"], id);  // the latest change first
  EXPECT_EQ(listed[1]["rule_id"], light_rule);
  EXPECT_EQ(envelope("GET", "/api/mijia/mapping_rules/list?disabled=true&temp_id=7")["data"].size(), 1u);
  // An unknown rule id answers with the device-not-found message, not a rule-specific one.
  EXPECT_EQ(call("POST", "/api/mijia/mapping_rules/update", R"({"rule_id":99999})").body, failure("设备不存在"));

  const std::string del = R"({"rule_id":)" + std::to_string(id) + "}";
  // Deletion goes through a separate /mapping/ path with the DELETE method and a JSON body. A
  // second delete answers "映射规则不存在".
  EXPECT_EQ(call("DELETE", "/api/mijia/mapping/delete", del).body,
            R"({"code":200,"data":null,"total":null,"msg":"success"})");
  EXPECT_EQ(call("DELETE", "/api/mijia/mapping/delete", del).body, failure("映射规则不存在"));

  // --- the sync from the management server ---
  const std::string row501 =
      R"({"temp_id":501,"rule_context":"[a]","memo":"甲","version":2,"mapping_method":"device","mapping_type":"fan","disabled":false})";
  // Three rows, two of them with temp_id 502. Rows are matched by temp_id, so 501 and the first
  // 502 are inserted and the second 502 overwrites it: inserted 2, updated 1.
  answer_management(200, R"({"rules":[)" + row501 +
                             R"(,{"temp_id":502,"rule_context":"[b]","memo":"","version":1,"mapping_method":"model","mapping_type":"m","disabled":false},)"
                             R"({"temp_id":502,"rule_context":"[c]","memo":"","version":1,"mapping_method":"model","mapping_type":"m","disabled":false}]})");
  EXPECT_EQ(call("POST", "/api/mijia/mapping/sync_remote").body, success(R"({"inserted":2,"updated":1})"));
  // Both rows of 502 differ from what the other left: each overwrites.
  EXPECT_EQ(call("POST", "/api/mijia/mapping/sync_remote").body, success(R"({"inserted":0,"updated":2})"));
  answer_management(200, R"({"rules":[)" + row501 + "]}");
  // With only 501, which is identical to the stored row, nothing counts as updated.
  EXPECT_EQ(call("POST", "/api/mijia/mapping/sync_remote").body, success(R"({"inserted":0,"updated":0})"));
  std::vector<qarno::testing::RecordedRequest> seen;
  // Requests to the telemetry path are left out; only the sync calls are counted.
  for (const auto& r : management_->requests())
    if (r.target != "/rules/api/v1/telemetry") seen.push_back(r);
  // One GET per sync call, three in all. Each uses the trimmed base path plus
  // /api/v1/mapping-rules/sync and the trimmed token.
  ASSERT_EQ(seen.size(), 3u);
  for (const auto& r : seen) {
    EXPECT_EQ(r.method, "GET");
    EXPECT_EQ(r.target, "/rules/api/v1/mapping-rules/sync");
    EXPECT_EQ(r.header("authorization"), "Bearer tok-2");
  }
  auto temp502 = envelope("GET", "/api/mijia/mapping_rules/list?temp_id=502")["data"];
  ASSERT_EQ(temp502.size(), 1u);
  // After the overwrites, temp_id 502 holds one row with the last row's context.
  EXPECT_EQ(temp502[0]["rule_context"], "[c]");

  // Failures are cut at characters, never inside one.
  const std::string page = std::string(498, 'x') + "错误页面" + std::string(100, 'y');
  answer_management(404, page);
  EXPECT_EQ(call("POST", "/api/mijia/mapping/sync_remote").body,
            failure("管理端同步接口失败 HTTP 404: " + std::string(498, 'x') + "错误"));
  // The kept excerpt is 200 characters: "<html>" (6), 190 'z' and 4 of the 5 Chinese characters.
  const std::string not_json = "<html>" + std::string(190, 'z') + "页面不存在</html>";
  answer_management(200, not_json);
  const auto parse = envelope("POST", "/api/mijia/mapping/sync_remote");
  EXPECT_EQ(parse["code"], -1);
  const std::string msg = parse["msg"];
  EXPECT_THAT(msg, ::testing::StartsWith("数据解析失败: JsonParseError 解析管理端响应: "));
  EXPECT_THAT(msg, ::testing::EndsWith(" — <html>" + std::string(190, 'z') + "页面不存"));
  // Cutting at character boundaries keeps the message valid UTF-8.
  EXPECT_TRUE(qarno::common::utils::is_valid_utf8(msg));
  // The sync token must never be printed to stderr.
  EXPECT_THAT(hub_.stderr_text(), Not(HasSubstr("tok-2")));
}

}  // namespace
}  // namespace qarno::mijia::testing
