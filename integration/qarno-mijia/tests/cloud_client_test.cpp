/*
 * Tests the Mi Home cloud client against a local HTTPS fake cloud, checking the exact requests it
 * sends, how it decodes replies, and how it refreshes and stores tokens. Each test registers
 * canned replies per path on `routes_` and builds a client bound to a gateway row in a migrated
 * in-memory store, with the clock pinned to `kNow`. It runs the client's coroutine to its end and
 * then inspects the fake cloud's recorded requests, the result, the stored row and the captured
 * log lines. The fixture's destructor checks every test's log for token markers. The last group
 * drives `load_gateway_user_info`, which writes the uid, nickname and status onto the row.
 */
#include "integration/qarno-mijia/src/cloud/http_utils.hpp"
#include "integration/qarno-mijia/src/cloud/miot_http_client.hpp"
#include "integration/qarno-mijia/src/db/repository.hpp"
#include "integration/qarno-mijia/src/cloud/gateway_user_info.hpp"
#include "integration/qarno-mijia/tests/cloud_json.hpp"
#include "integration/qarno-mijia/tests/fake_cloud.hpp"
#include "integration/qarno-mijia/tests/test_support.hpp"
#include "tests/support/log_capture.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <atomic>
#include <set>
#include <map>

namespace qarno::mijia::cloud::miot_http_client {
namespace {

namespace asio = boost::asio;
namespace gw = db::entity::mijia_gateway;
using qarno::common::time::parse_rfc3339;
using qarno::common::time::UtcTime;
using testing::CannedReply;
using testing::FakeCloud;
using testing::RecordedRequest;
using testing::Routes;
using testing::token_reply;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

// Appears both in the expected `X-Client-AppId` header and in the refresh body, so both
// comparisons pin this exact value.
constexpr const char* kClientId = "2882303761520000123";
// The clock every client built by `client()` reads. Token expiries from `token()` are set relative
// to it, so the refresh decisions never depend on wall time.
const UtcTime kNow = parse_rfc3339("2026-04-01T00:00:00Z").value();

// Home ids start at 100 and count up. For example, {77, 88} yields home 100 with uid 77, then home
// 101 with uid 88; `load_gateway_user_info` takes the first one's uid.
std::string home_list_reply(std::vector<std::int64_t> uids) {
  std::vector<testing::CloudJson> homes;
  std::int64_t id = 100;
  for (auto uid : uids) homes.push_back(testing::home_json({.id = id++, .name = "家", .uid = uid}));
  return testing::homes_reply(homes);
}

class CloudClientTest : public ::testing::Test {
 protected:
  // Members are built in declaration order, so `logs_` is already capturing and `routes_` exists
  // before `cloud_` starts answering through it.
  CloudClientTest()
      : cloud_([this](const RecordedRequest& r, std::size_t i) { return routes_(r, i); }),
        conn_(testing::migrated_memory_store()),
        repos_(db::make_mijia_repository(conn_)) {
    // The fake cloud's CA file is added to the trust store; without it the TLS handshake fails, as
    // the transport test shows.
    auto http = HttpClient::create({.timeout = std::chrono::seconds(10), .extra_ca_file = cloud_.ca_file()});
    // The error text is built only when creation failed, so `error()` is never called on a
    // success.
    EXPECT_TRUE(http.has_value()) << (http ? "" : http.error().to_string());
    http_ = std::move(*http);
    // Both the API host and the profile host point at the fake cloud, so profile requests land
    // there too.
    config_ = std::make_shared<const CloudConfig>(CloudConfig{.client_id = kClientId,
                                                             .redirect_uri = "http://qarno.local:8123/api/mijia/auth",
                                                             .host = cloud_.host(),
                                                             .profile_host = cloud_.host()});
  }

  // This runs after the test body but before the members are destroyed, so `logs_` still holds
  // every line the test produced.
  ~CloudClientTest() override {
    // No token value may reach a log line, in any test.
    const auto logs = logs_.all();
    // Each marker is a prefix of the token strings the tests use, so any token value, old or
    // refreshed, that reaches a log line fails the test.
    for (const char* secret : {"ACCESS-", "REFRESH-", "MACKEY"}) EXPECT_THAT(logs, Not(HasSubstr(secret)));
  }

  // Inserts row "g1" with status Load and uid 0, then returns the model as built rather than the
  // stored row. Each test calls this at most once, because a second call would insert "g1" again.
  gw::Model gateway(std::optional<gw::TokenConfig> token) {
    gw::Model m;
    m.virtual_did = "g1";
    m.uid = 0;
    // A nullopt token makes a row whose client refuses with TokenNotInit.
    m.token_info = std::move(token);
    // Status Load lets the refresh test confirm that storing a new token leaves the status
    // untouched.
    m.status = gw::GatewayStatus::Load;
    m.uuid = "u";
    m.cloud_server = "cn";
    m.state = "s";
    EXPECT_TRUE(repos_->gateway.insert(m).has_value());
    return m;
  }

  // A negative `from_now` gives a token that has already expired at `kNow`.
  gw::TokenConfig token(std::chrono::seconds from_now, const char* access = "ACCESS-0", const char* refresh = "REFRESH-0") {
    // The expiry is `kNow` plus `from_now`. For example, `token(std::chrono::hours(24))` expires
    // one day after `kNow`.
    return {.access_token = access, .refresh_token = refresh, .expires_date = kNow + from_now};
  }

  // A null `config` falls back to the fixture's config. Every client gets the fixed `kNow` clock.
  std::shared_ptr<MiotCloudClient> client(const gw::Model& row, std::shared_ptr<const CloudConfig> config = nullptr) {
    return MiotCloudClient::create(http_, config ? config : config_, row, conn_, [] { return kNow; });
  }

  // Runs a coroutine to its end on a fresh context with two threads.
  template <class T>
  T run(asio::awaitable<T> work) {
    // A fresh context per call, so no handler from an earlier call can run late.
    asio::io_context io;
    auto f = asio::co_spawn(io, std::move(work), asio::use_future);
    // A second thread runs the same context, so two handlers can make progress at once, as the
    // racing-refresh test needs.
    std::jthread t([&] { io.run(); });
    // Returns once the spawned coroutine and all its work have finished, which lets the join below
    // complete.
    io.run();
    t.join();
    // Rethrows any exception that escaped the coroutine, so it fails the test rather than being
    // lost.
    return f.get();
  }

  std::optional<gw::TokenConfig> stored_token() {
    // Reads the row anew each time; the double `value()` throws, and so fails the test, if the
    // lookup errs or "g1" is absent.
    return repos_->gateway.find_by_virtual_did("g1").value().value().token_info;
  }

  qarno::testing::LogCapture logs_{spdlog::level::debug};
  // Declared before `cloud_`, so it is destroyed after the fake cloud whose handler calls it.
  Routes routes_;
  FakeCloud cloud_;
  qarno::repository::db::DbConnection conn_;
  db::MijiaRepository repos_;
  std::shared_ptr<const HttpClient> http_;
  std::shared_ptr<const CloudConfig> config_;
};

using Headers = std::vector<std::pair<std::string, std::string>>;

// The headers the client chose, without the transport's own.
Headers chosen_headers(const RecordedRequest& r) {
  // Keeps the headers in their sent order, so a comparison with a list also pins the order.
  Headers out;
  for (const auto& h : r.headers)
    if (h.first != "Connection" && h.first != "Content-Length") out.push_back(h);
  return out;
}

TEST_F(CloudClientTest, HomeListCallSendsExactRequest) {
  // Registers the home-list reply for one uid so the client has a record to decode.
  routes_.on("/app/v2/homeroom/gethome", home_list_reply({34}));
  auto c = client(gateway(token(std::chrono::hours(24))));
  auto homes = run(c->get_home_infos());
  ASSERT_TRUE(homes.has_value()) << homes.error().to_string();
  EXPECT_EQ(homes->homelist.at(0).uid, 34);
  // Exactly one request: a token valid for a day triggers no refresh first.
  const auto reqs = cloud_.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].target, "/app/v2/homeroom/gethome");
  EXPECT_EQ(chosen_headers(reqs[0]), (Headers{{"Host", cloud_.host()},
                                              {"Content-Type", "application/json"},
                                              {"Authorization", "BearerACCESS-0"},
                                              {"X-Client-BizId", "haapi"},
                                              {"X-Client-AppId", kClientId}}));
  // The body's keys come out in alphabetical order, and its fixed values are pinned byte for byte.
  EXPECT_EQ(reqs[0].body, R"({"app_ver":9,"fetch_share":true,"fetch_share_dev":true,"limit":150,"plat_form":0})");
  auto lines = logs_.lines();
  // The info line carrying the reply body is checked only by prefix; the count line is checked in
  // full.
  EXPECT_THAT(lines, ::testing::Contains(HasSubstr("qarno_mijia::cloud::miot_http_client|info|get_homeinfos_async: {")));
  EXPECT_THAT(lines, ::testing::Contains("qarno_mijia::cloud::miot_http_client|info|获取家庭信息成功，共 1 个家庭"));
}

TEST_F(CloudClientTest, DevicePageAndCertificateBodies) {
  // `has_more` true with a `next_start_did` tells the caller another page exists.
  routes_.on("/app/v2/home/device_list_page",
             R"({"code":0,"result":{"list":[{"did":"1","uid":2,"name":"n","model":"m"}],"has_more":true,"next_start_did":"1"}})");
  routes_.on("/app/v2/ha/oauth/get_central_crt", R"({"code":0,"result":{"cert":"-----BEGIN CERTIFICATE-----"}})");
  auto c = client(gateway(token(std::chrono::hours(24))));
  // An empty did list and no start did give the first page request.
  auto page = run(c->get_device_list_page({}, std::nullopt));
  ASSERT_TRUE(page.has_value()) << page.error().to_string();
  EXPECT_TRUE(page->has_more);
  EXPECT_EQ(page->next_start_did, "1");
  ASSERT_TRUE(run(c->get_device_list_page({"a", "b"}, "1")).has_value());
  // The CSR holds a newline and a byte that is not valid UTF-8, yet the request body must still be
  // a plain ASCII JSON string.
  auto cert = run(c->get_central_cert("csr\n\xff"));
  ASSERT_TRUE(cert.has_value());
  EXPECT_EQ(*cert, "-----BEGIN CERTIFICATE-----");
  const auto reqs = cloud_.requests();
  ASSERT_EQ(reqs.size(), 3u);
  // With no start did, the `start_did` key is left out entirely rather than sent as null.
  EXPECT_EQ(reqs[0].body, R"({"dids":[],"get_split_device":true,"get_third_device":true,"limit":200})");
  // A given start did is added, and the other keys keep their alphabetical order.
  EXPECT_EQ(reqs[1].body, R"({"dids":["a","b"],"get_split_device":true,"get_third_device":true,"limit":200,"start_did":"1"})");
  EXPECT_EQ(reqs[2].target, "/app/v2/ha/oauth/get_central_crt");
  EXPECT_EQ(reqs[2].body, R"({"csr":"Y3NyCv8="})");
  EXPECT_THAT(logs_.lines(), ::testing::Contains("qarno_mijia::cloud::miot_http_client|info|获取设备列表成功，共 1 个设备"));
}

// --- property calls of cloud gateways ----------------------------------------

using mijia::types::MiotProperty;
using mijia::types::PropertyAddress;

// Wraps `result` in a success envelope with code 0, the form the property calls unwrap.
std::string envelope(const std::string& result) { return R"({"code":0,"message":"ok","result":)" + result + "}"; }

TEST_F(CloudClientTest, PropertyReadAndWriteSendExactBodiesWithTheSignedInHeaders) {
  routes_.on("/app/v2/miotspec/prop/get",
             envelope(R"([{"did":"1","siid":2,"piid":1,"value":20,"code":0},{"siid":2,"piid":2,"code":-4}])"));
  routes_.on("/app/v2/miotspec/prop/set", envelope(R"([{"code":0},{"code":1}])"));
  auto c = client(gateway(token(std::chrono::hours(24))));
  // The duplicate address is sent twice, as the request check below shows.
  auto read = run(c->miotspec_prop_get("1", {{2, 1}, {2, 1}, {3, 4}}));
  ASSERT_TRUE(read.has_value()) << read.error().to_string();
  // Only the item with code 0 and a value survives; the item with code -4 is dropped.
  EXPECT_THAT(*read, ElementsAre(MiotProperty{2, 1, 20}));
  // Values of mixed JSON types (a bool and an object) are each placed under "value" as they are.
  auto written = run(c->miotspec_prop_set("1", {{2, 1, true}, {2, 1, false}, {3, 4, Json{{"a", 1}}}}));
  // A reply item with code 1 still counts as a success for a write.
  ASSERT_TRUE(written.has_value()) << written.error().to_string();

  const auto reqs = cloud_.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].target, "/app/v2/miotspec/prop/get");
  // Duplicates kept; keys in alphabetical order; "datasource" on reads only.
  EXPECT_EQ(reqs[0].body,
            R"({"datasource":1,"params":[{"did":"1","piid":1,"siid":2},{"did":"1","piid":1,"siid":2},)"
            R"({"did":"1","piid":4,"siid":3}]})");
  EXPECT_EQ(reqs[1].target, "/app/v2/miotspec/prop/set");
  EXPECT_EQ(reqs[1].body,
            R"({"params":[{"did":"1","piid":1,"siid":2,"value":true},{"did":"1","piid":1,"siid":2,"value":false},)"
            R"({"did":"1","piid":4,"siid":3,"value":{"a":1}}]})");
  // Reads and writes use the same signed-in header set, including the header order.
  for (const auto& r : reqs)
    EXPECT_EQ(chosen_headers(r), (Headers{{"Host", cloud_.host()},
                                          {"Content-Type", "application/json"},
                                          {"Authorization", "BearerACCESS-0"},
                                          {"X-Client-BizId", "haapi"},
                                          {"X-Client-AppId", kClientId}}));
}

// One row of the read matrix. `read` set means success is expected with exactly those properties;
// unset means a failure of `kind` with the text `error`.
struct PropReplyCase {
  const char* name;
  std::string result;
  // The properties read, or the failure's kind and text.
  std::optional<std::vector<MiotProperty>> read;
  MIoTError::Kind kind = MIoTError::Kind::HttpClientError;
  std::string error = "";
};

TEST_F(CloudClientTest, PropertyReadReplyMatrix) {
  using K = MIoTError::Kind;
  // A non-integer or text code does not drop an item, and a missing value reads as null. Reply
  // items are kept in reply order even when they were not asked for. siid must be an integer that
  // fits a signed 64-bit value, and a non-object item is reported as missing siid.
  const PropReplyCase cases[] = {
      {"value absent is null, fraction code kept", R"([{"siid":2,"piid":1,"code":1.5},{"siid":3,"piid":1,"code":"x"}])",
       std::vector<MiotProperty>{{2, 1, nullptr}, {3, 1, nullptr}}},
      {"reply order, others than asked", R"([{"siid":9,"piid":9,"value":"z"},{"siid":2,"piid":1,"value":1}])",
       std::vector<MiotProperty>{{9, 9, "z"}, {2, 1, 1}}},
      {"empty", "[]", std::vector<MiotProperty>{}},
      {"siid 2.0", R"([{"siid":2.0,"piid":1}])", std::nullopt, K::HttpClientError, "prop/get item missing siid"},
      {"siid text", R"([{"siid":"2","piid":1}])", std::nullopt, K::HttpClientError, "prop/get item missing siid"},
      {"siid too large", R"([{"siid":9223372036854775808,"piid":1}])", std::nullopt, K::HttpClientError,
       "prop/get item missing siid"},
      {"no piid", R"([{"siid":2}])", std::nullopt, K::HttpClientError, "prop/get item missing piid"},
      {"not an object", R"([5])", std::nullopt, K::HttpClientError, "prop/get item missing siid"},
      {"not an array", R"({"siid":2})", std::nullopt, K::HttpClientError, "miotspec prop/get: result is not an array"},
  };
  auto c = client(gateway(token(std::chrono::hours(24))));
  // Each case registers the path anew, and the loop relies on the newest reply answering.
  for (const auto& k : cases) {
    routes_.on("/app/v2/miotspec/prop/get", envelope(k.result));
    // Every case asks for the same single address, so any difference in the results comes from the
    // reply alone.
    auto r = run(c->miotspec_prop_get("1", {{2, 1}}));
    if (k.read) {
      ASSERT_TRUE(r.has_value()) << k.name << ": " << r.error().to_string();
      EXPECT_EQ(*r, *k.read) << k.name;
    } else {
      ASSERT_FALSE(r.has_value()) << k.name;
      EXPECT_EQ(r.error().kind(), k.kind) << k.name;
      EXPECT_EQ(r.error().text(), k.error) << k.name;
    }
  }
}

TEST_F(CloudClientTest, PropertyWriteReplyMatrix) {
  // `error` is the message `MIoTError::api_error` is built from for the expected failure.
  struct Case {
    const char* name;
    std::string result;
    std::optional<std::string> error;  // ApiError text; none: success
  };
  // A write fails at the first item whose code is neither 0 nor 1. A missing or non-integer code
  // counts as -1, and a missing or non-text message becomes "miotspec prop/set failed".
  const Case cases[] = {
      {"codes 0 and 1", R"([{"code":0},{"code":1}])", std::nullopt},
      {"empty", "[]", std::nullopt},
      {"busy", R"([{"code":0},{"code":-4,"message":"busy"}])", "code=-4 message=busy"},
      {"no code, no message", R"([{}])", "code=-1 message=miotspec prop/set failed"},
      {"first failure wins", R"([{"code":2},{"code":0},{"code":-4,"message":"busy"}])",
       "code=2 message=miotspec prop/set failed"},
      {"fraction code", R"([{"code":0.5,"message":"m"}])", "code=-1 message=m"},
      {"message not text", R"([{"code":-7,"message":5}])", "code=-7 message=miotspec prop/set failed"},
  };
  auto c = client(gateway(token(std::chrono::hours(24))));
  for (const auto& k : cases) {
    routes_.on("/app/v2/miotspec/prop/set", envelope(k.result));
    auto r = run(c->miotspec_prop_set("1", {{2, 1, true}}));
    if (!k.error) {
      EXPECT_TRUE(r.has_value()) << k.name << ": " << r.error().to_string();
      continue;
    }
    ASSERT_FALSE(r.has_value()) << k.name;
    EXPECT_EQ(r.error().kind(), MIoTError::Kind::ApiError) << k.name;
    // Comparing `to_string` output checks the code and the message together in their formatted
    // form.
    EXPECT_EQ(r.error().to_string(), MIoTError::api_error(*k.error).to_string()) << k.name;
  }
  // A result that is an object, not an array, is rejected with text only.
  routes_.on("/app/v2/miotspec/prop/set", envelope("{}"));
  auto not_array = run(c->miotspec_prop_set("1", {{2, 1, true}}));
  ASSERT_FALSE(not_array.has_value());
  EXPECT_EQ(not_array.error().text(), "miotspec prop/set: result is not an array");
  // Envelope failures pass through.
  routes_.on("/app/v2/miotspec/prop/set", R"({"code":-8,"message":"token expired","result":null})");
  auto refused = run(c->miotspec_prop_set("1", {{2, 1, true}}));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), MIoTError::Kind::HttpClientError);
}

// Empty address lists are answered before the token is looked at; only a non-empty request reaches
// the TokenNotInit refusal.
TEST_F(CloudClientTest, EmptyPropertyRequestsSendNothingEvenWithoutAToken) {
  auto c = client(gateway(std::nullopt));
  auto read = run(c->miotspec_prop_get("1", {}));
  ASSERT_TRUE(read.has_value());
  EXPECT_TRUE(read->empty());
  EXPECT_TRUE(run(c->miotspec_prop_set("1", {})).has_value());
  // Neither empty call reached the fake cloud.
  EXPECT_TRUE(cloud_.requests().empty());
  auto no_token = run(c->miotspec_prop_get("1", {{2, 1}}));
  ASSERT_FALSE(no_token.has_value());
  EXPECT_EQ(no_token.error().kind(), MIoTError::Kind::TokenNotInit);
}

struct DataCase {
  // `payload` is the expected dump of the returned JSON. `error` is a substring of the failure
  // text and `log` a substring of the error log line, under the http_utils logger.
  const char* name;
  unsigned status;
  std::string body;
  std::optional<std::string> payload;  // the result, or none: fails
  std::string error = "";              // HttpClientError text
  std::string log = "";                // a part of the error log line
};

TEST_F(CloudClientTest, GetDataReplyMatrix) {
  // "data", when present, wins even over a non-zero code and even when null. Otherwise code 0
  // returns "result", and a missing code or result field fails. Any status other than 200,
  // including 201, fails with the body as its text. A 500 body is reported with its `access_token`
  // key removed, and a non-JSON body fails with a syntax error.
  const DataCase cases[] = {
      {"data wins", 200, R"({"data":{"x":1},"code":5})", R"({"x":1})"},
      {"data null", 200, R"({"data":null})", "null"},
      {"code 0 result", 200, R"({"code":0,"result":[1]})", "[1]"},
      {"result null", 200, R"({"code":0,"result":null})", "null"},
      {"code non-zero", 200, R"({"code":-8,"message":"token expired","result":{}})", std::nullopt, "token expired",
       "响应错误: HttpResult { code: -8"},
      {"code non-zero no message", 200, R"({"code":3,"result":1})", std::nullopt, "", "响应错误: "},
      {"no code", 200, R"({"result":1})", std::nullopt, "missing field `code`", "parse resp "},
      {"no result", 200, R"({"code":0})", std::nullopt, "missing field `result`", "parse resp "},
      {"status 201", 201, R"({"data":1})", std::nullopt, R"({"data":1})", "get error: "},
      {"status 500 with a token", 500, R"({"access_token":"ACCESS-LEAK","e":1})", std::nullopt, R"({"e":1})",
       "get error: {\"e\":1}"},
      {"not json", 200, "<html>", std::nullopt, "syntax error", "响应非json <html> error: "},
  };
  auto c = client(gateway(token(std::chrono::hours(24))));
  for (const auto& k : cases) {
    // The status is passed along so the non-200 cases get their code.
    routes_.on("/x", k.body, k.status);
    // A capture scoped to one case, so each log check sees only that case's lines.
    qarno::testing::LogCapture local{spdlog::level::debug};
    // The token is passed in explicitly, so this exercises only the reply handling, not the token
    // lookup.
    auto r = run(c->api_post("/x", Json::object(), std::string("ACCESS-0")));
    if (k.payload) {
      ASSERT_TRUE(r.has_value()) << k.name << ": " << r.error().to_string();
      EXPECT_EQ(r->dump(), *k.payload) << k.name;
    } else {
      ASSERT_FALSE(r.has_value()) << k.name;
      EXPECT_EQ(r.error().kind(), MIoTError::Kind::HttpClientError) << k.name;
      EXPECT_THAT(r.error().text(), HasSubstr(k.error)) << k.name;
      EXPECT_THAT(local.all(), HasSubstr("qarno_mijia::cloud::http_utils|error|" + k.log)) << k.name;
      // The token value in the 500 body must not reach the log.
      EXPECT_THAT(local.all(), Not(HasSubstr("ACCESS-LEAK"))) << k.name;
    }
  }
}

TEST_F(CloudClientTest, NullDataFailsToDecodeAsARecord) {
  // Passes the generic layer as JSON null, per the matrix above, but cannot be decoded as a home
  // list record.
  routes_.on("/app/v2/homeroom/gethome", R"({"data":null})");
  auto c = client(gateway(token(std::chrono::hours(24))));
  auto r = run(c->get_home_infos());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), MIoTError::Kind::DecodeError);
}

// A token exactly `kRefreshMargin` from expiry is used as it is; one second less triggers a
// refresh. The refreshed expiry is the client clock plus the reply's lifetime: `kNow` plus 7200 s.
TEST_F(CloudClientTest, TokenAtTheMarginIsUsedAndOneSecondBelowIsRefreshedAndStored) {
  std::atomic<int> refreshes{0};
  routes_.on("/app/v2/ha/oauth/get_token", [&](const RecordedRequest&, std::size_t) {
    ++refreshes;
    return CannedReply{200, token_reply("ACCESS-1", "REFRESH-1", 7200)};
  });
  {
    auto c = client(gateway(token(kRefreshMargin)));
    EXPECT_EQ(run(c->get_or_refresh_token()).value(), "ACCESS-0");
    EXPECT_EQ(refreshes.load(), 0);
  }
  ASSERT_TRUE(repos_->gateway.update_token("g1", token(kRefreshMargin - std::chrono::seconds(1)), std::nullopt));
  // Reads the row back so its `updated_at` can be compared after the refresh.
  auto row = repos_->gateway.find_by_virtual_did("g1").value().value();
  const auto updated_at = row.updated_at;
  auto c = client(row);
  EXPECT_EQ(run(c->get_or_refresh_token()).value(), "ACCESS-1");
  EXPECT_EQ(refreshes.load(), 1);
  const gw::TokenConfig expect{.access_token = "ACCESS-1", .refresh_token = "REFRESH-1",
                               .expires_date = kNow + std::chrono::seconds(7200)};
  EXPECT_EQ(c->cached_token(), expect);
  EXPECT_EQ(stored_token(), expect);
  // Storing the refreshed token leaves the Load status as it was.
  EXPECT_EQ(repos_->gateway.find_by_virtual_did("g1").value()->status, gw::GatewayStatus::Load);
  // `updated_at` must not move when only the token changes.
  EXPECT_EQ(repos_->gateway.find_by_virtual_did("g1").value()->updated_at, updated_at);
  EXPECT_THAT(logs_.lines(), ::testing::Contains("qarno_mijia::cloud::miot_http_client|info|开始刷新token: g1"));

  const auto reqs = cloud_.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].target, "/app/v2/ha/oauth/get_token");
  // The refresh request is sent without a bearer token; it authenticates only through the refresh
  // token in the body.
  EXPECT_TRUE(reqs[0].header_values("Authorization").empty());
  EXPECT_EQ(chosen_headers(reqs[0]), (Headers{{"Host", cloud_.host()},
                                              {"Content-Type", "application/json"},
                                              {"X-Client-BizId", "haapi"},
                                              {"X-Client-AppId", kClientId}}));
  // The expected body has `client_id` unquoted, so the id is sent as a JSON number; the keys are
  // in alphabetical order.
  EXPECT_EQ(reqs[0].body, std::string(R"({"client_id":)") + kClientId +
                              R"(,"redirect_uri":"http://qarno.local:8123/api/mijia/auth","refresh_token":"REFRESH-0"})");
}

TEST_F(CloudClientTest, ACallWithAnExpiredTokenCarriesTheNewOne) {
  routes_.on("/app/v2/ha/oauth/get_token", token_reply("ACCESS-2", "REFRESH-2"));
  routes_.on("/app/v2/homeroom/gethome", home_list_reply({1}));
  // A token already expired by 60 s forces a refresh before the home-list call.
  auto c = client(gateway(token(-std::chrono::seconds(60))));
  ASSERT_TRUE(run(c->get_home_infos()).has_value());
  const auto reqs = cloud_.requests();
  ASSERT_EQ(reqs.size(), 2u);
  // The second request is the home-list call, and it carries the freshly received token.
  EXPECT_EQ(reqs[1].header_values("Authorization"), std::vector<std::string>{"BearerACCESS-2"});
}

TEST_F(CloudClientTest, FailedRefreshChangesNothingAndIsTriedAgain) {
  // The refresh fails, and its message becomes the error text.
  routes_.on("/app/v2/ha/oauth/get_token", R"({"code":-1,"message":"invalid refresh token","result":null})");
  const auto old = token(std::chrono::seconds(60));
  auto c = client(gateway(old));
  // Two attempts produce two requests: a failure is not remembered, so each call tries again.
  for (int i = 0; i < 2; ++i) {
    auto r = run(c->get_or_refresh_token());
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().to_string(), "HttpClientError invalid refresh token");
  }
  EXPECT_EQ(cloud_.requests().size(), 2u);
  // A failed refresh leaves both the client's cache and the stored row on the old token.
  EXPECT_EQ(c->cached_token(), old);
  EXPECT_EQ(stored_token(), old);
}

// Both calls find the token near expiry and refresh; the cloud answers the
// second refresh first. The token that stays, in the cache and on the row,
// is the one received last.
TEST_F(CloudClientTest, RacingRefreshesKeepTheTokenReceivedLast) {
  // The first refresh request is answered 400 ms late and the second at once, so the slow reply is
  // received last.
  routes_.on("/app/v2/ha/oauth/get_token", [](const RecordedRequest&, std::size_t index) {
    return index == 0 ? CannedReply{200, token_reply("ACCESS-SLOW", "REFRESH-SLOW"), std::chrono::milliseconds(400)}
                      : CannedReply{200, token_reply("ACCESS-FAST", "REFRESH-FAST")};
  });
  // A token 10 s from expiry is inside the refresh margin, so both concurrent calls refresh.
  auto c = client(gateway(token(std::chrono::seconds(10))));
  auto both = [](std::shared_ptr<MiotCloudClient> c) -> asio::awaitable<std::pair<std::string, std::string>> {
    using namespace asio::experimental::awaitable_operators;
    // Runs both calls at once and waits for both; the second `run` thread lets them overlap.
    auto [a, b] = co_await (c->get_or_refresh_token() && c->get_or_refresh_token());
    co_return std::pair<std::string, std::string>(a.value_or("fail"), b.value_or("fail"));
  };
  auto [a, b] = run(both(c));
  // Each call returns the token from its own refresh, so together they return both tokens in some
  // order.
  EXPECT_EQ(std::set<std::string>({a, b}), (std::set<std::string>{"ACCESS-SLOW", "ACCESS-FAST"}));
  EXPECT_EQ(cloud_.requests().size(), 2u);
  // The slow token, received last, overwrote the fast one in the cache.
  EXPECT_EQ(c->cached_token()->access_token, "ACCESS-SLOW");
  EXPECT_EQ(stored_token()->access_token, "ACCESS-SLOW");
  // The row keeps the slow refresh token too, so the access and refresh tokens stay a matched
  // pair.
  EXPECT_EQ(stored_token()->refresh_token, "REFRESH-SLOW");
}

TEST_F(CloudClientTest, RefreshAndPersistStoresEvenAFarToken) {
  routes_.on("/app/v2/ha/oauth/get_token", token_reply("ACCESS-3", "REFRESH-3"));
  // The token is valid for 100 hours, far outside any refresh margin.
  auto c = client(gateway(token(std::chrono::hours(100))));
  // Refreshes and stores even though the token was nowhere near expiry.
  auto t = run(c->refresh_token_and_persist());
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(stored_token()->access_token, "ACCESS-3");
  EXPECT_EQ(c->cached_token()->access_token, "ACCESS-3");
  // `refresh_token` also sends a request, for two in all.
  auto plain = run(c->refresh_token());
  ASSERT_TRUE(plain.has_value());
  EXPECT_EQ(cloud_.requests().size(), 2u);
}

TEST_F(CloudClientTest, RefreshThatCannotBeStoredKeepsItInTheCache) {
  routes_.on("/app/v2/ha/oauth/get_token", token_reply("ACCESS-4", "REFRESH-4"));
  // Never inserted, so storing the refreshed token has no row to write.
  gw::Model row;  // a gateway that has no row
  row.virtual_did = "ghost";
  row.token_info = token(std::chrono::seconds(1));
  auto c = client(row);
  // A token 1 s from expiry forces a refresh, whose storing then fails.
  auto r = run(c->get_or_refresh_token());
  ASSERT_FALSE(r.has_value());
  // The refresh succeeded but the store failed, so the whole call reports RepositoryError.
  EXPECT_EQ(r.error().kind(), MIoTError::Kind::RepositoryError);
  // The new token is still kept in the client's cache despite the store failure.
  EXPECT_EQ(c->cached_token()->access_token, "ACCESS-4");
}

TEST_F(CloudClientTest, RefusalsBeforeAnyRequest) {
  // Without a token, every call below is refused as TokenNotInit.
  auto no_token = client(gateway(std::nullopt));
  for (auto kind : {run(no_token->get_home_infos()).error().kind(), run(no_token->get_or_refresh_token()).error().kind(),
                    run(no_token->refresh_token()).error().kind(), run(no_token->get_user_info()).error().kind()})
    EXPECT_EQ(kind, MIoTError::Kind::TokenNotInit);

  // An empty client id is refused with a configuration error before any request is sent.
  auto no_id = std::make_shared<const CloudConfig>(CloudConfig{.client_id = "", .redirect_uri = "r", .host = cloud_.host(),
                                                               .profile_host = cloud_.host()});
  // Never inserted; the refusal comes before any request or store is attempted.
  gw::Model row;
  row.virtual_did = "g2";
  row.token_info = token(std::chrono::hours(24));
  auto c = client(row, no_id);
  auto r = run(c->get_home_infos());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().to_string(), "ApiError 未配置米家 OAuth client_id ([mijia].oauth_client_id)");
  EXPECT_TRUE(cloud_.requests().empty());
}

TEST_F(CloudClientTest, TransportFailuresAreHttpErrors) {
  // Port 1 on loopback has no listener, so the connection fails at the transport level.
  auto dead = std::make_shared<const CloudConfig>(CloudConfig{.client_id = kClientId, .redirect_uri = "r",
                                                              .host = "127.0.0.1:1", .profile_host = "127.0.0.1:1"});
  gw::Model row;
  row.virtual_did = "g3";
  row.token_info = token(std::chrono::hours(24));
  auto r = run(client(row, dead)->get_home_infos());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), MIoTError::Kind::HttpError);
  // A server whose certificate no trusted CA signed is refused.
  core::http::client::ClientOptions system_store_only;
  system_store_only.timeout = std::chrono::seconds(10);
  auto untrusting = HttpClient::create(system_store_only).value();
  // Built directly rather than through `client()`, so this client uses the untrusting transport.
  auto c = MiotCloudClient::create(untrusting, config_, row, conn_, [] { return kNow; });
  auto tls = run(c->get_home_infos());
  ASSERT_FALSE(tls.has_value());
  EXPECT_EQ(tls.error().kind(), MIoTError::Kind::HttpError);
  // The handshake failed before any request reached the fake cloud, so none was recorded.
  EXPECT_TRUE(cloud_.requests().empty());
}

TEST_F(CloudClientTest, UserInfoRequestCarriesTheTokenOnlyInItsQuery) {
  routes_.on("/user/profile", R"({"code":0,"result":{"miliaoNick":"小 明","unionId":"x"}})");
  // The token holds "+", "/" and "=", so the query encoding must escape them.
  auto c = client(gateway(token(std::chrono::hours(24), "ACCESS-5+/=")));
  auto nick = run(c->get_user_info());
  ASSERT_TRUE(nick.has_value()) << nick.error().to_string();
  EXPECT_EQ(*nick, "小 明");
  const auto reqs = cloud_.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "GET");
  // Only the token, percent-encoded, authenticates this request; it sits in the query with the
  // client id.
  EXPECT_EQ(reqs[0].target, std::string("/user/profile?clientId=") + kClientId + "&token=ACCESS-5%2B%2F%3D");
  EXPECT_EQ(reqs[0].header_values("content-type"), std::vector<std::string>{"application/x-www-form-urlencoded"});
  // Unlike the API calls, the profile request sends no bearer token and no client headers.
  for (const char* absent : {"Authorization", "X-Client-BizId", "X-Client-AppId"})
    EXPECT_TRUE(reqs[0].header_values(absent).empty()) << absent;
  EXPECT_THAT(logs_.lines(), ::testing::Contains(HasSubstr("miot_http_client|info|user info: {\"miliaoNick\":\"小 明\"")));
  // The request path, which carries the token in its query, never appears in the log.
  EXPECT_THAT(logs_.all(), Not(HasSubstr("/user/profile")));
}

TEST(HttpUtils, FormUrlencode) {
  // A space becomes "+" and "&" and "=" are percent-encoded. Non-ASCII text is sent as
  // percent-encoded UTF-8 bytes, "*", "-", "." and "_" stay as they are, and "~" is encoded.
  EXPECT_EQ(http_utils::form_urlencode({{"a b", "c&d=e"}, {"中", "*-._~"}}), "a+b=c%26d%3De&%E4%B8%AD=*-._%7E");
}

// --- account profile ----------------------------------------------------------

class LoadUserInfoTest : public CloudClientTest {};

TEST_F(LoadUserInfoTest, WritesUidOfTheFirstHomeNicknameAndSuccess) {
  // Two homes, so the check below shows that the first home's uid (77) is the one written.
  routes_.on("/app/v2/homeroom/gethome", home_list_reply({77, 88}));
  routes_.on("/user/profile", R"({"code":0,"result":{"miliaoNick":"Nick"}})");
  auto row = gateway(token(std::chrono::hours(24)));
  ASSERT_TRUE(run(cloud::gateway_user_info::load_gateway_user_info(client(row), row, repos_)).has_value());
  auto after = repos_->gateway.find_by_virtual_did("g1").value().value();
  EXPECT_EQ(after.uid, 77);
  EXPECT_EQ(after.nickname, "Nick");
  // The status moves from Load to Success.
  EXPECT_EQ(after.status, gw::GatewayStatus::Success);
}

TEST_F(LoadUserInfoTest, ExistingNicknameIsKeptAndNoProfileIsFetched) {
  routes_.on("/app/v2/homeroom/gethome", home_list_reply({77}));
  auto row = gateway(token(std::chrono::hours(24)));
  // The nickname is set both on the stored row and on the model passed in.
  ASSERT_TRUE(repos_->gateway.update_user_info("g1", std::nullopt, "Old", std::nullopt).has_value());
  row.nickname = "Old";
  ASSERT_TRUE(run(cloud::gateway_user_info::load_gateway_user_info(client(row), row, repos_)).has_value());
  auto after = repos_->gateway.find_by_virtual_did("g1").value().value();
  EXPECT_EQ(after.nickname, "Old");
  EXPECT_EQ(after.uid, 77);
  EXPECT_EQ(after.status, gw::GatewayStatus::Success);
  // An existing nickname means the profile endpoint is never called.
  for (const auto& r : cloud_.requests()) EXPECT_THAT(r.target, Not(HasSubstr("/user/profile")));
}

TEST_F(LoadUserInfoTest, FailedProfileStillWritesUidAndStatus) {
  routes_.on("/app/v2/homeroom/gethome", home_list_reply({77}));
  // A failing profile is not fatal: the uid and status are still written, and the nickname stays
  // empty.
  routes_.on("/user/profile", R"({"code":401,"message":"bad","result":null})");
  auto row = gateway(token(std::chrono::hours(24)));
  ASSERT_TRUE(run(cloud::gateway_user_info::load_gateway_user_info(client(row), row, repos_)).has_value());
  auto after = repos_->gateway.find_by_virtual_did("g1").value().value();
  EXPECT_EQ(after.uid, 77);
  EXPECT_FALSE(after.nickname.has_value());
  EXPECT_EQ(after.status, gw::GatewayStatus::Success);
}

TEST_F(LoadUserInfoTest, EmptyOrFailedHomeListLeavesTheRowAlone) {
  auto row = gateway(token(std::chrono::hours(24)));
  // A snapshot of the row, used below to show that neither failure wrote anything.
  const auto before = repos_->gateway.find_by_virtual_did("g1").value().value();

  // An empty home list is an ApiError, logged under the service logger.
  routes_.on("/app/v2/homeroom/gethome", home_list_reply({}));
  auto empty = run(cloud::gateway_user_info::load_gateway_user_info(client(row), row, repos_));
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().kind(), MIoTError::Kind::ApiError);
  EXPECT_EQ(empty.error().text(), "家庭列表为空");
  EXPECT_THAT(logs_.lines(), ::testing::Contains(::testing::StartsWith(
                                 "qarno_mijia::service|error|初始化网关获取家庭信息失败: GetHomeInfosRespDTO { homelist: []")));

  // A 503 fails as HttpClientError, whose text is wrapped into the returned message.
  routes_.on("/app/v2/homeroom/gethome", "down", 503);
  auto failed = run(cloud::gateway_user_info::load_gateway_user_info(client(row), row, repos_));
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().text(), "初始化网关获取家庭信息失败: HttpClientError(\"down\")");
  // After both failures the row equals the snapshot in every field.
  EXPECT_EQ(repos_->gateway.find_by_virtual_did("g1").value().value(), before);
}

}  // namespace
}  // namespace qarno::mijia::cloud::miot_http_client
