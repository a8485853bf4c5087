/*
 * Exercises the tool, prompt and resource registries directly, outside any session, running their
 * coroutines with run_sync. The tests check duplicate handling, lookup errors, registration order,
 * how a tool handler's JSON value becomes a ToolResult, version propagation into server info and
 * resource reads, and State's one value per type. NamedTool and text_resource give fixed answers,
 * so which registration won a lookup shows up in the text.
 */
#include "package/wrenkit/wrenfold/src/registry.hpp"
#include "package/wrenkit/wrenfold/src/server.hpp"
#include "package/wrenkit/wrenfold/src/state.hpp"
#include "package/wrenkit/wrenfold/tests/test_server.hpp"
#include "tests/support/run_sync.hpp"

#include <gtest/gtest.h>

namespace wrenfold::registry {
namespace {

using core::error::MCPErrorKind;
using qarno::testing::run_sync;

// The answer is fixed and the arguments are ignored, so the content tells which of two same-named
// registrations a lookup returned.
class NamedTool final : public Tool {
 public:
  NamedTool(std::string name, std::string answer)
      : info_{std::move(name), std::nullopt, Json::object()}, answer_(std::move(answer)) {}
  const ToolInfo& info() const override { return info_; }
  boost::asio::awaitable<Result<ToolResult>> execute(Json) const override {
    co_return ToolResult::text(answer_);
  }

 private:
  ToolInfo info_;
  std::string answer_;
};

// Names compare case-sensitively, so "Lamp" registers beside "lamp". The refused second "lamp"
// leaves the first in place, as its "first" answer shows.
TEST(ToolRegistry, RefusesADuplicateNameAndKeepsTheFirst) {
  ToolRegistry tools;
  EXPECT_TRUE(tools.list()->empty());
  ASSERT_TRUE(tools.register_tool(std::make_shared<NamedTool>("lamp", "first")).has_value());
  ASSERT_TRUE(tools.register_tool(std::make_shared<NamedTool>("Lamp", "other")).has_value());
  auto again = tools.register_tool(std::make_shared<NamedTool>("lamp", "second"));
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().kind(), MCPErrorKind::ServerError);
  EXPECT_EQ(again.error().code(), -32001);
  EXPECT_EQ(again.error().display(), "Server error (code -32001): Tool 'lamp' already registered");
  EXPECT_FALSE(again.error().data().has_value());

  auto found = tools.get("lamp");
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(run_sync((*found)->execute(Json::object()))->content[0], core::types::ToolContent::text("first"));
  auto missing = tools.get("LAMP");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().display(), "Method not found: Tool 'LAMP' not found");
  ASSERT_EQ(tools.list()->size(), 2u);
}

// The first prompt is pushed again to force a duplicate. Prompt duplicates use code -32003,
// resources -32002 and tools -32001.
TEST(PromptRegistry, DuplicateCodeAndLookup) {
  Inventory inv = test::test_inventory();
  inv.prompts.push_back(inv.prompts.front());
  PromptRegistry prompts;
  auto filled = prompts.register_from_inventory(inv);
  ASSERT_FALSE(filled.has_value());
  EXPECT_EQ(filled.error().code(), -32003);
  EXPECT_EQ(filled.error().message(), "Prompt 'greet' already registered");
  ASSERT_EQ(prompts.list()->size(), 1u) << "registrations before the failure stay";
  EXPECT_EQ(prompts.get("nope").error().display(), "Method not found: Prompt 'nope' not found");
}

// The reader prints the answer, the id variable (empty when the template has none), and the
// version taken from the Context at read time.
ResourceRegistration text_resource(std::string pattern, std::string answer) {
  return ResourceRegistration{[pattern] {
                                return ResourceInfo{pattern, "r", std::nullopt, std::nullopt};
                              },
                              pattern,
                              [answer](std::string, uri_template::Variables vars,
                                       Context ctx) -> boost::asio::awaitable<Result<std::string>> {
                                co_return answer + " " + (vars.contains("id") ? vars["id"] : "") + " v" +
                                    ctx.server_info().version;
                              }};
}

// An empty inventory registers without server info. A single resource fails until set_server_info
// has been called.
TEST(ResourceRegistry, NeedsServerInfoBeforeRegistering) {
  ResourceRegistry empty;
  EXPECT_TRUE(empty.register_from_inventory(Inventory{}).has_value());
  Inventory inv;
  inv.resources.push_back(text_resource("memo://{id}", "a"));
  auto refused = empty.register_from_inventory(inv);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().display(), "Internal error: Server info not set before resource registration");
}

TEST(ResourceRegistry, TemplatesInRegistrationOrderAndDuplicatePatterns) {
  ResourceRegistry resources;
  resources.set_server_info(server::default_server_info("s"));
  Inventory inv;
  inv.resources.push_back(text_resource("memo://{id}", "first"));
  inv.resources.push_back(text_resource("memo://x{id}", "second"));
  ASSERT_TRUE(resources.register_from_inventory(inv).has_value());

  auto hit = resources.get("memo://x1");
  ASSERT_TRUE(hit.has_value());
  EXPECT_EQ(run_sync((*hit)->read("memo://x1"))->text, "first x1 v0.1.0")
      << "both match; the first registered wins";
  auto miss = resources.get("file:///etc/passwd");
  ASSERT_FALSE(miss.has_value());
  EXPECT_EQ(miss.error().display(), "Method not found: Resource 'file:///etc/passwd' not found");
  auto listed = resources.list();
  ASSERT_EQ(listed->size(), 2u);
  EXPECT_EQ((*listed)[1].uri, "memo://x{id}");

  // A duplicate pattern is refused even when it arrives in a later register call.
  Inventory dup;
  dup.resources.push_back(text_resource("memo://{id}", "again"));
  auto refused = resources.register_from_inventory(dup);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().code(), -32002);
  EXPECT_EQ(refused.error().message(), "Resource 'memo://{id}' already registered");
}

TEST(MacroGeneratedResource, ReadSeesTheCurrentServerInfoAndChecksItsTemplate) {
  ResourceRegistry resources;
  resources.set_server_info(server::default_server_info("s"));
  Inventory inv;
  inv.resources.push_back(text_resource("memo://{id}/raw", "r"));
  ASSERT_TRUE(resources.register_from_inventory(inv).has_value());
  auto r = *resources.get("memo://7/raw");
  auto info = server::default_server_info("s");
  info.version = "2.0";
  // Set after get, yet the read below prints 2.0, so the reader fetches server info when it runs.
  resources.set_server_info(info);
  auto content = run_sync(r->read("memo://7/raw"));
  ASSERT_TRUE(content.has_value());
  EXPECT_EQ(*content, ResourceContent::text_content("memo://7/raw", "r 7 v2.0"));
  // The read matches the URI against its own template, so the match_uri error surfaces as an
  // invalid request.
  auto wrong = run_sync(r->read("memo://7"));
  ASSERT_FALSE(wrong.has_value());
  EXPECT_EQ(wrong.error().display(), "Invalid request: Could not find '/raw' in URI");
}

struct ToolValueCase {
  const char* returned;  // JSON text of the handler's value
  const char* result;    // JSON of the ToolResult, or the error display
};

class MacroGeneratedToolValue : public ::testing::TestWithParam<ToolValueCase> {};

TEST_P(MacroGeneratedToolValue, BecomesAToolResult) {
  Json value = Json::parse(GetParam().returned);
  MacroGeneratedTool tool(
      ToolInfo{"t", std::nullopt, Json::object()},
      [value](Json::object_t) -> boost::asio::awaitable<Result<Json>> { co_return value; });
  auto r = run_sync(tool.execute(Json::object()));
  ASSERT_TRUE(r.has_value()) << r.error().display();
  EXPECT_EQ(core::types::to_json(*r).dump(), GetParam().result);
}

// null becomes empty text, scalars become their JSON text, a string loses its quotes, and an array
// is pretty-printed with two-space indents. An object shaped like a tool result is taken as one:
// either is_error or isError is accepted, and both are written.
INSTANTIATE_TEST_SUITE_P(
    Values, MacroGeneratedToolValue,
    ::testing::Values(
        ToolValueCase{"null", R"({"content":[{"text":"","type":"text"}],"isError":false,"is_error":false})"},
        ToolValueCase{"true",
                      R"({"content":[{"text":"true","type":"text"}],"isError":false,"is_error":false})"},
        ToolValueCase{"-5", R"({"content":[{"text":"-5","type":"text"}],"isError":false,"is_error":false})"},
        ToolValueCase{"2.5",
                      R"({"content":[{"text":"2.5","type":"text"}],"isError":false,"is_error":false})"},
        ToolValueCase{R"("plain")",
                      R"({"content":[{"text":"plain","type":"text"}],"isError":false,"is_error":false})"},
        ToolValueCase{
            R"([1,{"a":2}])",
            R"({"content":[{"text":"[\n  1,\n  {\n    \"a\": 2\n  }\n]","type":"text"}],"isError":false,"is_error":false})"},
        ToolValueCase{R"({"content":[],"is_error":true})",
                      R"({"content":[],"isError":true,"is_error":true})"},
        ToolValueCase{R"({"content":[{"type":"text","text":"x"}],"isError":true})",
                      R"({"content":[{"text":"x","type":"text"}],"isError":true,"is_error":true})"}));

// An array argument is refused before the handler runs, as called staying false shows.
TEST(MacroGeneratedTool, RefusesNonObjectArgumentsAndReportsUnwritableValues) {
  bool called = false;
  MacroGeneratedTool tool(ToolInfo{"t", std::nullopt, Json::object()},
                          [&called](Json::object_t) -> boost::asio::awaitable<Result<Json>> {
                            called = true;
                            co_return Json{{"bad", std::string("\xff")}};
                          });
  auto refused = run_sync(tool.execute(Json::array()));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().display(), "Invalid params: Parameters must be an object");
  EXPECT_FALSE(called);
  // The lone byte 0xFF is not valid UTF-8, so the returned value cannot be written as text and
  // execute reports an internal error.
  auto unwritable = run_sync(tool.execute(Json::object()));
  ASSERT_FALSE(unwritable.has_value());
  EXPECT_EQ(unwritable.error().kind(), MCPErrorKind::InternalError);
  EXPECT_TRUE(unwritable.error().message().starts_with("Failed to serialize result: "))
      << unwritable.error().message();
}

// The later version call wins. This server-info JSON has no serverInfo key, unlike the initialize
// answer, and resource reads pick up the same version.
TEST(WrenKit, VersionReachesServerInfoAndResourcesEachTime) {
  Inventory inv;
  inv.resources.push_back(text_resource("memo://{id}", "r"));
  auto server = server::WrenKit("websocket-example", inv).version("0.3.0").version("0.4.0");
  EXPECT_EQ(server.server_info().version, "0.4.0");
  EXPECT_EQ(
      core::types::to_json(server.server_info()).dump(),
      R"({"capabilities":{"prompts":{"listChanged":false},"resources":{"listChanged":false,"subscribe":true},)"
      R"("tools":{"listChanged":false}},"name":"websocket-example","protocolVersion":"2024-11-05","version":"0.4.0"})");
  auto r = *server.resource_registry()->get("memo://1");
  EXPECT_EQ(run_sync(r->read("memo://1"))->text, "r 1 v0.4.0");
  EXPECT_TRUE(server.state()->empty());
}

// Inserting a second int replaces the first, and get gives nullptr for a type never inserted.
TEST(State, OneValuePerType) {
  state::State s;
  EXPECT_EQ(s.get<int>(), nullptr);
  s.insert(5);
  s.insert(std::string("x"));
  s.insert(7);
  EXPECT_EQ(*s.get<int>(), 7);
  EXPECT_EQ(*s.get<std::string>(), "x");
}

}  // namespace
}  // namespace wrenfold::registry
