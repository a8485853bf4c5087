// Costs of the MCP framework's hot paths: reading and writing messages,
// matching URI templates, and one request through a whole session.

#include "package/wrenkit/wrenfold-core/src/protocol.hpp"
#include "package/wrenkit/wrenfold-core/src/transport.hpp"
#include "package/wrenkit/wrenfold/src/queue.hpp"
#include "package/wrenkit/wrenfold/src/server.hpp"
#include "package/wrenkit/wrenfold/src/uri_template.hpp"
#include "qarno-common/src/log.hpp"

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

namespace {

namespace asio = boost::asio;
using namespace wrenfold;
using core::error::Result;
using core::protocol::JsonRpcMessage;
using nlohmann::json;

// A realistic tools/call with non-ASCII argument text and a _meta member, shared by the read and
// session benchmarks.
const std::string kToolCall =
    R"({"jsonrpc":"2.0","id":42,"method":"tools/call","params":{"name":"light_control","arguments":)"
    R"({"target":"客厅 吸顶灯","brightness":80,"color_temperature":4000,"power":"on"},"_meta":{"progressToken":7}}})";

void BM_ReadToolCall(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(core::protocol::read_message(kToolCall));
  // Reporting bytes lets the output show read throughput as well as time per call.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kToolCall.size()));
}
BENCHMARK(BM_ReadToolCall);

void BM_ReadLargeParams(benchmark::State& state) {
  json items = json::array();
  // 2000 items make params dominate the text, so this measures reading a large body rather than
  // the envelope.
  for (int i = 0; i < 2000; ++i)
    items.push_back({{"id", i}, {"name", "device " + std::to_string(i)}, {"on", i % 2 == 0}});
  const std::string text = R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":)" +
                           json{{"name", "bulk"}, {"arguments", {{"items", items}}}}.dump() + "}";
  for (auto _ : state) benchmark::DoNotOptimize(core::protocol::read_message(text));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ReadLargeParams);

void BM_WriteToolsList(benchmark::State& state) {
  json tools = json::array();
  for (int i = 0; i < 4; ++i)
    tools.push_back(
        {{"name", "intent_" + std::to_string(i)},
         {"description", "Switches or dims the lights of an area or a device"},
         {"inputSchema",
          {{"type", "object"},
           {"properties", {{"target", {{"type", "string"}}}, {"brightness", {{"type", "integer"}}}}},
           {"required", json::array({"target"})}}}});
  auto response =
      core::protocol::JsonRpcResponse::success(core::protocol::RequestId::number(7), {{"tools", tools}});
  // Bytes are summed from each written text, since the size is only known after writing.
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto text = core::protocol::write_message(response);
    bytes += text.size();
    benchmark::DoNotOptimize(text);
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}
BENCHMARK(BM_WriteToolsList);

void BM_UriTemplateMatch(benchmark::State& state) {
  // Two variables and a percent-encoded segment in the URI.
  uri_template::UriTemplate tpl("qarno://areas/{area}/devices/{device}");
  for (auto _ : state)
    benchmark::DoNotOptimize(tpl.match_uri("qarno://areas/living%20room/devices/mijia.123456"));
}
BENCHMARK(BM_UriTemplateMatch);

// Feeds requests from a queue and counts the responses.
class CountingTransport final : public core::transport::Transport {
 public:
  CountingTransport(queue::Receiver<JsonRpcMessage> feed, std::size_t& answered)
      : feed_(std::move(feed)), answered_(answered) {}
  // Serialises each response so writing is part of the measured cost, then counts it for the check
  // at the end.
  asio::awaitable<Result<void>> send_response(core::protocol::JsonRpcResponse r) override {
    benchmark::DoNotOptimize(core::protocol::write_message(r));
    ++answered_;
    co_return Result<void>{};
  }
  asio::awaitable<Result<void>> send_notification(core::protocol::JsonRpcNotification) override {
    co_return Result<void>{};
  }
  asio::awaitable<Result<void>> close() override { co_return Result<void>{}; }
  // When the queue yields nothing, receive reports a transport error with the text EOF.
  asio::awaitable<Result<JsonRpcMessage>> receive() override {
    auto next = co_await feed_.receive();
    if (!next) co_return tl::unexpected(core::error::MCPError::transport_error("EOF"));
    co_return std::move(*next);
  }
  bool is_closed() const override { return false; }

 private:
  queue::Receiver<JsonRpcMessage> feed_;
  std::size_t& answered_;
};

class PingTool final : public core::types::Tool {
 public:
  const core::types::ToolInfo& info() const override { return info_; }
  // Echoes the target argument, or an empty text when it is missing.
  asio::awaitable<Result<core::types::ToolResult>> execute(json arguments) const override {
    co_return core::types::ToolResult::text(arguments.value("target", ""));
  }

 private:
  core::types::ToolInfo info_{"light_control", std::nullopt, json{{"type", "object"}}};
};

// One tools/call from the transport's queue to the response written, on one
// thread: reading, the race with the notification queue, dispatch, tool,
// writing; inside the "mcp_request" span (the process's default logging
// logs INFO), or, with `quiet`, with logging off and so without the span.
void session_tool_call(benchmark::State& state, bool quiet) {
  // With quiet, the root level is turned off before the server is built; the default setup is
  // installed again at the end.
  if (quiet) {
    qarno::log::Setup off;
    off.root_level = spdlog::level::off;
    qarno::log::install(std::move(off));
  }
  asio::io_context io;
  std::size_t answered = 0;
  auto [feed, receiver] = queue::make_queue<JsonRpcMessage>(io.get_executor());
  // An empty inventory; the ping tool is registered afterwards and the registration result is
  // ignored.
  server::WrenKit server("bench", registry::Inventory{});
  (void)server.tool_registry()->register_tool(std::make_shared<PingTool>());
  // The session runs detached on io and makes progress only while the loop below polls.
  asio::co_spawn(io,
                 std::move(server).run_with_transport(
                     std::make_unique<CountingTransport>(std::move(receiver), answered)),
                 asio::detached);
  // The first message initializes the session, since tools/call is refused before initialize; poll
  // runs it through before timing starts.
  feed.send(*core::protocol::read_message(
      R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"clientInfo":{"name":"b","version":"1"}}})"));
  io.poll();
  const auto request = *core::protocol::read_message(kToolCall);
  for (auto _ : state) {
    feed.send(request);
    // poll_one runs one ready handler at a time until none is ready, so each iteration covers the
    // whole request up to its response.
    while (io.poll_one() != 0) {
    }
    // restart clears the stopped state a poll leaves when it runs out of work, so the polls of the
    // next iteration run handlers again.
    io.restart();
  }
  // One answer per timed iteration plus one for initialize.
  if (answered != static_cast<std::size_t>(state.iterations()) + 1)
    state.SkipWithError("a request was not answered");
  if (quiet) qarno::log::install(qarno::log::Setup{});
}

void BM_SessionToolCall(benchmark::State& state) {
  session_tool_call(state, false);
}
BENCHMARK(BM_SessionToolCall);

void BM_SessionToolCallWithoutSpan(benchmark::State& state) {
  session_tool_call(state, true);
}
BENCHMARK(BM_SessionToolCallWithoutSpan);

}  // namespace
