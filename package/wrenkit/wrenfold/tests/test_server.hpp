#pragma once
// A server with a small known set of tools, a prompt and a templated
// resource, and short builders for request and response texts.

#include "package/wrenkit/wrenfold/src/server.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

namespace wrenfold::test {

using Json = nlohmann::json;
using core::error::MCPError;
using core::error::Result;
using core::types::ToolInfo;
using core::types::ToolResult;

inline Json object_schema() {
  return Json{{"type", "object"}};
}

// Answers with the arguments it received, as compact JSON text.
class EchoTool final : public core::types::Tool {
 public:
  const ToolInfo& info() const override { return info_; }
  boost::asio::awaitable<Result<ToolResult>> execute(Json arguments) const override {
    co_return ToolResult::text(arguments.dump());
  }

 private:
  ToolInfo info_{"echo", "Echoes its arguments", object_schema()};
};

// A failure reported as a result, not as a protocol error.
class SoftFailTool final : public core::types::Tool {
 public:
  const ToolInfo& info() const override { return info_; }
  boost::asio::awaitable<Result<ToolResult>> execute(Json) const override {
    ToolResult r = ToolResult::text("no");
    r.is_error = true;
    co_return r;
  }

 private:
  ToolInfo info_{"soft_fail", std::nullopt, object_schema()};
};

class HardFailTool final : public core::types::Tool {
 public:
  const ToolInfo& info() const override { return info_; }
  boost::asio::awaitable<Result<ToolResult>> execute(Json) const override {
    co_return tl::unexpected(MCPError::tool_execution_error("boom"));
  }

 private:
  ToolInfo info_{"hard_fail", std::nullopt, object_schema()};
};

class ThrowingTool final : public core::types::Tool {
 public:
  const ToolInfo& info() const override { return info_; }
  boost::asio::awaitable<Result<ToolResult>> execute(Json) const override {
    throw std::runtime_error("kaput");
    co_return ToolResult{};
  }

 private:
  ToolInfo info_{"throws", std::nullopt, object_schema()};
};

// The prompt "greet" and the resource template "memo://notes/{id}", whose
// text shows what the request's context carried.
inline registry::Inventory test_inventory() {
  using namespace core::types;
  registry::Inventory inv;
  inv.prompts.push_back(registry::PromptRegistration{
      [] {
        return PromptInfo{"greet", "Greets someone",
                          std::vector<PromptArgument>{{"who", std::nullopt, true}}};
      },
      [](Json::object_t args) -> boost::asio::awaitable<Result<PromptResult>> {
        co_return PromptResult{
            "Greeting", {PromptMessage{PromptRole::User, ToolContent::text("Hello " + Json(args).dump())}}};
      }});
  inv.resources.push_back(registry::ResourceRegistration{
      [] {
        return ResourceInfo{"memo://notes/{id}", "notes", "Notes by id", "text/plain"};
      },
      "memo://notes/{id}",
      [](std::string, uri_template::Variables vars,
         core::context::Context ctx) -> boost::asio::awaitable<Result<std::string>> {
        co_return fmt::format("note {} client={} meta={} version={}", vars["id"],
                              ctx.client_info() ? ctx.client_info()->name : "-", Json(ctx.metadata()).dump(),
                              ctx.server_info().version);
      }});
  return inv;
}

inline server::WrenKit make_test_server(const registry::Inventory& inventory = test_inventory()) {
  server::WrenKit server("test-server", inventory);
  std::vector<std::shared_ptr<core::types::Tool>> tools{
      std::make_shared<EchoTool>(), std::make_shared<SoftFailTool>(), std::make_shared<HardFailTool>(),
      std::make_shared<ThrowingTool>()};
  for (auto& tool : tools) EXPECT_TRUE(server.tool_registry()->register_tool(tool).has_value());
  return server;
}

// {"jsonrpc":"2.0","id":<id>,"method":"<method>"[,"params":<params>]}
inline std::string call(const std::string& id, const std::string& method, const std::string& params = "") {
  return fmt::format(R"({{"jsonrpc":"2.0","id":{},"method":"{}"{}}})", id, method,
                     params.empty() ? "" : ",\"params\":" + params);
}
inline std::string call(int id, const std::string& method, const std::string& params = "") {
  return call(std::to_string(id), method, params);
}
inline std::string ok(int id, const std::string& result) {
  return fmt::format(R"({{"jsonrpc":"2.0","id":{},"result":{}}})", id, result);
}
inline std::string err(int id, int code, const std::string& message) {
  return fmt::format(R"({{"jsonrpc":"2.0","id":{},"error":{{"code":{},"message":"{}"}}}})", id, code,
                     message);
}

inline const std::string kInitialize = call(
    0, "initialize",
    R"({"protocolVersion":"2024-11-05","capabilities":{},"clientInfo":{"name":"tester","version":"9"}})");

}  // namespace wrenfold::test
