/*
 * Pins the JSON written for the MCP record types, where an absent optional leaves out its member.
 * It also tests the readers for tool content, client info and tool results, including their exact
 * error texts. Last, it checks the default list of a Resource and that copies of a Context share
 * one metadata map.
 */
#include "package/wrenkit/wrenfold-core/src/types.hpp"
#include "package/wrenkit/wrenfold-core/src/context.hpp"
#include "tests/support/run_sync.hpp"

#include <gtest/gtest.h>

namespace wrenfold::core::types {
namespace {

// Compact dump, so each expectation is an exact string with keys in ascending order.
std::string text(const Json& j) {
  return j.dump();
}

// Capability flags are written in camelCase, and unset optional capabilities are left out of the
// object.
TEST(RecordJson, ServerInfoAndCapabilities) {
  ServerCapabilities caps;
  caps.tools = ToolsCapability{false};
  caps.resources = ResourcesCapability{false, true};
  caps.prompts = PromptsCapability{false};
  ServerInfo info{"hub", "0.1.0", "2024-11-05", caps};
  EXPECT_EQ(
      text(to_json(info)),
      R"({"capabilities":{"prompts":{"listChanged":false},"resources":{"listChanged":false,"subscribe":true},)"
      R"("tools":{"listChanged":false}},"name":"hub","protocolVersion":"2024-11-05","version":"0.1.0"})");

  // Default-built capabilities are written as empty objects, not omitted.
  ServerCapabilities bare;
  bare.tools = ToolsCapability{};
  bare.logging = LoggingCapability{};
  EXPECT_EQ(text(to_json(bare)), R"({"logging":{},"tools":{}})");
  EXPECT_EQ(text(to_json(ServerInfo{"n", "v", std::nullopt, std::nullopt})), R"({"name":"n","version":"v"})");
}

// An empty text still yields one text item; the error flag is written twice, as isError and
// is_error, with the same value.
TEST(RecordJson, ToolsAndContents) {
  EXPECT_EQ(text(to_json(ToolResult::text(""))),
            R"({"content":[{"text":"","type":"text"}],"isError":false,"is_error":false})");
  // A resource item without a mimeType omits that member.
  ToolResult failed{{ToolContent{ToolContent::Image{"AAA", "image/png"}},
                     ToolContent{ToolContent::Resource{"memo://1", std::nullopt}},
                     ToolContent{ToolContent::Resource{"memo://2", "text/plain"}}},
                    true};
  EXPECT_EQ(
      text(to_json(failed)),
      R"({"content":[{"data":"AAA","mimeType":"image/png","type":"image"},{"type":"resource","uri":"memo://1"},)"
      R"({"mimeType":"text/plain","type":"resource","uri":"memo://2"}],"isError":true,"is_error":true})");
  EXPECT_EQ(text(to_json(ToolInfo{"t", std::nullopt, Json{{"type", "object"}}})),
            R"({"inputSchema":{"type":"object"},"name":"t"})");
  // Moved out of a result, the same value; the texts move, the rest copies.
  for (const ToolResult& r : {ToolResult::text("a\n\"b\""), failed,
                              ToolResult{{ToolContent::text("x"), ToolContent{ToolContent::Image{"A", "p"}}}, false}}) {
    ToolResult moved = r;
    EXPECT_EQ(text(to_json(std::move(moved))), text(to_json(r)));
  }
}

TEST(RecordJson, ResourcesAndPrompts) {
  EXPECT_EQ(text(to_json(ResourceContent::text_content("memo://a", "hi"))),
            R"({"mimeType":"text/plain","text":"hi","uri":"memo://a"})");
  EXPECT_EQ(text(to_json(ResourceInfo{"memo://{id}", "notes", "all notes", std::nullopt})),
            R"({"description":"all notes","name":"notes","uri":"memo://{id}"})");
  EXPECT_EQ(text(to_json(PromptInfo{"p", std::nullopt, std::nullopt})), R"({"name":"p"})");
  // An empty argument list is written as [], unlike a missing one.
  EXPECT_EQ(text(to_json(PromptInfo{"p", "d", std::vector<PromptArgument>{}})),
            R"({"arguments":[],"description":"d","name":"p"})");
  EXPECT_EQ(text(to_json(PromptArgument{"who", std::nullopt, false})), R"({"name":"who","required":false})");
  // Roles are written in lower case.
  PromptResult r{std::nullopt,
                 {PromptMessage{PromptRole::System, ToolContent::text("a")},
                  PromptMessage{PromptRole::Assistant, ToolContent::text("b")}}};
  EXPECT_EQ(text(to_json(r)), R"({"messages":[{"content":{"text":"a","type":"text"},"role":"system"},)"
                              R"({"content":{"text":"b","type":"text"},"role":"assistant"}]})");
}

struct ContentReadCase {
  const char* json;
  const char* error;  // empty: reads
};

class ToolContentReader : public ::testing::TestWithParam<ContentReadCase> {};

// The type tag is matched exactly and case-sensitively. A successful read must write back the same
// JSON, and every failure is of class Data with the exact message.
TEST_P(ToolContentReader, SelectsVariantByExactType) {
  auto read = read_tool_content(Json::parse(GetParam().json));
  if (std::string(GetParam().error).empty()) {
    ASSERT_TRUE(read.has_value()) << read.error().text;
    EXPECT_EQ(text(to_json(*read)), text(Json::parse(GetParam().json)));
  } else {
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(read.error().error_class, error::JsonErrorClass::Data);
    EXPECT_EQ(read.error().text, GetParam().error);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ToolContentReader,
    ::testing::Values(ContentReadCase{R"({"type":"text","text":"x"})", ""},
                      ContentReadCase{R"({"type":"image","data":"d","mimeType":"image/png"})", ""},
                      ContentReadCase{R"({"type":"resource","uri":"u"})", ""},
                      ContentReadCase{R"({"type":"Text","text":"x"})",
                                      "unknown variant `Text`, expected one of `text`, `image`, `resource`"},
                      ContentReadCase{R"({"type":"image","data":"d"})", "missing field `mimeType`"},
                      ContentReadCase{R"({"text":"x"})", "missing field `type`"},
                      ContentReadCase{R"({"type":"text","text":5})",
                                      "invalid type: integer `5`, expected a string"}));

// Members beyond name and version are dropped; the array form is positional and needs exactly two
// elements.
TEST(Readers, ClientInfoKeepsNameAndVersionOnly) {
  auto extra = read_client_info(Json::parse(R"({"name":"c","version":"1","title":"Client"})"));
  ASSERT_TRUE(extra.has_value());
  EXPECT_EQ(*extra, (ClientInfo{"c", "1"}));
  EXPECT_EQ(*read_client_info(Json::parse(R"(["c","1"])")), (ClientInfo{"c", "1"}));
  EXPECT_EQ(read_client_info(Json::parse(R"({"name":"c"})")).error().text, "missing field `version`");
  EXPECT_EQ(read_client_info(Json(nullptr)).error().text, "invalid type: null, expected struct ClientInfo");
  EXPECT_EQ(read_client_info(Json::parse(R"(["c"])")).error().text,
            "invalid length 1, expected struct ClientInfo with 2 elements");
}

// is_error wins when both flags appear, and isError counts only when is_error is missing; either
// may be left out. content is required, and one unreadable item fails the whole read.
TEST(Readers, ToolResultErrorFlag) {
  EXPECT_FALSE(read_tool_result(Json::parse(R"({"content":[]})"))->is_error);
  EXPECT_TRUE(read_tool_result(Json::parse(R"({"content":[],"is_error":true})"))->is_error);
  EXPECT_TRUE(read_tool_result(Json::parse(R"({"content":[],"isError":true})"))->is_error)
      << "the standard MCP flag is honoured when is_error is missing";
  EXPECT_FALSE(read_tool_result(Json::parse(R"({"content":[],"is_error":false,"isError":true})"))->is_error);
  EXPECT_FALSE(read_tool_result(Json::parse(R"([[]])"))->is_error) << "array form may omit is_error";
  EXPECT_TRUE(read_tool_result(Json::parse(R"([[],true])"))->is_error);
  EXPECT_FALSE(read_tool_result(Json::parse(R"({"is_error":true})")).has_value());
  EXPECT_FALSE(read_tool_result(Json::parse(R"({"content":[{"type":"video"}]})")).has_value());
}

// A resource with fixed info whose reads ignore the context, for testing Resource's default list.
class Fixed final : public Resource {
 public:
  const ResourceInfo& info() const override { return info_; }
  boost::asio::awaitable<Result<ResourceContent>> read(std::string uri) const override {
    co_return ResourceContent::text_content(uri, "x");
  }
  boost::asio::awaitable<Result<ResourceContent>> read_with_context(std::string uri,
                                                                    const context::Context&) const override {
    co_return ResourceContent::text_content(uri, "x");
  }

 private:
  ResourceInfo info_{"memo://fixed", "fixed", std::nullopt, "text/plain"};
};

// The default list yields exactly one entry, equal to info().
TEST(ResourceInterface, DefaultListIsItsOwnInfo) {
  Fixed r;
  auto listed = qarno::testing::run_sync(r.list());
  ASSERT_TRUE(listed.has_value());
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ(listed->front(), r.info());
}

// ctx and its copy write to one map: the copy's "two" replaces 1 under k, and a null value is
// stored, not dropped, giving both keys in ascending order.
TEST(Context, StartsEmptyAndSharesMetadataBetweenCopies) {
  context::Context ctx(ServerInfo{"s", "1", std::nullopt, std::nullopt});
  EXPECT_FALSE(ctx.client_info().has_value());
  EXPECT_TRUE(ctx.metadata().empty());
  context::Context copy = ctx;
  ctx.set_metadata("k", 1);
  copy.set_metadata("k", "two");
  ctx.set_metadata("a", nullptr);
  EXPECT_EQ(Json(ctx.metadata()).dump(), R"({"a":null,"k":"two"})");
}

}  // namespace
}  // namespace wrenfold::core::types
