// The /api/mijia handlers of devices, homes, rooms, enabling, mapping rules
// and debugging as the HTTP layer calls them, in a process where the Mi Home
// integration was never published: unreadable input is refused before any
// work, readable input meets "插件未初始化".

#include "integration/qarno-mijia/src/api/client_access.hpp"
#include "integration/qarno-mijia/src/api/endpoints.hpp"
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
using HandlerFn = std::function<boost::asio::awaitable<Response>(const RequestContext&)>;

constexpr const char* kNotInit = R"({"code":-1,"data":null,"total":null,"msg":"插件未初始化"})";

Response call(const HandlerFn& handler, Method method, std::string target, std::optional<std::string> json_body) {
  Request r;
  r.method = method;
  r.target = std::move(target);
  if (json_body) {
    r.headers.push_back({"content-type", "application/json"});
    r.body = *json_body;
  }
  core::http::PathParams params;
  return qarno::testing::run_sync(handler(RequestContext{r, params, nullptr}));
}

TEST(MijiaHandlers, ClientIsNotInitBeforeTheIntegrationIsPublished) {
  auto client = get_client();
  ASSERT_FALSE(client.has_value());
  EXPECT_EQ(client.error().kind(), MIoTError::Kind::NotInit);
  EXPECT_FALSE(core_device_manager().has_value());
}

TEST(MijiaHandlers, InputIsReadBeforeTheClientIsAskedFor) {
  struct Case {
    const char* name;
    HandlerFn handler;
    Method method;
    const char* target;
    std::optional<std::string> body;
    unsigned status;
    std::string text;
  };
  const std::string shape = "Failed to deserialize the JSON body into the target type: ";
  const std::vector<Case> cases = {
      {"running list", devices::device_list, Method::Get, "/api/mijia/devices?disabled=true", {}, 200, kNotInit},
      {"running list, bad flag", devices::device_list, Method::Get, "/api/mijia/devices?disabled=maybe", {}, 400,
       "Failed to deserialize query string: `disabled`: provided string was not `true` or `false`: \"maybe\""},
      {"stored list", miot_devices::device_list, Method::Get, "/api/mijia/miot_devices/list?name=%25", {}, 200,
       kNotInit},
      {"stored list, bad room", miot_devices::device_list, Method::Get, "/api/mijia/miot_devices/list?room_id=x", {},
       400, "Failed to deserialize query string: `room_id`: invalid 64-bit integer \"x\""},
      {"homes", miot_homes::home_list, Method::Get, "/api/mijia/miot_homes/list", {}, 200, kNotInit},
      {"rooms, repeated key", miot_rooms::room_list, Method::Get, "/api/mijia/miot_rooms/list?home_id=1&home_id=2",
       {}, 400, "Failed to deserialize query string: duplicate field `home_id`"},
      {"enable", miot_devices::batch_set_enabled, Method::Post, "/", R"({"miot_dids":[],"enabled":true})", 200,
       kNotInit},
      {"enable without JSON type", miot_devices::batch_set_enabled, Method::Post, "/", std::nullopt, 415,
       "Expected request with `Content-Type: application/json`"},
      {"enable, number id", miot_devices::batch_set_enabled, Method::Post, "/", R"({"miot_dids":["1",2],"enabled":true})",
       422, shape + "miot_dids[1]: invalid type: integer `2`, expected a string"},
      {"enable, not JSON", miot_devices::batch_set_enabled, Method::Post, "/", "{", 400, ""},
      {"rules", mijia_mapping_rules::list, Method::Get, "/api/mijia/mapping_rules/list?disabled=false", {}, 200,
       kNotInit},
      {"rules, flag 1", mijia_mapping_rules::list, Method::Get, "/api/mijia/mapping_rules/list?disabled=1", {}, 400,
       "Failed to deserialize query string: `disabled`: provided string was not `true` or `false`: \"1\""},
      {"add", mijia_mapping_rules::add, Method::Post, "/",
       R"({"temp_id":1,"rule_context":"","mapping_method":"device","mapping_type":"light"})", 200, kNotInit},
      {"add without type", mijia_mapping_rules::add, Method::Post, "/",
       R"({"temp_id":1,"rule_context":"","mapping_method":"device"})", 422, shape + "missing field `mapping_type`"},
      {"update", mijia_mapping_rules::update, Method::Post, "/", R"({"rule_id":1,"memo":null})", 200, kNotInit},
      {"delete", mijia_mapping_rules::delete_rule, Method::Delete, "/", R"({"rule_id":1})", 200, kNotInit},
      {"delete, id as text", mijia_mapping_rules::delete_rule, Method::Delete, "/", R"({"rule_id":"1"})", 422,
       shape + "rule_id: invalid type: string \"1\", expected i64"},
      {"read", debug::get_properties, Method::Post, "/", R"({"did":"1","properties":[]})", 200, kNotInit},
      {"read, no piid", debug::get_properties, Method::Post, "/", R"({"did":"1","properties":[{"siid":2}]})", 422,
       shape + "properties[0]: missing field `piid`"},
      {"read, siid as text", debug::get_properties, Method::Post, "/",
       R"({"did":"1","properties":[{"siid":"2","piid":1}]})", 422,
       shape + "properties[0].siid: invalid type: string \"2\", expected i64"},
      {"write null", debug::set_properties, Method::Post, "/",
       R"({"did":"1","properties":[{"siid":2,"piid":1,"value":null}]})", 200, kNotInit},
      {"write without value", debug::set_properties, Method::Post, "/",
       R"({"did":"1","properties":[{"siid":2,"piid":1}]})", 422, shape + "properties[0]: missing field `value`"},
  };
  for (const auto& c : cases) {
    auto r = call(c.handler, c.method, c.target, c.body);
    EXPECT_EQ(r.status, c.status) << c.name;
    if (!c.text.empty()) {
      EXPECT_EQ(r.body, c.text) << c.name;
    }
    if (c.status == 200) {
      ASSERT_NE(r.header("content-type"), nullptr) << c.name;
      EXPECT_EQ(*r.header("content-type"), "application/json") << c.name;
    } else {
      EXPECT_THAT(*r.header("content-type"), ::testing::StartsWith("text/plain")) << c.name;
    }
  }
}

TEST(MijiaHandlers, OnlyTheMappingRuleEndpointsLogTheMissingClient) {
  qarno::testing::LogCapture logs;
  call(miot_homes::home_list, Method::Get, "/", {});
  call(mijia_mapping_rules::update, Method::Post, "/", R"({"rule_id":1})");
  EXPECT_THAT(logs.lines(), ::testing::ElementsAre("qarno_mijia::api::mijia_mapping_rules|error|获取客户端失败: NotInit"));
}

}  // namespace
}  // namespace qarno::mijia::api
