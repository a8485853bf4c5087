// The whole onboarding of a Xiaomi account through the hub process over real
// HTTP: build/bin/qarno with its [mijia] hosts aimed at a local HTTPS server
// (test CA) that plays the Xiaomi cloud, the OAuth token endpoint and the
// account profile, and its management server played by a local HTTP server.
// Everything runs in a network namespace of the test's own (loopback only),
// so the hub's look-up of the cloud broker cannot leave the machine.

#include "integration/qarno-mijia/src/db/repository.hpp"
#include "integration/qarno-mijia/src/utils/crypto.hpp"
#include "integration/qarno-mijia/tests/cloud_json.hpp"
#include "integration/qarno-mijia/tests/fake_cloud.hpp"
#include "qarno-repository/src/db.hpp"
#include "tests/support/http_test_server.hpp"
#include "tests/support/hub_process.hpp"
#include "tests/support/netns.hpp"
#include "tests/support/raw_client.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <unistd.h>

#include <atomic>
#include <regex>

namespace qarno::mijia::testing {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;
using OJson = nlohmann::ordered_json;
namespace gw = db::entity::mijia_gateway;

constexpr const char* kClientId = "2882303761520000123";
constexpr const char* kJsonContentType = "application/json";

std::string ok_message(const std::string& msg) { return R"({"code":200,"data":null,"total":null,"msg":")" + msg + "\"}"; }
std::string refusal(const std::string& msg) { return R"({"code":-1,"data":null,"total":null,"msg":")" + msg + "\"}"; }

class OnboardingProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    // Creating the private network namespace needs root, so any other user skips the whole fixture
    // instead of failing it.
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for its network namespace";
    std::string why;
    // create_and_enter fills `why` when it fails, and the test is then skipped with that reason
    // rather than run outside the isolated namespace.
    if (!netns_.create_and_enter("onboard", why)) GTEST_SKIP() << why;
    // Made inside the namespace: their threads and sockets live there.
    cloud_.emplace([this](const RecordedRequest& r, std::size_t i) { return routes_(r, i); });
    // rules_ is read under mutex_ on each request, so the management server always answers the
    // rule list current at that moment.
    management_.emplace([this](const qarno::testing::RecordedRequest&) {
      std::lock_guard lock(mutex_);
      return qarno::testing::CannedResponse{200, {{"Content-Type", "application/json"}}, rules_};
    });
    // Routes are installed before the hub starts, so any cloud call the hub makes already finds
    // them.
    play_account();

    // The management host carries a trailing "//" and the sync token is padded with spaces; the
    // later check for "Bearer tok-1" shows the hub trims both. The extra CA file lets the hub
    // trust the test server's certificate, and the broker host cannot resolve inside the
    // namespace.
    hub_.write_config(
        std::string("[server]\nlisten = \"127.0.0.1:0\"\ndata_path = \"./data\"\n") +
            "management_server_host = \"" + management_->base_url() + "//\"\nmapping_sync_token = \" tok-1 \"\n" +
            "[mijia]\ncloud_api_host = \"" + cloud_->host() + "\"\naccount_profile_host = \"" + cloud_->host() +
            "\"\nspec_host = \"127.0.0.1:1\"\nmanufacturer_host = \"127.0.0.1:1\"\nmqtt_broker_host = \"broker.test\"\n" +
            "oauth_client_id = \"" + kClientId + "\"\nredirect_host = \"hub.example\"\nextra_ca_file = \"" +
            cloud_->ca_file().string() + "\"\n");
    // start() returns an empty string on success and a reason otherwise; the port is read only
    // after that, because the config listens on port 0.
    const std::string failed = hub_.start();
    ASSERT_TRUE(failed.empty()) << failed;
    port_ = hub_.port();
  }

  void play_account() {
    // Token values carry the handler's second argument, so replies from different calls to this
    // route can be told apart, and the log check can search for their shared prefixes.
    routes_.on("/app/v2/ha/oauth/get_token", [](const RecordedRequest&, std::size_t i) {
      const std::string n = std::to_string(i);
      return CannedReply{200, token_reply("ACCESS-" + n, "REFRESH-" + n)};
    });
    // Home 1 lists d1 to d3, but only d1 sits in a room (11); room 12 lists no device. Home 2
    // holds d4 in room 21. The empty address and longitude 116.0 are checked later as null and
    // "116".
    routes_.on("/app/v2/homeroom/gethome",
               homes_reply({home_json({.id = 1, .name = "家", .uid = 4242, .dids = {"d1", "d2", "d3"},
                                       .rooms = {room_json(11, "客厅", {"d1"}), room_json(12, "主卧")},
                                       .address = "", .longitude = 116.0, .latitude = 39.25}),
                            home_json({.id = 2, .name = "Office", .uid = 4242, .dids = {"d4"},
                                       .rooms = {room_json(21, "Study")}})}));
    routes_.on("/user/profile", cloud_ok({{"miliaoNick", "Alice"}}));
    // The first request (no "next" cursor) gets d1 and d2 with has_more and cursor "next". The
    // second gets d3, d4 and d9 and ends paging; d9 belongs to no home and must not be stored.
    routes_.on("/app/v2/home/device_list_page", [](const RecordedRequest& r, std::size_t) {
      const bool second = r.body.find("\"start_did\":\"next\"") != std::string::npos;
      return CannedReply{200, second ? device_page_reply({device_json("d3", "台灯"), device_json("d4", "desk lamp"),
                                                          device_json("d9", "elsewhere")},
                                                         false)
                                     : device_page_reply({device_json("d1", "灯"), device_json("d2", "主卧灯")}, true,
                                                         "next")};
    });
  }

  qarno::testing::SimpleResponse call(const std::string& method, const std::string& target,
                                      const std::string& body = {}, std::chrono::milliseconds wait = 30s) {
    // A content type is sent only with a body or for POST and PUT, so a plain GET goes without
    // one.
    return qarno::testing::simple_request(port_, method, target, body,
                                          body.empty() && method != "POST" && method != "PUT" ? "" : kJsonContentType, wait);
  }
  OJson envelope(const qarno::testing::SimpleResponse& r) {
    EXPECT_EQ(r.status, 200u) << r.head << "\n" << r.body;
    // Parsing without exceptions yields a discarded value on a bad body, so the status expectation
    // above is still reported instead of the test aborting.
    return OJson::parse(r.body, nullptr, false);
  }

  std::size_t cloud_requests(std::string_view path) const {
    std::size_t n = 0;
    for (const auto& r : cloud_->requests())
      if (r.target.substr(0, r.target.find('?')) == path) ++n;
    return n;
  }
  db::MijiaRepository store() {
    // The test opens the hub's own database file read-write while the hub runs, to inspect rows
    // and to flip a device's enabled flag.
    auto conn = qarno::repository::db::connect_file(hub_.data() / "db" / "data.db",
                                                    qarno::repository::db::OpenMode::ReadWrite);
    EXPECT_TRUE(conn.has_value());
    return db::make_mijia_repository(*conn);
  }
  // Every line of the hub's log that contains `text`.
  std::size_t log_count(const std::string& text) const {
    const std::string all = hub_.stderr_text();
    std::size_t n = 0;
    // The search resumes one byte after each hit, so overlapping occurrences are counted too, not
    // just separate lines.
    for (auto pos = all.find(text); pos != std::string::npos; pos = all.find(text, pos + 1)) ++n;
    return n;
  }

  // Declared first so it is destroyed last, after every server and thread that lives inside the
  // namespace.
  qarno::testing::PrivateNetns netns_;
  // routes_ is declared before cloud_, so it outlives the server whose handler calls into it.
  Routes routes_;
  std::optional<FakeCloud> cloud_;
  std::mutex mutex_;
  // One rule with temp_id 501; onboarding pulls it through the sync endpoint and the test later
  // finds it stored with memo "灯".
  std::string rules_ =  // guarded by mutex_
      R"({"rules":[{"temp_id":501,"rule_context":"[light]","memo":"灯","version":3,"mapping_method":"device","mapping_type":"light","disabled":false}]})";
  std::optional<qarno::testing::HttpTestServer> management_;
  int port_ = 0;
  // Last: the hub ends before the servers it talks to.
  qarno::testing::HubProcess hub_;
};

TEST_F(OnboardingProcess, LinksAnAccountAndManagesItsGateway) {
  // --- adding a gateway: its OAuth address and identifiers ---
  auto added = envelope(call("POST", "/api/mijia/gateway", R"({"cloud_server":"cn","connect_type":"Cloud"})"));
  const std::string url = added["data"]["auth_url"];
  std::smatch m;
  // The captures are the 40-hex state, the whole "ha."-prefixed device id, and the 32-hex uuid
  // inside it.
  ASSERT_TRUE(std::regex_match(url, m,
                               std::regex("https://account\\.xiaomi\\.com/oauth2/authorize\\?client_id=" +
                                          std::string(kClientId) +
                                          "&redirect_uri=http://hub\\.example:8123/api/mijia/auth&response_type=code"
                                          "&state=([0-9a-f]{40})&device_id=(ha\\.([0-9a-f]{32}))")))
      << url;
  const std::string state = m[1], device_id = m[2], uuid = m[3];
  // The state is the SHA-1 of "d=" followed by the device id, so a callback's state identifies the
  // pending gateway.
  EXPECT_EQ(state, utils::crypto::sha1("d=" + device_id));
  auto listed = envelope(call("GET", "/api/mijia/gateway/list"));
  ASSERT_EQ(listed["data"].size(), 1u);
  const std::string vdid = listed["data"][0]["virtual_did"];
  // The uuid is derived from the listed virtual_did and the "cn" server; the auth_url endpoint
  // must hand back the very same URL.
  EXPECT_EQ(uuid, utils::crypto::generate_uuid(vdid, "cn"));
  EXPECT_EQ(listed["data"][0]["account_status"], "Init");
  EXPECT_EQ(envelope(call("GET", "/api/mijia/gateway/auth_url?virtual_did=" + vdid))["data"]["auth_url"], url);

  // --- callbacks that find nothing to do ---
  EXPECT_EQ(call("GET", "/api/mijia/auth?code=x&state=unknown").body, refusal("数据不存在"));
  EXPECT_EQ(cloud_requests("/app/v2/ha/oauth/get_token"), 0u);
  // The encoded value has no scheme or host, so URL parsing itself fails and only the message
  // prefix is fixed.
  EXPECT_THAT(envelope(call("GET", "/api/mijia/auth_by_url?url=code%3D1%26state%3D2"))["msg"].get<std::string>(),
              ::testing::StartsWith("URL 解析失败: "));
  EXPECT_EQ(call("GET", "/api/mijia/auth_by_url?url=http%3A%2F%2Fhub.example%2F%3Fstate%3D" + state).body,
            refusal("URL 中未找到 code 参数"));
  EXPECT_EQ(call("GET", "/api/mijia/auth_by_url?url=http%3A%2F%2Fhub.example%2F%3Fcode%3D1").body,
            refusal("URL 中未找到 state 参数"));
  // None of the failed callbacks may reach the fake cloud at all.
  EXPECT_EQ(cloud_->requests().size(), 0u);

  // --- the OAuth callback links the account and sets it up ---
  EXPECT_EQ(call("GET", "/api/mijia/auth?code=CODE-1&state=" + state, {}, 60s).body, ok_message("授权成功"));
  // The first cloud request must be the token exchange, a GET whose data parameter is URL-encoded
  // JSON with client_id as a bare number.
  const auto exchange = cloud_->requests().at(0);
  EXPECT_EQ(exchange.method, "GET");
  EXPECT_THAT(exchange.target, HasSubstr("/app/v2/ha/oauth/get_token?data=%7B%22client_id%22%3A2882303761520000123"
                                         "%2C%22code%22%3A%22CODE-1%22%2C%22device_id%22%3A%22" + device_id));

  listed = envelope(call("GET", "/api/mijia/gateway/list"));
  const auto& item = listed["data"][0];
  EXPECT_EQ(item["account_status"], "Success");
  EXPECT_EQ(item["uid"], 4242);
  EXPECT_EQ(item["nickname"], "Alice");
  EXPECT_TRUE(std::regex_match(item["expires_date"].get<std::string>(),
                               std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d+)?\+00:00)")));
  // With the broker name unresolvable, the gateway is linked but stays offline.
  EXPECT_EQ(item["cloud_connected"], false);  // no cloud broker here

  auto repos = store();
  const auto home = repos->home.find_by_id(1).value().value();
  EXPECT_EQ(home.longitude, "116");
  EXPECT_EQ(home.address, std::nullopt);
  EXPECT_EQ(repos->room.find_by_id(21).value().value().home_id, 2);
  // d3 is in no room, so it gets room 0; d2 gets room 12 through the name match the log records.
  // Every imported device starts disabled.
  for (const auto& [did, room] : std::vector<std::pair<std::string, std::int64_t>>{{"d1", 11}, {"d2", 12}, {"d3", 0}, {"d4", 21}}) {
    const auto row = repos->device.find_by_did(did).value();
    ASSERT_TRUE(row.has_value()) << did;
    EXPECT_EQ(row->room_id, room) << did;
    EXPECT_EQ(row->gateway_id, vdid);
    EXPECT_FALSE(row->enabled);
  }
  EXPECT_FALSE(repos->device.find_by_did("d9").value().has_value());
  const auto rules = repos->mapping_rule.find_by_temp_id(501).value();
  ASSERT_EQ(rules.size(), 1u);
  EXPECT_EQ(rules[0].memo, "灯");
  std::vector<qarno::testing::RecordedRequest> syncs;
  for (const auto& r : management_->requests())
    if (r.target == "/api/v1/mapping-rules/sync") syncs.push_back(r);
  // Exactly one sync, sent as GET with the trimmed token as a bearer credential.
  ASSERT_EQ(syncs.size(), 1u);
  EXPECT_EQ(syncs[0].method, "GET");
  EXPECT_EQ(syncs[0].header("authorization"), "Bearer tok-1");

  auto areas = envelope(call("GET", "/api/qarno/areas"));
  std::vector<std::string> names;
  for (const auto& a : areas["data"]) names.push_back(a["name"]);
  // One area is created per Mijia room name, and the log line below reports three.
  EXPECT_THAT(names, ::testing::UnorderedElementsAre("客厅", "主卧", "Study"));

  // Each milestone message must appear exactly once, so repeated or skipped steps fail here.
  for (const std::string& line :
       {"网关授权回调: state=" + state + ", gateway=Model { virtual_did: \"" + vdid + "\"", std::string("只存在一个设备开始初始化"),
        std::string("加载设备"), std::string("load_device: device d9 not found home"),
        std::string("load_device: auto-matched room_id=12 for did=d2 (home_id=1)"), std::string("同步映射"),
        std::string("同步米家映射完成: 新增 1 条, 更新 0 条"), std::string("同步房间到区域"),
        "米家授权后已新建 Qarno 区域 3 个（网关 " + vdid + "，与米家房间同名）"})
    EXPECT_EQ(log_count(line), 1u) << line << "\n" << hub_.stderr_text();
  // Neither token prefix, the sync token nor "MACKEY" may ever reach the log.
  for (const char* secret : {"ACCESS-", "REFRESH-", "MACKEY", "tok-1"})
    EXPECT_THAT(hub_.stderr_text(), Not(HasSubstr(secret)));

  // --- a second import keeps what the user enabled ---
  ASSERT_TRUE(repos->device.set_enabled_by_did("d1", true).value());
  // A reimport finds every home, room and device already present (all *_new are 0) and must leave
  // the user's enabled flag on d1.
  auto counts = envelope(call("GET", "/api/mijia/gateway/load_device?virtual_did=" + vdid));
  // ordered_json keeps the reply's key order, so the whole object can be compared as one string.
  EXPECT_EQ(counts["data"].dump(),
            R"({"home_success":2,"home_new":0,"room_success":3,"room_new":0,"device_success":4,"device_new":0})");
  EXPECT_TRUE(repos->device.find_by_did("d1").value()->enabled);
  EXPECT_FALSE(repos->device.find_by_did("d2").value()->enabled);

  // --- a cloud that never stops paging is stopped at the cap ---
  std::atomic<int> pages{0};
  // Every page claims more and gives a fresh cursor, so only the hub's page cap ends the loop.
  routes_.on("/app/v2/home/device_list_page", [&pages](const RecordedRequest&, std::size_t) {
    const int i = pages++;
    return CannedReply{200, device_page_reply({device_json("d1", "灯")}, true, "page-" + std::to_string(i))};
  });
  counts = envelope(call("GET", "/api/mijia/gateway/load_device?virtual_did=" + vdid, {}, 240s));
  EXPECT_EQ(counts["code"], 200) << counts.dump();
  // Paging stops after exactly 1000 pages, and device_success counts d1 once per page, giving
  // 1000.
  EXPECT_EQ(pages.load(), 1000);
  EXPECT_EQ(counts["data"]["device_success"], 1000);
  EXPECT_EQ(log_count("get_device_list_page has_more error: 已达分页上限 1000 页, 停止分页"), 1u);
  EXPECT_EQ(log_count("get_device_list: 1000"), 1u);

  // --- control of the gateway ---
  const std::string body = R"({"virtual_did":")" + vdid + "\"}";
  EXPECT_EQ(call("POST", "/api/mijia/gateway/restart", body).body, ok_message("ok"));
  EXPECT_EQ(call("POST", "/api/mijia/gateway/restart", R"({"virtual_did":"404"})").body, refusal("通用异常 网关不存在"));
  EXPECT_EQ(call("POST", "/api/mijia/gateway/refresh_token", body).body, ok_message("token 已刷新"));
  // A Cloud gateway has no local MQTT certificate, so renewing it is refused.
  EXPECT_EQ(call("POST", "/api/mijia/gateway/refresh_mqtt_cert", body).body, refusal("当前连接方式不使用本地 MQTT 证书"));
  EXPECT_EQ(call("POST", "/api/mijia/gateway/stop", body).body, ok_message("ok"));
  // Once stopped, the gateway is no longer found for a device import.
  EXPECT_EQ(call("GET", "/api/mijia/gateway/load_device?virtual_did=" + vdid).body, refusal("网关不存在: " + vdid));
  // Only Cloud and Local are accepted here, and Local also needs local_info.
  EXPECT_EQ(call("PUT", "/api/mijia/gateway/connect", R"({"virtual_did":")" + vdid + R"(","connect_type":"Auto"})").body,
            refusal("仅支持 Cloud 或 Local，当前为: Auto"));
  EXPECT_EQ(call("PUT", "/api/mijia/gateway/connect", R"({"virtual_did":")" + vdid + R"(","connect_type":"Local"})").body,
            refusal("连接方式为 Local 时必须提供 local_info"));
  EXPECT_EQ(call("PUT", "/api/mijia/gateway/connect",
                 R"({"virtual_did":")" + vdid +
                     R"(","connect_type":"Local","local_info":{"did":"1","host":"127.0.0.1","fullname":"central._miot-central._tcp.local.","group_id":"0807060504030201","port":1,"suite_mqtt":true,"role":1}})")
                .body,
            ok_message("ok"));

  // A stopped Local gateway's certificate is renewed from its row: the cloud
  // signs the request (here: answers a certificate of the test CA).
  const std::string pem = qarno::testing::read_file(cloud_->ca_file());
  routes_.on("/app/v2/ha/oauth/get_central_crt", cloud_ok({{"cert", pem}}));
  // The renewal works on the stopped Local gateway; the listing then shows local_info's fullname
  // as its name and an expiry with whole seconds.
  EXPECT_EQ(call("POST", "/api/mijia/gateway/refresh_mqtt_cert", body).body, ok_message("MQTT 证书已刷新"));
  listed = envelope(call("GET", "/api/mijia/gateway/list"));
  EXPECT_EQ(listed["data"][0]["name"], "central._miot-central._tcp.local.");
  EXPECT_TRUE(std::regex_match(listed["data"][0]["mqtt_cert_expires_at"].get<std::string>(),
                               std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\+00:00)")))
      << listed.dump();

  // --- refusals of the routes ---
  auto refused = call("POST", "/api/mijia/gateway", R"({"cloud_server":"cn","connect_type":"cloud"})");
  // A lower-case variant fails body deserialization with 422, and the reply text lists the
  // accepted variants.
  EXPECT_EQ(refused.status, 422u);
  EXPECT_EQ(refused.body, "Failed to deserialize the JSON body into the target type: connect_type: unknown variant "
                          "`cloud`, expected one of `Cloud`, `Local`, `Auto`");
  refused = qarno::testing::simple_request(port_, "POST", "/api/mijia/gateway/stop", body, "text/plain");
  // A JSON route refuses a text/plain body with 415.
  EXPECT_EQ(refused.status, 415u);

  // --- deleting the gateway takes its devices ---
  EXPECT_EQ(call("DELETE", "/api/mijia/gateway", body).body, ok_message("已删除"));
  EXPECT_EQ(call("GET", "/api/mijia/gateway/list").body, R"({"code":200,"data":[],"total":null,"msg":"success"})");
  // The repository finds no devices left for the deleted gateway.
  EXPECT_TRUE(repos->device.find_by_gateway_id(vdid).value().empty());
}

}  // namespace
}  // namespace qarno::mijia::testing
