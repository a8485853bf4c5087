// The /api/mijia routes of devices, homes, rooms, enabling, mapping rules
// and debugging through the Mi Home router, with no integration published:
// unreadable input is refused before any work, readable input meets
// "插件未初始化".

#include "integration/qarno-mijia/src/service/client_access.hpp"
#include "integration/qarno-mijia/src/api/routes.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/run_sync.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

namespace qarno::mijia::api {
namespace {

using core::http::Method;
using core::http::Request;
using core::http::RequestContext;
using core::http::Response;

// The exact envelope of every request that passes input reading: `call` makes the integration
// lookup return null, so no handler gets further than this.
constexpr const char* kNotInit = R"({"code":-1,"data":null,"total":null,"msg":"插件未初始化"})";

// Each call builds a fresh context and router whose integration lookup returns null. A `nullopt`
// body sends neither a content-type header nor a body; the enable route answers that with 415.
Response call(Method method, std::string target, std::optional<std::string> json_body) {
  auto context = std::make_shared<ApiContext>();
  context->integration = [] { return nullptr; };
  const auto router = mijia_router(context);
  Request r;
  r.method = method;
  r.target = std::move(target);
  if (json_body) {
    r.headers.push_back({"content-type", "application/json"});
    r.body = *json_body;
  }
  return qarno::testing::run_sync(router.handle(r));
}

// For each case, a 200 with kNotInit shows that the input was accepted before the client was
// sought, and a 4xx shows that it was refused first. Query errors give 400, a missing JSON type
// gives 415, and unreadable JSON gives 400. Well-formed JSON of the wrong shape gives 422, and so
// do duplicate keys. A wrong method gives 405. `sync_remote` ignores both its query and its body.
TEST(MijiaHandlers, InputIsReadBeforeTheClientIsAskedFor) {
  struct Case {
    const char* name;
    Method method;
    const char* target;
    std::optional<std::string> body;
    unsigned status;
    std::string text;
  };
  // The prefix of every 422 message, so each case below lists only the part after it.
  const std::string shape = "Failed to deserialize the JSON body into the target type: ";
  const std::vector<Case> cases = {
      {"running list", Method::Get, "/api/mijia/devices?disabled=true", {}, 200, kNotInit},
      {"running list, bad flag", Method::Get, "/api/mijia/devices?disabled=maybe", {}, 400,
       "Failed to deserialize query string: provided string was not `true` or `false` for `disabled`"},
      {"stored list", Method::Get, "/api/mijia/miot_devices/list?name=%25", {}, 200,
       kNotInit},
      {"stored list, bad room", Method::Get, "/api/mijia/miot_devices/list?room_id=x", {},
       400, "Failed to deserialize query string: invalid digit found in string for `room_id`"},
      {"stored list, empty home", Method::Get, "/api/mijia/miot_devices/list?home_id=", {}, 400,
       "Failed to deserialize query string: cannot parse integer from empty string for `home_id`"},
      {"homes", Method::Get, "/api/mijia/miot_homes/list", {}, 200, kNotInit},
      {"rooms, repeated key", Method::Get, "/api/mijia/miot_rooms/list?home_id=1&home_id=2",
       {}, 400, "Failed to deserialize query string: duplicate field `home_id`"},
      {"enable", Method::Post, "/api/mijia/miot_devices/batch_set_enabled", R"({"miot_dids":[],"enabled":true})", 200,
       kNotInit},
      {"enable without JSON type", Method::Post, "/api/mijia/miot_devices/batch_set_enabled", std::nullopt, 415,
       "Expected request with `Content-Type: application/json`"},
      {"enable, number id", Method::Post, "/api/mijia/miot_devices/batch_set_enabled", R"({"miot_dids":["1",2],"enabled":true})",
       422, shape + "miot_dids[1]: invalid type: integer `2`, expected a string"},
      {"enable, not JSON", Method::Post, "/api/mijia/miot_devices/batch_set_enabled", "{", 400, ""},
      {"rules", Method::Get, "/api/mijia/mapping_rules/list?disabled=false", {}, 200,
       kNotInit},
      {"rules, flag 1", Method::Get, "/api/mijia/mapping_rules/list?disabled=1", {}, 400,
       "Failed to deserialize query string: provided string was not `true` or `false` for `disabled`"},
      {"rules, huge id", Method::Get, "/api/mijia/mapping_rules/list?temp_id=9223372036854775808", {}, 400,
       "Failed to deserialize query string: number too large to fit in target type for `temp_id`"},
      {"add", Method::Post, "/api/mijia/mapping_rules/add",
       R"({"temp_id":1,"rule_context":"","mapping_method":"device","mapping_type":"light"})", 200, kNotInit},
      {"add without type", Method::Post, "/api/mijia/mapping_rules/add",
       R"({"temp_id":1,"rule_context":"","mapping_method":"device"})", 422, shape + "missing field `mapping_type`"},
      {"add, key twice", Method::Post, "/api/mijia/mapping_rules/add",
       R"({"temp_id":1,"rule_context":"","mapping_method":"device","mapping_type":"a","mapping_type":"b"})", 422,
       shape + "duplicate key \"mapping_type\""},
      {"update", Method::Post, "/api/mijia/mapping_rules/update", R"({"rule_id":1,"memo":null})", 200, kNotInit},
      {"sync", Method::Post, "/api/mijia/mapping/sync_remote?ignored=1", "not even JSON", 200, kNotInit},
      {"delete", Method::Delete, "/api/mijia/mapping/delete", R"({"rule_id":1})", 200, kNotInit},
      {"delete, id as text", Method::Delete, "/api/mijia/mapping/delete", R"({"rule_id":"1"})", 422,
       shape + "rule_id: invalid type: string \"1\", expected i64"},
      {"read", Method::Post, "/api/mijia/debug/get_properties", R"({"did":"1","properties":[]})", 200, kNotInit},
      {"read, no piid", Method::Post, "/api/mijia/debug/get_properties", R"({"did":"1","properties":[{"siid":2}]})", 422,
       shape + "properties[0]: missing field `piid`"},
      {"read, siid as text", Method::Post, "/api/mijia/debug/get_properties",
       R"({"did":"1","properties":[{"siid":"2","piid":1}]})", 422,
       shape + "properties[0].siid: invalid type: string \"2\", expected i64"},
      {"write null", Method::Post, "/api/mijia/debug/set_properties",
       R"({"did":"1","properties":[{"siid":2,"piid":1,"value":null}]})", 200, kNotInit},
      {"write without value", Method::Post, "/api/mijia/debug/set_properties",
       R"({"did":"1","properties":[{"siid":2,"piid":1}]})", 422, shape + "properties[0]: missing field `value`"},
      {"delete by POST", Method::Post, "/api/mijia/mapping/delete", R"({"rule_id":1})", 405, ""},
  };
  for (const auto& c : cases) {
    auto r = call(c.method, c.target, c.body);
    EXPECT_EQ(r.status, c.status) << c.name;
    // An empty expected text means the body is not compared; this is used for the non-JSON body
    // and the 405 case.
    if (!c.text.empty()) {
      EXPECT_EQ(r.body, c.text) << c.name;
    }
    // Answers that passed reading are JSON, and refusals are plain text. The 405 answer is not
    // checked for a type.
    if (c.status == 200) {
      ASSERT_NE(r.header("content-type"), nullptr) << c.name;
      EXPECT_EQ(*r.header("content-type"), "application/json") << c.name;
    } else if (c.status != 405) {
      EXPECT_THAT(*r.header("content-type"), ::testing::StartsWith("text/plain")) << c.name;
    }
  }
}

// Only counts the registered routes; the count has to change whenever a route is added or removed.
TEST(MijiaHandlers, TheRouterHoldsEveryMijiaRoute) {
  auto context = std::make_shared<ApiContext>();
  EXPECT_EQ(mijia_router(context).route_count(), 25u);
}

// The homes list logs nothing, even though it reaches the missing client. `update` and
// `sync_remote` each log one error line of the form `logger|level|text`, in call order.
// `sync_remote` gets there even without a body.
TEST(MijiaHandlers, OnlyTheMappingRuleEndpointsLogTheMissingClient) {
  qarno::testing::LogCapture logs;
  call(Method::Get, "/api/mijia/miot_homes/list", {});
  call(Method::Post, "/api/mijia/mapping_rules/update", R"({"rule_id":1})");
  call(Method::Post, "/api/mijia/mapping/sync_remote", {});
  EXPECT_THAT(logs.lines(), ::testing::ElementsAre("qarno_mijia::api::mijia_mapping_rules|error|获取客户端失败: NotInit",
                                                   "qarno_mijia::api::mijia_mapping_rules|error|获取客户端失败: NotInit"));
}

}  // namespace
}  // namespace qarno::mijia::api
