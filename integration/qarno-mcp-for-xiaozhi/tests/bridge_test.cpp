// The assistant bridge: its MCP server object, the reconnect loop at its two
// levels (the bridge's attempts and the transport's own repairs), and the
// integration's start, against a local WebSocket endpoint and the real core
// with stand-in devices.

#include "integration/qarno-mcp-for-xiaozhi/src/lib.hpp"
#include "integration/qarno-mcp-for-xiaozhi/src/xiaozhi_mcp_integration.hpp"
#include "qarno-ai/src/lib.hpp"
#include "qarno-ai/tests/core_harness.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/process.hpp"
#include "tests/support/waiting.hpp"
#include "tests/support/ws_test_server.hpp"

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <thread>

namespace qarno::mcp_for_xiaozhi {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using nlohmann::json;
using qarno::ai::testing::attr;
using qarno::ai::testing::AttributeType;
using qarno::ai::testing::CoreHarness;
using qarno::ai::testing::DeviceType;
using qarno::ai::testing::RecordedWrite;
using qarno::testing::eventually;
using qarno::testing::LogCapture;
using qarno::testing::RecordedSleeps;
using qarno::testing::WsPeer;
using qarno::testing::WsTestServer;
using wrenfold::core::error::MCPError;
using wrenfold::core::error::Result;
using wrenfold::core::transport::Transport;

// The log targets that captured lines are filtered by: the bridge loop's and the integration's.
constexpr std::string_view kBridge = "qarno_mcp_for_xiaozhi";
constexpr std::string_view kIntegration = "qarno_mcp_for_xiaozhi::integration";
constexpr auto kWait = 5000ms;

// Runs first in the process: the intent registry does not exist yet.
TEST(BuildMcpServer, WithoutTheIntentRegistryHasNoToolsAndSaysNothing) {
  LogCapture logs;
  // Precondition: no earlier test in this process has called init, which creates the global
  // registry.
  ASSERT_EQ(qarno::ai::global_intent_registry(), std::nullopt);
  auto server = build_mcp_server();
  EXPECT_EQ(server.server_info().name, "websocket-example");
  EXPECT_EQ(server.server_info().version, "0.1.0");
  // An empty tool list together with no log lines shows that build_mcp_server returned before
  // registering anything.
  EXPECT_TRUE(server.tool_registry()->list()->empty());
  EXPECT_TRUE(logs.records().empty());
}

TEST(PlainRemoteUrl, OnlyUnencryptedUrlsToOtherHostsCount) {
  // Each case gives a URL and whether it counts as plain and remote. wss, localhost names in any
  // case, loopback addresses in IPv4, IPv6 and IPv4-mapped form, and an unparseable empty string
  // all give false.
  const std::pair<const char*, bool> cases[] = {
      {"ws://api.example.com/mcp?token=x", true},
      {"WS://10.0.0.2:8080/", true},
      {"ws://[2001:db8::1]/", true},
      {"ws://127.0.0.1:9/", false},
      {"ws://127.8.9.10/", false},
      {"ws://[::1]:9/", false},
      {"ws://[::ffff:127.0.0.1]/", false},
      {"ws://LocalHost:9/", false},
      {"ws://a.localhost/", false},
      {"wss://api.example.com/", false},
      {"", false},
  };
  for (const auto& [url, plain] : cases) EXPECT_EQ(is_plain_remote_url(url), plain) << url;
}

// The hub side: the real core with the system's intents and two stand-in
// devices, and the bridge loop running against a local endpoint. AI_CONTEXT
// is set once per process, so only the first test that runs in a process
// talks to its own core; CTest runs every test in a process of its own.
class Bridge : public ::testing::Test {
 protected:
  void SetUp() override {
    core_.add("lamp", DeviceType::Kind::Lightbulb, "Desk Lamp",
              {attr("lamp", 1, AttributeType::PowerState), attr("lamp", 2, AttributeType::Brightness)});
    core_.add("plug", DeviceType::Kind::Outlet, "Coffee Plug", {attr("plug", 1, AttributeType::PowerState)});
    // Initialising the AI layer creates the global intent registry that the bridge's server object
    // is built from.
    core_.run(qarno::ai::init(core_.ctx()));
  }
  void TearDown() override {
    // Stops the runner first, so the bridge loop adds no lines while the log is searched.
    core_.runner().stop();
    const std::string all = logs_.all();
    // Every URL in these tests carries a token containing "secret"; finding that word anywhere
    // means a log line showed the query.
    EXPECT_EQ(all.find("secret"), std::string::npos) << "the token reached a log line:\n" << all;
  }

  // Starts the bridge loop with fast waits at both levels.
  void start_bridge(std::string url, Connector connect = nullptr) {
    BridgeOptions options;
    // Both the bridge's waits and the transport's own repair waits are recorded instead of slept,
    // so back-off sequences can be checked without real time passing.
    options.sleep = bridge_sleeps_.sleeper();
    options.connect = connect ? std::move(connect) : [this](const std::string& u) { return fast_websocket(u); };
    asio::co_spawn(asio::make_strand(core_.runner().executor()), run_mcp_server(std::move(url), std::move(options)),
                   asio::detached);
  }
  asio::awaitable<Result<std::unique_ptr<Transport>>> fast_websocket(std::string url) {
    wrenfold::transport::websocket::WebSocketOptions options;
    options.sleep = transport_sleeps_.sleeper();
    auto made = co_await wrenfold::transport::websocket::WebSocketTransport::create(std::move(url), options);
    if (!made) co_return tl::unexpected(made.error());
    co_return std::unique_ptr<Transport>(std::move(*made));
  }

  // Sends one request and gives the peer's answer to it.
  json ask(WsPeer& peer, int id, const std::string& method, json params = nullptr) {
    json request{{"jsonrpc", "2.0"}, {"id", id}, {"method", method}};
    if (!params.is_null()) request["params"] = std::move(params);
    peer.send_text(request.dump());
    // Assumes the next text is the answer to this request; sending one request at a time keeps
    // that true.
    auto answer = peer.next_text(kWait);
    EXPECT_TRUE(answer) << "no answer to " << method;
    // A missing answer gives a null JSON, so later lookups fail the expectations instead of
    // stopping the test.
    return answer ? json::parse(*answer) : json();
  }
  json initialize(WsPeer& peer) {
    return ask(peer, 0, "initialize",
               {{"protocolVersion", "2024-11-05"}, {"capabilities", json::object()},
                {"clientInfo", {{"name", "assistant"}, {"version", "1"}}}});
  }

  std::vector<std::string> bridge_lines() { return logs_.lines_of(kBridge); }
  std::size_t count_prefix(const std::vector<std::string>& lines, const std::string& prefix) {
    // rfind from position 0 only matches at the start, which makes this a prefix test.
    return std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.rfind(prefix, 0) == 0; });
  }

  LogCapture logs_{spdlog::level::debug};
  CoreHarness core_;
  WsTestServer endpoint_;
  RecordedSleeps bridge_sleeps_;
  RecordedSleeps transport_sleeps_;
};

TEST_F(Bridge, ServesTheIntentsAsToolsOverTheWebSocket) {
  start_bridge(endpoint_.url("/mcp?token=secret-7"));
  auto peer = endpoint_.accept(kWait);
  ASSERT_TRUE(peer);
  // The endpoint sees the full target, token included, even though the logs hide it.
  EXPECT_EQ(peer->target(), "/mcp?token=secret-7");

  auto init = initialize(*peer);
  EXPECT_EQ(init["result"]["serverInfo"], (json{{"name", "websocket-example"}, {"version", "0.1.0"}}));
  auto tools = ask(*peer, 1, "tools/list")["result"]["tools"];
  std::vector<std::string> names;
  for (const auto& t : tools) names.push_back(t["name"]);
  std::sort(names.begin(), names.end());
  // Sorted because only the set of the four intent tools is asserted, not the order of tools/list.
  EXPECT_EQ(names, (std::vector<std::string>{"QarnoLightControl", "QarnoListDevices", "QarnoTurnOff", "QarnoTurnOn"}));
  auto registry = *qarno::ai::global_intent_registry();
  for (const auto& t : tools)
    EXPECT_EQ(t["inputSchema"], qarno::ai::intent::registry::IntentRegistry::input_schema_for(*registry.get(t["name"].get<std::string>())));

  // The plug is found by its display name. The intent's JSON result comes back as indented text in
  // the first content item and is parsed here for comparison.
  auto on = ask(*peer, 2, "tools/call", {{"name", "QarnoTurnOn"}, {"arguments", {{"name", "Coffee Plug"}}}});
  EXPECT_EQ(on["result"]["isError"], false);
  EXPECT_EQ(json::parse(on["result"]["content"][0]["text"].get<std::string>()),
            (json{{"dids", {"plug"}}, {"power", true}, {"skipped", json::array()}}));
  // The call must reach the core as exactly one write of true to the plug's power attribute.
  EXPECT_EQ(core_.writes(), (std::vector<RecordedWrite>{{"plug.attr.1", true, "intent"}}));

  // No device is called Kettle, so the intent fails and the tool answers with an error result, not
  // a JSON-RPC error.
  auto miss = ask(*peer, 3, "tools/call", {{"name", "QarnoTurnOff"}, {"arguments", {{"name", "Kettle"}}}});
  EXPECT_EQ(miss["result"]["isError"], true);
  // Both spellings of the error flag are expected in the result.
  EXPECT_EQ(miss["result"]["is_error"], true);

  const auto lines = bridge_lines();
  // Exactly two lines: one server built and one connect for one session; the tool calls add no
  // bridge line.
  ASSERT_EQ(lines.size(), 2u) << ::testing::PrintToString(lines);
  EXPECT_EQ(lines[0], "INFO registered Qarno intent handlers as MCP tools");
  // The query is replaced by *** in the log line, so the token never appears.
  EXPECT_EQ(lines[1], "INFO MCP WebSocket connecting ws://127.0.0.1:" + std::to_string(endpoint_.port()) +
                          "/mcp?***");
}

// A dropped connection is repaired by the transport: the bridge makes no new
// attempt and the new peer is served by the same, initialised session.
TEST_F(Bridge, ReconnectsUnderTheSameSession) {
  start_bridge(endpoint_.url("/mcp?token=secret-8"));
  auto first = endpoint_.accept(kWait);
  ASSERT_TRUE(first);
  initialize(*first);
  // Closing the peer's side makes the transport reconnect on its own.
  first->close();
  auto second = endpoint_.accept(kWait);
  ASSERT_TRUE(second);
  auto listed = ask(*second, 1, "tools/list");
  // Four tools listed without a new initialize shows that the same session serves the second peer.
  EXPECT_EQ(listed["result"]["tools"].size(), 4u) << listed.dump() << ": no new initialize was needed";
  // A single connect line shows that the bridge loop made no second attempt.
  EXPECT_EQ(count_prefix(bridge_lines(), "INFO MCP WebSocket connecting "), 1u);
  // The transport's own repair waited once, for 1 s.
  EXPECT_EQ(transport_sleeps_.taken(), (std::vector<std::string>{"1s"}));
}

TEST_F(Bridge, FirstConnectionFailuresBackOffUpToSixtySeconds) {
  // An empty URL fails every connect, so only the back-off path runs.
  start_bridge("");
  ASSERT_TRUE(eventually([&] { return bridge_sleeps_.taken().size() >= 9; }));
  auto taken = bridge_sleeps_.taken();
  taken.resize(9);
  // Worked: 1 s doubles on each failure up to 32 s, then 64 s is capped to 60 s for every later
  // failure.
  EXPECT_EQ(taken, (std::vector<std::string>{"1s", "2s", "4s", "8s", "16s", "32s", "60s", "60s", "60s"}));
  auto lines = bridge_lines();
  ASSERT_GE(lines.size(), 6u);
  // Every attempt builds a fresh server object (and logs its tools) first.
  EXPECT_EQ(lines[0], "INFO registered Qarno intent handlers as MCP tools");
  EXPECT_EQ(lines[1], "INFO MCP WebSocket connecting ");
  // The empty URL shows as nothing after "connecting", and the failure carries the transport's
  // invalid-URL error.
  EXPECT_EQ(lines[2].rfind("WARN MCP WebSocket connect failed: Transport error: invalid URL: ", 0), 0u) << lines[2];
  EXPECT_TRUE(lines[2].ends_with(", retry in 1s")) << lines[2];
  // Each attempt repeats the registration line, which shows that the server object is rebuilt per
  // attempt.
  EXPECT_EQ(lines[3], lines[0]);
  EXPECT_TRUE(lines[5].ends_with(", retry in 2s")) << lines[5];
}

// A transport that is closed from the start: its session ends at once.
class ClosedTransport final : public Transport {
 public:
  // The optional error makes close fail, which the bridge then reports as a session error instead
  // of a normal end.
  explicit ClosedTransport(std::optional<MCPError> close_failure) : close_failure_(std::move(close_failure)) {}
  asio::awaitable<Result<void>> send_response(wrenfold::core::protocol::JsonRpcResponse) override {
    co_return Result<void>{};
  }
  asio::awaitable<Result<void>> send_notification(wrenfold::core::protocol::JsonRpcNotification) override {
    co_return Result<void>{};
  }
  asio::awaitable<Result<void>> close() override {
    if (close_failure_) co_return tl::unexpected(*close_failure_);
    co_return Result<void>{};
  }
  asio::awaitable<Result<wrenfold::core::protocol::JsonRpcMessage>> receive() override {
    co_return tl::unexpected(MCPError::transport_error("unused"));
  }
  bool is_closed() const override { return true; }

 private:
  std::optional<MCPError> close_failure_;
};

// After a session ends the bridge pauses a fixed second (not the back-off)
// and starts over; a connection that succeeded reset the back-off.
TEST_F(Bridge, AnEndedSessionIsFollowedByOneSecondAndAFreshAttempt) {
  auto attempts = std::make_shared<std::atomic<int>>(0);
  start_bridge("ws://127.0.0.1:9/mcp?token=secret-9",
               [attempts](const std::string&) -> asio::awaitable<Result<std::unique_ptr<Transport>>> {
                 // Attempts are counted across the loop: 1 is refused, 2 is a session that ends
                 // cleanly, 3 is a session whose close fails, and every later attempt is refused.
                 const int n = ++*attempts;
                 if (n == 1) co_return tl::unexpected(MCPError::transport_error("refused"));
                 if (n == 2) co_return std::unique_ptr<Transport>(std::make_unique<ClosedTransport>(std::nullopt));
                 if (n == 3)
                   co_return std::unique_ptr<Transport>(
                       std::make_unique<ClosedTransport>(MCPError::transport_error("stuck")));
                 co_return tl::unexpected(MCPError::transport_error("refused again"));
               });
  ASSERT_TRUE(eventually([&] { return bridge_sleeps_.taken().size() >= 4; }));
  auto taken = bridge_sleeps_.taken();
  taken.resize(4);
  // Worked: attempt 1's failure waits the initial back-off of 1 s. Attempts 2 and 3 wait the fixed
  // session pause of 1 s. Attempt 4 fails again but waits only 1 s, because the successful connect
  // of attempt 2 reset the back-off.
  EXPECT_EQ(taken, (std::vector<std::string>{"1s", "1s", "1s", "1s"}));

  std::vector<std::string> outcomes;
  for (const auto& l : bridge_lines())
    if (l.rfind("INFO MCP WebSocket connecting", 0) != 0 && l.rfind("INFO registered", 0) != 0) outcomes.push_back(l);
  ASSERT_GE(outcomes.size(), 4u);
  EXPECT_EQ(outcomes[0], "WARN MCP WebSocket connect failed: Transport error: refused, retry in 1s");
  EXPECT_TRUE(outcomes[1].rfind("INFO MCP session ended after ", 0) == 0 && outcomes[1].ends_with(", reconnecting after 1s"))
      << outcomes[1];
  EXPECT_EQ(outcomes[2], "WARN MCP server session error: Transport error: stuck, reconnecting after 1s");
  EXPECT_EQ(outcomes[3], "WARN MCP WebSocket connect failed: Transport error: refused again, retry in 1s");
  // Every attempt logs one registration and one connect, so the two counts match.
  EXPECT_EQ(count_prefix(bridge_lines(), "INFO MCP WebSocket connecting ws://127.0.0.1:9/mcp?***"),
            count_prefix(bridge_lines(), "INFO registered Qarno intent handlers as MCP tools"));
}

TEST(XiaozhiMcpIntegration, WithoutMcpUrlWarnsOnceAndStaysIdle) {
  LogCapture logs;
  CoreHarness core;
  ::unsetenv("mcp_url");
  integration::XiaozhiMcpIntegration bridge(core.ctx());
  ASSERT_TRUE(core.run(bridge.setup()).has_value());
  ASSERT_TRUE(core.run(bridge.start()).has_value());
  // Time is the point: nothing else happens within a span.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(logs.lines_of(kIntegration), (std::vector<std::string>{"WARN mcp_url not set, skip xiaozhi MCP server"}));
  // No bridge line and no transport line means that no loop was spawned.
  EXPECT_TRUE(logs.lines_of(kBridge).empty());
  EXPECT_TRUE(logs.lines_of("wrenfold::transport::websocket").empty());
  // The integration registers no routes.
  EXPECT_EQ(core.run(bridge.register_routes()), nullptr);
}

TEST(XiaozhiMcpIntegration, WithMcpUrlStartsTheBridgeInTheBackground) {
  LogCapture logs;
  CoreHarness core;
  WsTestServer endpoint;
  const std::string url = endpoint.url("/mcp?token=secret-10");
  ::setenv("mcp_url", url.c_str(), 1);
  integration::XiaozhiMcpIntegration bridge(core.ctx());
  // start must return while the loop keeps running detached.
  ASSERT_TRUE(core.run(bridge.start()).has_value()) << "start returns once the loop is spawned";
  EXPECT_TRUE(endpoint.accept(kWait)) << "the bridge dialled the endpoint";
  EXPECT_EQ(logs.lines_of(kIntegration),
            (std::vector<std::string>{"INFO starting xiaozhi MCP WebSocket server (background): ws://127.0.0.1:" +
                                      std::to_string(endpoint.port()) + "/mcp?***"}));
  // Stops the runner before the whole log is searched, so the loop adds nothing more.
  core.runner().stop();
  EXPECT_EQ(logs.all().find("secret"), std::string::npos);
  ::unsetenv("mcp_url");
}

}  // namespace
}  // namespace qarno::mcp_for_xiaozhi
