// A sample MCP server over standard input and output, for driving the
// framework with independently written MCP clients. Tools: "echo", "add",
// "fail_softly" (a result marked as error) and "explode" (a protocol error);
// prompt "greeting"; resource template "memo://notes/{id}". Logs go to
// standard error.

#include "package/wrenkit/wrenfold/src/registry.hpp"
#include "package/wrenkit/wrenfold/src/server.hpp"
#include "package/wrenkit/wrenfold/src/transport/stdio.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <cstdio>

namespace {

namespace asio = boost::asio;
using nlohmann::json;
using wrenfold::core::error::MCPError;
using wrenfold::core::error::Result;
using namespace wrenfold::core::types;
using namespace wrenfold::registry;

class EchoTool final : public Tool {
 public:
  const ToolInfo& info() const override { return info_; }
  asio::awaitable<Result<ToolResult>> execute(json arguments) const override {
    auto it = arguments.find("text");
    if (it == arguments.end() || !it->is_string())
      co_return tl::unexpected(MCPError::invalid_params("text must be a string"));
    co_return ToolResult::text(it->get<std::string>());
  }

 private:
  ToolInfo info_{"echo", "Answers with the text it is given",
                 json{{"type", "object"},
                      {"properties", {{"text", {{"type", "string"}}}}},
                      {"required", json::array({"text"})}}};
};

// Registered through the inventory: the handler's number becomes a text.
const ToolRegistrar kAdd(ToolRegistration{
    [] {
      return ToolInfo{"add", "Adds two integers",
                      json{{"type", "object"},
                           {"properties", {{"a", {{"type", "integer"}}}, {"b", {{"type", "integer"}}}}},
                           {"required", json::array({"a", "b"})}}};
    },
    [](json::object_t args) -> asio::awaitable<Result<json>> {
      if (!args["a"].is_number_integer() || !args["b"].is_number_integer())
        co_return tl::unexpected(MCPError::invalid_params("a and b must be integers"));
      co_return json(args["a"].get<std::int64_t>() + args["b"].get<std::int64_t>());
    }});

const ToolRegistrar kFailSoftly(ToolRegistration{
    [] {
      return ToolInfo{"fail_softly", "Always reports a failure as its result", json{{"type", "object"}}};
    },
    [](json::object_t) -> asio::awaitable<Result<json>> {
      co_return json{{"content", json::array({json{{"type", "text"}, {"text", "the lamp is unreachable"}}})},
                     {"is_error", true}};
    }});

const ToolRegistrar kExplode(ToolRegistration{
    [] {
      return ToolInfo{"explode", "Always fails with a protocol error", json{{"type", "object"}}};
    },
    [](json::object_t) -> asio::awaitable<Result<json>> {
      co_return tl::unexpected(MCPError::tool_execution_error("the tool exploded"));
    }});

const PromptRegistrar kGreeting(PromptRegistration{
    [] {
      return PromptInfo{"greeting", "Greets a person by name",
                        std::vector<PromptArgument>{{"name", "Who to greet", true}}};
    },
    [](json::object_t args) -> asio::awaitable<Result<PromptResult>> {
      auto it = args.find("name");
      std::string name =
          it != args.end() && it->second.is_string() ? it->second.get<std::string>() : "stranger";
      co_return PromptResult{"A greeting",
                             {PromptMessage{PromptRole::User, ToolContent::text("Say hello to " + name)}}};
    }});

const ResourceRegistrar kNotes(ResourceRegistration{
    [] {
      return ResourceInfo{"memo://notes/{id}", "notes", "Notes by id", "text/plain"};
    },
    "memo://notes/{id}",
    [](std::string, wrenfold::uri_template::Variables vars,
       wrenfold::core::context::Context ctx) -> asio::awaitable<Result<std::string>> {
      co_return "Note " + vars["id"] + " for " + (ctx.client_info() ? ctx.client_info()->name : "nobody");
    }});

}  // namespace

int main() {
  asio::io_context io;
  auto transport = wrenfold::transport::stdio::StdioTransport::from_stdio(io.get_executor());
  if (!transport) {
    std::fprintf(stderr, "%s\n", transport.error().display().c_str());
    return 1;
  }
  auto server = wrenfold::server::WrenKit("wrenfold-sample").version("1.2.3");
  if (!server.tool_registry()->register_tool(std::make_shared<EchoTool>())) return 1;
  int status = 0;
  asio::co_spawn(io, std::move(server).run_with_transport(std::move(*transport)),
                 [&](std::exception_ptr e, Result<void> r) { status = e || !r ? 1 : 0; });
  io.run();
  return status;
}
