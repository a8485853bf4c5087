// The gateway routes of /api/mijia over the Mi Home integration running in
// this process, against the fake cloud and a local management server.

#include "integration/qarno-mijia/src/api/gateway.hpp"
#include "integration/qarno-mijia/src/cloud/http_utils.hpp"
#include "integration/qarno-mijia/src/utils/crypto.hpp"
#include "integration/qarno-mijia/tests/api_fixture.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>

namespace qarno::mijia::api {
namespace {

using core::http::Method;
using testing::cloud_ok;
using testing::device_json;
using testing::device_page_reply;
using testing::home_json;
using testing::homes_reply;
using testing::room_json;
using testing::token_reply;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;
namespace gw = db::entity::mijia_gateway;
using OJson = nlohmann::ordered_json;

// The message every route returns while the integration is not published.
constexpr const char* kNotInit = "插件未初始化";
// kShape prefixes the 422 body-shape errors, and kQuery prefixes the 400 query-string errors.
constexpr const char* kShape = "Failed to deserialize the JSON body into the target type: ";
constexpr const char* kQuery = "Failed to deserialize query string: ";

// Gateway route tests. The helpers add gateways through the API or write rows directly, read rows
// back, count fake-cloud calls and script the cloud's answers.
class GatewayApi : public testing::MijiaApiTest {
 protected:
  // Adds a gateway through the API: its row.
  gw::Model add(const std::string& connect_type = "Cloud") {
    // The reply carries an authorisation address whose state equals the new row's state. This is
    // how the row is picked out below.
    auto answer = post("/api/mijia/gateway", R"({"cloud_server":"cn","connect_type":")" + connect_type + "\"}");
    EXPECT_EQ(answer.json()["code"], 200) << answer.body;
    auto rows = repos()->gateway.find_all(std::nullopt).value();
    for (auto& row : rows)
      if (answer.body.find(row.state) != std::string::npos) return row;
    // ADD_FAILURE lets the test continue, so callers then get a default Model.
    ADD_FAILURE() << "no row for " << answer.body;
    return {};
  }
  // A stored row of the given status, written directly.
  gw::Model stored(const std::string& vdid, gw::GatewayStatus status, gw::ConnectType type = gw::ConnectType::Cloud,
                   std::int64_t uid = 7, bool token = true) {
    // Written directly through the repository, bypassing the API, so a test can choose status,
    // type, uid and whether a token exists.
    gw::Model m;
    m.virtual_did = vdid;
    m.uid = uid;
    m.status = status;
    m.connect_type = type;
    // This is the same derivation the add route uses, which
    // AddingAGatewayGivesItsAuthorisationAddress checks against generate_uuid(virtual_did, "cn").
    m.uuid = utils::crypto::generate_uuid(vdid, "cn");
    m.cloud_server = "cn";
    m.state = "s-" + vdid;
    if (token)
      m.token_info = gw::TokenConfig{"ACCESS-0", "REFRESH-0", qarno::common::time::now_utc() + std::chrono::hours(48)};
    return repos()->gateway.insert(m).value();
  }
  // The two value() calls throw on a repository error and on a missing row, failing the test.
  gw::Model row(const std::string& vdid) { return repos()->gateway.find_by_virtual_did(vdid).value().value(); }
  std::size_t cloud_requests(std::string_view path) {
    std::size_t n = 0;
    for (const auto& r : cloud_.requests())
      if (r.target.substr(0, r.target.find('?')) == path) ++n;
    return n;
  }
  // What the account's cloud answers: one home with two rooms and three devices.
  void play_account() {
    // Tests override single answers after this by registering the same path again, as
    // ARestartFailureAfterTheExchangeKeepsTheToken does for homes.
    routes_.on("/app/v2/ha/oauth/get_token", token_reply("ACCESS-NEW", "REFRESH-NEW"));
    routes_.on("/app/v2/homeroom/gethome",
               homes_reply({home_json({.id = 1, .name = "家", .uid = 4242, .dids = {"d1", "d2", "d3"},
                                       .rooms = {room_json(11, "客厅", {"d1"}), room_json(12, " 主卧 ")}})}));
    routes_.on("/user/profile", cloud_ok({{"miliaoNick", "Alice"}}));
    routes_.on("/app/v2/home/device_list_page",
               device_page_reply({device_json("d1", "灯"), device_json("d2", "主卧台灯"), device_json("d3", "x")}, false));
  }
};

TEST_F(GatewayApi, UnreadableRequestsAreRefusedBeforeAnyHandler) {
  struct Case {
    Method method;
    std::string target;
    std::string body;
    std::string content_type;
    unsigned status;
    std::string text;  // the whole body, or its start when it ends with "…"
  };
  const std::string gateway = "/api/mijia/gateway";
  const std::vector<Case> cases = {
      {Method::Post, gateway, R"({"cloud_server":"cn","connect_type":"Cloud"})", "text/plain", 415,
       "Expected request with `Content-Type: application/json`"},
      {Method::Post, "/api/mijia/gateway/stop", R"({"virtual_did":"1"})", "", 415,
       "Expected request with `Content-Type: application/json`"},
      {Method::Post, gateway, "{\"cloud_server\":", "application/json", 400,
       "Failed to parse the request body as JSON: …"},
      {Method::Post, gateway, R"({"cloud_server":"cn","connect_type":"Cloud","cloud_server":"de"})",
       "application/json", 422, std::string(kShape) + "duplicate key \"cloud_server\""},
      {Method::Post, gateway, R"({"connect_type":"Cloud"})", "application/json", 422,
       std::string(kShape) + "missing field `cloud_server`"},
      {Method::Post, gateway, R"({"cloud_server":"cn","connect_type":"cloud"})", "application/json", 422,
       std::string(kShape) + "connect_type: unknown variant `cloud`, expected one of `Cloud`, `Local`, `Auto`"},
      {Method::Post, gateway, R"({"cloud_server":"../x","connect_type":"Cloud"})", "application/json", 422,
       std::string(kShape) +
           "cloud_server: invalid value: string \"../x\", expected a region code of 1 to 8 lower-case letters or digits"},
      {Method::Post, gateway, R"({"cloud_server":5,"connect_type":"Cloud"})", "application/json", 422,
       std::string(kShape) + "cloud_server: invalid type: integer `5`, expected a string"},
      {Method::Post, gateway,
       R"({"cloud_server":"cn","connect_type":"Local","local_info":{"did":"1","host":"h","fullname":"f","group_id":"g","port":70000,"suite_mqtt":true,"role":1}})",
       "application/json", 422, std::string(kShape) + "local_info.port: invalid value: integer `70000`, expected u16"},
      {Method::Post, gateway, R"({"cloud_server":"cn","connect_type":"Local","local_info":{"host":"h"}})",
       "application/json", 422, std::string(kShape) + "local_info: missing field `did`"},
      {Method::Post, gateway, "[1]", "application/json", 422, std::string(kShape) + "invalid type: an array, expected an object"},
      {Method::Post, gateway, "{\"cloud_server\":" + std::string(128, '['), "application/json", 400,
       "Failed to parse the request body as JSON: nesting deeper than 128 levels"},
      {Method::Delete, gateway, "{}", "application/json", 422, std::string(kShape) + "missing field `virtual_did`"},
      {Method::Put, "/api/mijia/gateway/connect", R"({"virtual_did":"1","connect_type":"Auto","connect_type":"Auto"})",
       "application/json", 422, std::string(kShape) + "duplicate key \"connect_type\""},
      {Method::Get, "/api/mijia/auth", "", "", 400, std::string(kQuery) + "missing field `code`"},
      {Method::Get, "/api/mijia/auth?code=a", "", "", 400, std::string(kQuery) + "missing field `state`"},
      {Method::Get, "/api/mijia/auth?code=a&state=b&code=c", "", "", 400, std::string(kQuery) + "duplicate field `code`"},
      {Method::Get, "/api/mijia/auth_by_url?url=x&reauthorize=yes", "", "", 400,
       std::string(kQuery) + "provided string was not `true` or `false` for `reauthorize`"},
      {Method::Get, "/api/mijia/gateway/scan", "", "", 400, std::string(kQuery) + "missing field `timeout`"},
      {Method::Get, "/api/mijia/gateway/scan?timeout=-1", "", "", 400,
       std::string(kQuery) + "invalid digit found in string for `timeout`"},
      {Method::Get, "/api/mijia/gateway/scan?timeout=18446744073709551616", "", "", 400,
       std::string(kQuery) + "number too large to fit in target type for `timeout`"},
      {Method::Get, "/api/mijia/gateway/load_device", "", "", 400, std::string(kQuery) + "missing field `virtual_did`"},
      {Method::Get, "/api/mijia/gateway/auth_url?virtual_did=%zz", "", "", 400, std::string(kQuery) + "invalid percent-encoding"},
  };
  // Each case checks the status, the plain-text content type and the body.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target + " " + c.body);
    auto answer = call(c.method, c.target, c.body, c.content_type);
    EXPECT_EQ(answer.status, c.status);
    EXPECT_EQ(answer.content_type, "text/plain; charset=utf-8");
    if (c.text.ends_with("…")) {
      // Drops the trailing ellipsis by its UTF-8 byte length and compares the rest as a prefix.
      // This is used where the parser's wording follows.
      EXPECT_THAT(answer.body, StartsWith(c.text.substr(0, c.text.size() - std::string("…").size())));
    } else {
      EXPECT_EQ(answer.body, c.text);
    }
  }
  // None of the refused requests reached a handler far enough to store a row.
  EXPECT_THAT(repos()->gateway.find_all(std::nullopt).value(), IsEmpty());
}

TEST_F(GatewayApi, EveryRouteAnswersNotInitBeforeTheIntegrationIsPublished) {
  // The base fixture is told the integration is not published yet.
  published_ = false;
  // These bodies include an unknown field, yet every route answers kNotInit with status 200 and a
  // JSON envelope.
  const std::vector<std::tuple<Method, std::string, std::string>> routes = {
      {Method::Get, "/api/mijia/auth?code=a&state=b", ""},
      {Method::Get, "/api/mijia/auth_by_url?url=http%3A%2F%2Fh%2F%3Fcode%3Da%26state%3Db", ""},
      {Method::Post, "/api/mijia/gateway", R"({"cloud_server":"cn","connect_type":"Cloud","extra":[1]})"},
      {Method::Delete, "/api/mijia/gateway", R"({"virtual_did":"1"})"},
      {Method::Get, "/api/mijia/gateway/list", ""},
      {Method::Get, "/api/mijia/gateway/load_device?virtual_did=1", ""},
      {Method::Get, "/api/mijia/gateway/scan?timeout=1", ""},
      {Method::Post, "/api/mijia/gateway/restart", R"({"virtual_did":"1"})"},
      {Method::Post, "/api/mijia/gateway/refresh_token", R"({"virtual_did":"1"})"},
      {Method::Post, "/api/mijia/gateway/refresh_mqtt_cert", R"({"virtual_did":"1"})"},
      {Method::Post, "/api/mijia/gateway/stop", R"({"virtual_did":"1"})"},
      {Method::Put, "/api/mijia/gateway/connect", R"({"virtual_did":"1","connect_type":"Cloud"})"},
      {Method::Get, "/api/mijia/gateway/auth_url?virtual_did=1", ""},
  };
  for (const auto& [method, target, body] : routes) {
    SCOPED_TRACE(target);
    auto answer = call(method, target, body);
    EXPECT_EQ(answer.status, 200u);
    EXPECT_EQ(answer.content_type, "application/json");
    EXPECT_EQ(answer.body, failure(kNotInit));
  }
  // The connection change checks the mode first.
  EXPECT_EQ(call(Method::Put, "/api/mijia/gateway/connect", R"({"virtual_did":"1","connect_type":"Auto"})").body,
            failure("仅支持 Cloud 或 Local，当前为: Auto"));
  // No route contacted the cloud.
  EXPECT_THAT(cloud_.requests(), IsEmpty());
}

TEST_F(GatewayApi, AddingAGatewayGivesItsAuthorisationAddress) {
  // The unknown field is ignored, and the gateway is still created.
  auto answer = post("/api/mijia/gateway", R"({"cloud_server":"cn","connect_type":"Auto","unknown":1})");
  ASSERT_EQ(answer.status, 200u);
  const auto envelope = answer.json();
  EXPECT_EQ(envelope["code"], 200);
  EXPECT_EQ(envelope["msg"], "success");
  // Answers that are not lists carry a null total.
  EXPECT_TRUE(envelope["total"].is_null());
  const std::string url = envelope["data"]["auth_url"];
  std::smatch m;
  // The first group captures a 40-hex-digit state, and the second a 32-hex-digit uuid that follows
  // "ha.".
  ASSERT_TRUE(std::regex_match(url, m,
                               std::regex("https://account\\.xiaomi\\.com/oauth2/authorize\\?client_id=2882303761520000123"
                                          "&redirect_uri=http://qarno\\.local:8123/api/mijia/auth&response_type=code"
                                          "&state=([0-9a-f]{40})&device_id=ha\\.([0-9a-f]{32})")))
      << url;
  const std::string state = m[1], uuid = m[2];
  // The state is derived rather than random: sha1 of "d=ha." followed by the uuid.
  EXPECT_EQ(state, utils::crypto::sha1("d=ha." + uuid));

  const auto rows = repos()->gateway.find_all(std::nullopt).value();
  ASSERT_EQ(rows.size(), 1u);
  const auto& row = rows[0];
  EXPECT_EQ(row.uuid, uuid);
  EXPECT_EQ(uuid, utils::crypto::generate_uuid(row.virtual_did, "cn"));
  // The virtual did is 1 to 20 decimal digits.
  EXPECT_TRUE(std::regex_match(row.virtual_did, std::regex("[0-9]{1,20}")));
  EXPECT_EQ(row.state, state);
  EXPECT_EQ(row.status, gw::GatewayStatus::Init);
  EXPECT_EQ(row.connect_type, gw::ConnectType::Auto);
  // Until the callback succeeds, the row has uid 0, no local information and no token.
  EXPECT_EQ(row.uid, 0);
  EXPECT_EQ(row.local_info, std::nullopt);
  EXPECT_EQ(row.token_info, std::nullopt);
  EXPECT_FALSE(row.disabled);
  EXPECT_THAT(logs_.lines_of("qarno_mijia::api::gateway"),
              Contains("INFO 网关:ha." + uuid + "授权链接: \"" + url + "\""));

  // The same address again for the stored row.
  auto again = get("/api/mijia/gateway/auth_url?virtual_did=" + row.virtual_did);
  EXPECT_EQ(again.json()["data"]["auth_url"], url);
  EXPECT_EQ(get("/api/mijia/gateway/auth_url?virtual_did=404").body, failure("通用异常 网关不存在"));
}

TEST_F(GatewayApi, AnUnknownStateChangesNothingAndSendsNothing) {
  add();
  EXPECT_EQ(get("/api/mijia/auth?code=c&state=nobody").body, failure("数据不存在"));
  // The same unknown state, this time inside a URL-encoded redirect address.
  EXPECT_EQ(get("/api/mijia/auth_by_url?url=" + std::string("http%3A%2F%2Fx%2Fa%3Fstate%3Dnobody%26code%3Dc")).body,
            failure("数据不存在"));
  EXPECT_THAT(cloud_.requests(), IsEmpty());
  // The service never got as far as logging a callback.
  EXPECT_THAT(logs_.lines_of("qarno_mijia::service"), IsEmpty());
}

TEST_F(GatewayApi, RedirectAddressesThatCannotBeUsed) {
  // A value without a scheme fails to parse. The other two cases each lack one of code and state.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"state%3Dx%26code%3Dy", "URL 解析失败: "},
      {"http%3A%2F%2Fh%2F%3Fstate%3Dx", "URL 中未找到 code 参数"},
      {"http%3A%2F%2Fh%2F%3Fcode%3Dx", "URL 中未找到 state 参数"},
  };
  for (const auto& [url, msg] : cases) {
    auto answer = get("/api/mijia/auth_by_url?url=" + url);
    EXPECT_EQ(answer.json()["code"], -1);
    EXPECT_THAT(answer.json()["msg"].get<std::string>(), StartsWith(msg));
  }
}

TEST_F(GatewayApi, TheCodeExchangeSendsItsOneQueryValue) {
  const auto row = add();
  // The reply has no token fields, so the request is sent but decoding its answer fails.
  routes_.on("/app/v2/ha/oauth/get_token", cloud_ok(nullptr));  // not a token reply
  // The query decodes to the code "C 1/é": '+' becomes a space, %2F a slash and %C3%A9 the UTF-8
  // é.
  auto answer = get("/api/mijia/auth?code=C+1%2F%C3%A9&state=" + row.state);
  EXPECT_EQ(answer.json()["code"], -1);
  EXPECT_THAT(answer.json()["msg"].get<std::string>(), StartsWith("数据解析失败: DecodeError "));
  const auto seen = cloud_.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "GET");
  // The JSON keys appear in alphabetical order, and the code is the decoded value.
  const std::string expected_data = R"({"client_id":2882303761520000123,"code":"C 1/é","device_id":"ha.)" + row.uuid +
                                    R"(","redirect_uri":"http://qarno.local:8123/api/mijia/auth"})";
  // form_urlencode gives "data=<encoded>". substr(5) drops the five characters "data=", leaving
  // just the encoded value.
  EXPECT_EQ(seen[0].target, "/app/v2/ha/oauth/get_token?data=" +
                                cloud::http_utils::form_urlencode({{"data", expected_data}}).substr(5));
  // The exchange is sent as a form-typed GET without any authorization header.
  EXPECT_EQ(seen[0].header_values("content-type"), std::vector<std::string>{"application/x-www-form-urlencoded"});
  EXPECT_THAT(seen[0].header_values("authorization"), IsEmpty());
  // A refused exchange leaves the row as it was.
  EXPECT_EQ(this->row(row.virtual_did), row);
}

TEST_F(GatewayApi, ReauthorisingOnlyRenewsTheToken) {
  const auto row = add();
  play_account();
  // The redirect carries code twice, "old" and then "C2", and reauthorize=true.
  auto answer = get("/api/mijia/auth_by_url?reauthorize=true&url=http%3A%2F%2Fqarno.local%3A8123%2Fapi%2Fmijia%2Fauth%3Fcode%3Dold%26code%3DC2%26state%3D" +
                    row.state);
  EXPECT_EQ(answer.body, message("授权成功"));
  const auto after = this->row(row.virtual_did);
  ASSERT_TRUE(after.token_info.has_value());
  EXPECT_EQ(after.token_info->access_token, "ACCESS-NEW");
  EXPECT_EQ(after.status, gw::GatewayStatus::Success);
  // Reauthorising keeps the state, so the stored authorisation address stays valid.
  EXPECT_EQ(after.state, row.state);
  EXPECT_EQ(after.uid, 0);  // no profile load
  EXPECT_EQ(cloud_requests("/app/v2/homeroom/gethome"), 0u);
  EXPECT_EQ(client()->get_gateway(row.virtual_did), nullptr);  // not restarted
  EXPECT_NE(cloud_.requests().at(0).target.find("code%22%3A%22C2%22"), std::string::npos);  // the last "code"
}

TEST_F(GatewayApi, TheOnlyGatewaysCallbackSetsUpTheAccount) {
  const auto row = add();
  play_account();
  // The management server answers one mapping rule, temp_id 9, which the import stores.
  answer_management(200, R"({"rules":[{"temp_id":9,"rule_context":"[x]","memo":"","version":1,"mapping_method":"device","mapping_type":"light","disabled":false}]})");
  ASSERT_TRUE(core_area_names().empty());

  // With a single gateway, the callback runs the full import: profile, devices, mappings and room
  // areas.
  auto answer = get("/api/mijia/auth?code=C1&state=" + row.state);
  EXPECT_EQ(answer.body, message("授权成功"));
  const auto after = this->row(row.virtual_did);
  EXPECT_EQ(after.status, gw::GatewayStatus::Success);
  EXPECT_EQ(after.uid, 4242);
  EXPECT_EQ(after.nickname, "Alice");
  EXPECT_NE(client()->get_gateway(row.virtual_did), nullptr);  // running
  EXPECT_EQ(repos()->device.find_by_did("d2").value().value().room_id, 12);
  EXPECT_EQ(repos()->mapping_rule.find_by_temp_id(9).value().size(), 1u);
  // Areas are created in room order, with the spaces of " 主卧 " trimmed away.
  EXPECT_EQ(core_area_names(), (std::vector<std::string>{"客厅", "主卧"}));

  const auto service = logs_.lines_of("qarno_mijia::service");
  const std::vector<std::string> steps = {"INFO 只存在一个设备开始初始化", "INFO 加载设备", "INFO 同步映射",
                                          "INFO 同步米家映射完成: 新增 1 条, 更新 0 条", "INFO 同步房间到区域",
                                          "INFO 米家授权后已新建 Qarno 区域 2 个（网关 " + row.virtual_did + "，与米家房间同名）"};
  // Each step is searched from the previous match, so the steps must appear in this order,
  // although other lines may come between them.
  auto it = service.begin();
  for (const auto& step : steps) {
    it = std::find(it, service.end(), step);
    EXPECT_NE(it, service.end()) << step;
  }
  ASSERT_FALSE(service.empty());
  EXPECT_THAT(service.front(), StartsWith("INFO 网关授权回调: state=" + row.state + ", gateway=Model { virtual_did: \"" +
                                          row.virtual_did + "\", uid: 0, memo: None"));
  // Neither the issued tokens nor the key string appear anywhere in the log.
  for (const char* secret : {"ACCESS-NEW", "REFRESH-NEW", "MACKEY"}) EXPECT_THAT(logs_.all(), Not(HasSubstr(secret)));

  // The same state completes again, importing again with the new code.
  EXPECT_EQ(get("/api/mijia/auth?code=C2&state=" + row.state).body, message("授权成功"));
  // The second callback exchanges its code again instead of rejecting the used state.
  EXPECT_EQ(cloud_requests("/app/v2/ha/oauth/get_token"), 2u);
}

TEST_F(GatewayApi, WithASecondGatewayTheCallbackStopsAfterTheProfile) {
  const auto row = add();
  // The mere existence of this second row is what stops the callback after the profile.
  add();  // never authorised
  play_account();
  EXPECT_EQ(get("/api/mijia/auth?code=C1&state=" + row.state).body, message("授权成功"));
  EXPECT_EQ(this->row(row.virtual_did).uid, 4242);
  // There is no device listing, no call to the management server and no new area.
  EXPECT_EQ(cloud_requests("/app/v2/home/device_list_page"), 0u);
  EXPECT_THAT(management_.requests(), IsEmpty());
  EXPECT_TRUE(core_area_names().empty());
  EXPECT_THAT(logs_.lines_of("qarno_mijia::service"), Not(Contains("INFO 只存在一个设备开始初始化")));
}

TEST_F(GatewayApi, ARestartFailureAfterTheExchangeKeepsTheToken) {
  const auto row = add();
  play_account();
  // A homes answer with no home replaces the one play_account registered.
  routes_.on("/app/v2/homeroom/gethome", homes_reply({}));  // the restart cannot load the account
  auto answer = get("/api/mijia/auth?code=C1&state=" + row.state);
  // The route reports the restart failure, but the exchange's result is already stored.
  EXPECT_EQ(answer.body, failure("家庭列表为空"));
  const auto after = this->row(row.virtual_did);
  EXPECT_EQ(after.status, gw::GatewayStatus::Success);
  EXPECT_EQ(after.token_info->access_token, "ACCESS-NEW");
  EXPECT_THAT(logs_.lines_of("qarno_mijia::service"), Contains("WARN 授权后启动网关失败ApiError 家庭列表为空"));
}

TEST_F(GatewayApi, ListingStoredGateways) {
  // The exact text fixes the envelope's field order: code, data, total, msg.
  EXPECT_EQ(get("/api/mijia/gateway/list").body, R"({"code":200,"data":[],"total":null,"msg":"success"})");
  stored("10", gw::GatewayStatus::Success);
  // The row is stored without a token, and update_connect then gives it Local information.
  stored("20", gw::GatewayStatus::Expired, gw::ConnectType::Local, 7, false);
  ASSERT_TRUE(repos()
                  ->gateway
                  .update_connect("20", gw::ConnectType::Local,
                                  gw::LocalInfo{"123", "gw.local", "Gateway One", "0807060504030201", 8883, true, 2})
                  .has_value());
  const auto listed = get("/api/mijia/gateway/list").json();
  ASSERT_EQ(listed["data"].size(), 2u);
  // The list order is not assumed, so each item is picked by its virtual did.
  const auto& cloud_item = listed["data"][0]["virtual_did"] == "10" ? listed["data"][0] : listed["data"][1];
  const auto& local_item = listed["data"][0]["virtual_did"] == "20" ? listed["data"][0] : listed["data"][1];
  std::vector<std::string> keys;
  for (auto it = cloud_item.begin(); it != cloud_item.end(); ++it) keys.push_back(it.key());
  // Items keep this fixed key order.
  EXPECT_EQ(keys, (std::vector<std::string>{"virtual_did", "nickname", "uid", "account_status", "connect_type",
                                            "disabled", "local_connected", "cloud_connected", "local_info",
                                            "created_at", "expires_date", "mqtt_cert_expires_at", "name"}));
  EXPECT_EQ(cloud_item["account_status"], "Success");
  EXPECT_EQ(cloud_item["local_connected"], false);
  EXPECT_EQ(cloud_item["cloud_connected"], false);
  // A gateway without local information is named "Unknown". The Local one takes its fullname.
  EXPECT_EQ(cloud_item["name"], "Unknown");
  EXPECT_TRUE(cloud_item["mqtt_cert_expires_at"].is_null());
  // Times are printed in UTC with an explicit +00:00 offset and an optional fraction.
  const std::regex rfc3339(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d+)?\+00:00)");
  EXPECT_TRUE(std::regex_match(cloud_item["created_at"].get<std::string>(), rfc3339));
  EXPECT_TRUE(std::regex_match(cloud_item["expires_date"].get<std::string>(), rfc3339));
  EXPECT_EQ(local_item["name"], "Gateway One");
  EXPECT_EQ(local_item["local_info"].dump(),
            R"({"did":"123","host":"gw.local","fullname":"Gateway One","group_id":"0807060504030201","port":8883,"suite_mqtt":true,"role":2})");
  // The row has no token, so expires_date is null.
  EXPECT_TRUE(local_item["expires_date"].is_null());
  EXPECT_TRUE(local_item["mqtt_cert_expires_at"].is_null());  // no certificate file
}

TEST_F(GatewayApi, ControlRoutesAnswerTheirMessages) {
  // "10" is Init without a token, "20" Expired with a token, and "30" Success over Local with uid
  // 0.
  stored("10", gw::GatewayStatus::Init, gw::ConnectType::Cloud, 0, false);
  stored("20", gw::GatewayStatus::Expired);
  stored("30", gw::GatewayStatus::Success, gw::ConnectType::Local, 0);
  const auto body = [](const char* vdid) { return std::string(R"({"virtual_did":")") + vdid + "\"}"; };
  struct Case {
    Method method;
    std::string target;
    std::string body;
    std::string answer;
  };
  const std::vector<Case> cases = {
      {Method::Post, "/api/mijia/gateway/stop", body("404"), message("ok")},
      {Method::Post, "/api/mijia/gateway/restart", body("404"), failure("通用异常 网关不存在")},
      {Method::Post, "/api/mijia/gateway/restart", body("10"), failure("米家网关:10未就绪(Init)")},
      {Method::Post, "/api/mijia/gateway/restart", body("20"), failure("米家网关:20已过期")},
      {Method::Get, "/api/mijia/gateway/load_device?virtual_did=20", "", failure("网关不存在: 20")},
      {Method::Post, "/api/mijia/gateway/refresh_token", body("404"), failure("通用异常 网关不存在")},
      {Method::Post, "/api/mijia/gateway/refresh_token", body("10"), failure("未授权，无 token，请先完成授权")},
      {Method::Post, "/api/mijia/gateway/refresh_mqtt_cert", body("404"), failure("通用异常 网关不存在")},
      {Method::Post, "/api/mijia/gateway/refresh_mqtt_cert", body("20"), failure("当前连接方式不使用本地 MQTT 证书")},
      {Method::Post, "/api/mijia/gateway/refresh_mqtt_cert", body("30"), failure("网关未授权")},
      {Method::Put, "/api/mijia/gateway/connect", R"({"virtual_did":"20","connect_type":"Local","local_info":null})",
       failure("连接方式为 Local 时必须提供 local_info")},
      {Method::Put, "/api/mijia/gateway/connect", R"({"virtual_did":"404","connect_type":"Cloud"})",
       failure("网关不存在")},
      {Method::Delete, "/api/mijia/gateway", body("404"), failure("通用异常 网关不存在")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target + " " + c.body);
    EXPECT_EQ(call(c.method, c.target, c.body).body, c.answer);
  }

  // A token is renewed through a client made for the call.
  routes_.on("/app/v2/ha/oauth/get_token", token_reply("ACCESS-R", "REFRESH-R"));
  EXPECT_EQ(post("/api/mijia/gateway/refresh_token", body("20")).body, message("token 已刷新"));
  EXPECT_EQ(row("20").token_info->access_token, "ACCESS-R");
  const auto refresh = cloud_.requests().back();
  // The renewal sends the stored refresh token, REFRESH-0.
  EXPECT_THAT(refresh.body, HasSubstr("\"refresh_token\":\"REFRESH-0\""));

  // The connection mode: Cloud clears the local information.
  ASSERT_TRUE(repos()->gateway.update_connect("20", gw::ConnectType::Local, gw::LocalInfo{"1", "h", "f", "g", 1, true, 1}).has_value());
  const auto before = row("20");
  EXPECT_EQ(call(Method::Put, "/api/mijia/gateway/connect", R"({"virtual_did":"20","connect_type":"Cloud"})").body,
            message("ok"));
  const auto after = row("20");
  EXPECT_EQ(after.connect_type, gw::ConnectType::Cloud);
  EXPECT_EQ(after.local_info, std::nullopt);
  // Changing the connection mode leaves updated_at as it was.
  EXPECT_EQ(after.updated_at, before.updated_at);

  // Deleting takes the gateway's devices with it, and only those.
  for (const auto& [did, gateway] : std::vector<std::pair<std::string, std::string>>{{"a", "20"}, {"b", "20"}, {"c", "10"}}) {
    db::entity::miot_device::Model d;
    // The id is the character code of the did, so 'a' gives 97, keeping the ids distinct.
    d.id = static_cast<std::int64_t>(did[0]);
    d.did = did;
    d.gateway_id = gateway;
    ASSERT_TRUE(repos()->device.save(d).has_value());
  }
  EXPECT_EQ(call(Method::Delete, "/api/mijia/gateway", body("20")).body, message("已删除"));
  EXPECT_FALSE(repos()->gateway.find_by_virtual_did("20").value().has_value());
  // Deleting "20" removed its two devices, while device "c" of "10" stays.
  EXPECT_TRUE(repos()->device.find_by_gateway_id("20").value().empty());
  EXPECT_EQ(repos()->device.find_by_gateway_id("10").value().size(), 1u);
  const auto listed = get("/api/mijia/gateway/list").json();
  for (const auto& item : listed["data"]) EXPECT_NE(item["virtual_did"], "20");
}

TEST_F(GatewayApi, ScanningWithNothingOnTheNetwork) {
  auto answer = get("/api/mijia/gateway/scan?timeout=1");
  EXPECT_EQ(answer.body, R"({"code":200,"data":[],"total":null,"msg":"success"})");
  // The first browse asks for the central gateway's mDNS service type.
  EXPECT_EQ(mdns_daemon_->browses().at(0).name, "_miot-central._tcp.local.");
  // Makes later browses fail. Their error text appears after "Mdns error: " in the reply.
  mdns_daemon_->refuse_with("no socket");
  EXPECT_EQ(get("/api/mijia/gateway/scan?timeout=1").body, failure("Mdns error: no socket"));
}

}  // namespace
}  // namespace qarno::mijia::api
