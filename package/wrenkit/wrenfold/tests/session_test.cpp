/*
 * Tests how a server session runs over an in-memory transport: the order of its startup and
 * shutdown hooks, and how a closed or failing receive, a failing close, a failing hook, a failed
 * send or a cancelled task ends or continues it, with the log lines each case leaves.
 * SessionHarness feeds messages and lets queued work run. Its TransportJournal records receive
 * calls, events and sent lines, and can be set to close from the start, fail receives, sends or
 * the close. Further tests check that requests are handled one at a time in arrival order, and
 * that subscription notifications reach the client between requests, including when it sends
 * nothing.
 */
#include "package/wrenkit/wrenfold/tests/memory_transport.hpp"
#include "package/wrenkit/wrenfold/tests/test_server.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/run_sync.hpp"

#include <gtest/gtest.h>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace wrenfold::test {
namespace {

namespace asio = boost::asio;
using qarno::testing::LogCapture;
using qarno::testing::run_sync;

// The three lines each session logs at start; expected logs are these followed by a test's own
// tail.
const std::vector<std::string> kStartLines{"INFO Starting WrenKit server: test-server", "INFO Version: 0.1.0",
                                           "INFO Protocol version: 2024-11-05"};

// a is taken by value so it can be appended to and returned.
std::vector<std::string> concat(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Hooks that note their runs in a shared journal; "fail" makes one fail.
registry::Inventory with_hooks(std::shared_ptr<std::vector<std::string>> journal,
                               const std::string& failing = {}) {
  // Two startup and two shutdown hooks. Each hook appends its name to the shared journal and, if
  // it is the named failing one, returns custom error 3 "<name> failed".
  registry::Inventory inv = test_inventory();
  auto hook = [journal, failing](std::string name) {
    return [journal, failing, name]() -> asio::awaitable<Result<void>> {
      journal->push_back(name);
      if (name == failing) co_return tl::unexpected(MCPError::custom_error(3, name + " failed"));
      co_return Result<void>{};
    };
  };
  inv.startup_hooks = {hooks::StartupHook{hook("start1")}, hooks::StartupHook{hook("start2")}};
  inv.shutdown_hooks = {hooks::ShutdownHook{hook("stop1")}, hooks::ShutdownHook{hook("stop2")}};
  return inv;
}

// With the transport closed before anything arrives, receive is never called. Even so, all four
// hooks run and close is the only transport event.
TEST(Session, TransportClosedFromTheStartEndsWithoutReceiving) {
  LogCapture logs;
  auto hooks = std::make_shared<std::vector<std::string>>();
  SessionHarness session;
  session.journal->closed_from_start = true;
  session.start(make_test_server(with_hooks(hooks)));
  ASSERT_TRUE(session.finish().has_value());
  EXPECT_EQ(session.journal->receive_calls, 0);
  EXPECT_EQ(session.journal->events, (std::vector<std::string>{"close"}));
  EXPECT_EQ(*hooks, (std::vector<std::string>{"start1", "start2", "stop1", "stop2"}));
  EXPECT_EQ(logs.lines_of("wrenfold::server"), concat(kStartLines, {"INFO Server shutting down"}));
}

struct EndCase {
  const char* name;
  MCPError receive_failure;
  const char* line;
};

class SessionEnd : public ::testing::TestWithParam<EndCase> {};

// Every receive failure ends the session with success: one close, all four hooks, then the case's
// log line before the shutdown line.
TEST_P(SessionEnd, ReceiveFailureEndsTheLoopInOrder) {
  LogCapture logs;
  auto hooks = std::make_shared<std::vector<std::string>>();
  SessionHarness session;
  session.journal->end_of_feed = GetParam().receive_failure;
  session.start(make_test_server(with_hooks(hooks)));
  auto outcome = session.finish();
  EXPECT_TRUE(outcome.has_value()) << "a failing receive is not the session's failure";
  EXPECT_EQ(session.journal->events, (std::vector<std::string>{"close"}));
  EXPECT_EQ(*hooks, (std::vector<std::string>{"start1", "start2", "stop1", "stop2"}));
  EXPECT_EQ(logs.lines_of("wrenfold::server"), concat(kStartLines, {GetParam().line, "INFO Server shutting down"}));
}

// Only a transport error reading exactly "unexpected EOF" counts as a disconnect logged at INFO. A
// closed channel, a parse error with the same text and a lower-case "eof" are each logged as an
// ERROR transport error.
INSTANTIATE_TEST_SUITE_P(
    Failures, SessionEnd,
    ::testing::Values(EndCase{"orderly_eof", MCPError::transport_error("unexpected EOF"),
                              "INFO Client disconnected"},
                      EndCase{"channel_closed", MCPError::transport_error("Channel closed"),
                              "ERROR Transport error: Transport error: Channel closed"},
                      EndCase{"eof_in_another_kind", MCPError::parse_error("unexpected EOF"),
                              "ERROR Transport error: Parse error: unexpected EOF"},
                      EndCase{"lower_case_eof", MCPError::transport_error("unexpected eof"),
                              "ERROR Transport error: Transport error: unexpected eof"}),
    [](const auto& info) { return std::string(info.param.name); });

// A failing close becomes the session's outcome, and the shutdown hooks then do not run.
TEST(Session, FailingCloseIsTheOutcomeAndSkipsShutdownHooks) {
  auto hooks = std::make_shared<std::vector<std::string>>();
  SessionHarness session;
  session.journal->close_failure = MCPError::transport_error("stuck");
  session.start(make_test_server(with_hooks(hooks)));
  auto outcome = session.finish();
  ASSERT_FALSE(outcome.has_value());
  EXPECT_EQ(outcome.error().display(), "Transport error: stuck");
  EXPECT_EQ(*hooks, (std::vector<std::string>{"start1", "start2"}));
}

// When start1 fails, start2 never runs and the transport is neither read nor closed.
TEST(Session, FailingStartupHookEndsAtOnceWithoutClosing) {
  LogCapture logs;
  auto hooks = std::make_shared<std::vector<std::string>>();
  SessionHarness session;
  session.start(make_test_server(with_hooks(hooks, "start1")));
  auto outcome = session.finish();
  ASSERT_FALSE(outcome.has_value());
  EXPECT_EQ(outcome.error().display(), "Error (code 3): start1 failed");
  EXPECT_EQ(*hooks, (std::vector<std::string>{"start1"}));
  EXPECT_EQ(session.journal->receive_calls, 0);
  EXPECT_TRUE(session.journal->events.empty()) << "close is not called";
  EXPECT_EQ(logs.lines_of("wrenfold::server"),
            concat(kStartLines, {"ERROR Startup hook failed: Error (code 3): start1 failed"}));
}

// When stop1 fails, stop2 does not run; the failure is logged last and the session still succeeds.
TEST(Session, FailingShutdownHookIsLoggedAndTheSessionSucceeds) {
  LogCapture logs;
  auto hooks = std::make_shared<std::vector<std::string>>();
  SessionHarness session;
  session.start(make_test_server(with_hooks(hooks, "stop1")));
  EXPECT_TRUE(session.finish().has_value());
  EXPECT_EQ(*hooks, (std::vector<std::string>{"start1", "start2", "stop1"}));
  EXPECT_EQ(logs.lines_of("wrenfold::server").back(), "ERROR Shutdown hook failed: Error (code 3): stop1 failed");
}

// The first send is refused, so the answer to id 1 is lost and only id 2's answer is recorded.
TEST(Session, FailedSendIsLoggedAndTheNextRequestAnswered) {
  LogCapture logs;
  SessionHarness session;
  session.journal->failing_sends = 1;
  session.start(make_test_server());
  auto sent = session.exchange({call(1, "ping"), call(2, "ping")});
  EXPECT_EQ(sent, (std::vector<std::string>{ok(2, "{}")}));
  auto lines = logs.lines_of("wrenfold::server");
  EXPECT_NE(
      std::find(lines.begin(), lines.end(), "ERROR Failed to send response: Transport error: send refused"),
      lines.end());
}

// A client notification is logged at DEBUG and a client response at WARN; neither gets a reply,
// and the ping after them is answered.
TEST(Session, ClientNotificationsAndResponsesAreDroppedUnanswered) {
  LogCapture logs;
  SessionHarness session;
  session.start(make_test_server());
  auto sent = session.exchange({R"({"jsonrpc":"2.0","method":"notifications/initialized"})",
                                R"({"jsonrpc":"2.0","id":5,"result":{}})", call(1, "ping")});
  EXPECT_EQ(sent, (std::vector<std::string>{ok(1, "{}")}));
  EXPECT_EQ(logs.lines_of("wrenfold::server"),
            concat(kStartLines, {"DEBUG Received notification: notifications/initialized",
                                 "WARN Received unexpected response message", "DEBUG Received request: ping",
                                 "INFO Client disconnected", "INFO Server shutting down"}));
}

// Suspends several times before answering, so a session that read ahead
// would show it in the journal.
class SlowTool final : public core::types::Tool {
 public:
  const ToolInfo& info() const override { return info_; }
  // Yields five times before answering with its arguments dumped as text, so each reply shows
  // which call it answers.
  asio::awaitable<Result<ToolResult>> execute(Json arguments) const override {
    auto executor = co_await asio::this_coro::executor;
    for (int i = 0; i < 5; ++i) co_await asio::post(executor, asio::use_awaitable);
    co_return ToolResult::text(arguments.dump());
  }

 private:
  ToolInfo info_{"slow", std::nullopt, object_schema()};
};

TEST(Session, OneRequestAtATimeInArrivalOrder) {
  SessionHarness session;
  auto server = make_test_server();
  ASSERT_TRUE(server.tool_registry()->register_tool(std::make_shared<SlowTool>()).has_value());
  session.start(std::move(server));
  session.exchange({kInitialize, call(1, "tools/call", R"({"name":"slow","arguments":{"n":1}})"),
                    call(2, "tools/call", R"({"name":"slow","arguments":{"n":2}})"), call(3, "ping")});
  std::vector<std::string> shape;
  // Trims each event at the first space after position 8. "receive tools/call {...}" becomes
  // "receive tools/call", "send_response …" becomes "send_response", and "close", with no space,
  // stays whole.
  for (const auto& e : session.journal->events) shape.push_back(e.substr(0, e.find(' ', 8)));
  // Each receive is followed by its send before the next receive, so the session never reads ahead
  // of a request in progress.
  EXPECT_EQ(shape, (std::vector<std::string>{"receive initialize", "send_response", "receive tools/call",
                                             "send_response", "receive tools/call", "send_response",
                                             "receive ping", "send_response", "close"}));
  ASSERT_EQ(session.journal->sent.size(), 4u);
  // The dumped arguments sit inside a JSON string in the reply, hence the escaped quotes.
  EXPECT_NE(session.journal->sent[1].find(R"({\"n\":1})"), std::string::npos);
  EXPECT_NE(session.journal->sent[2].find(R"({\"n\":2})"), std::string::npos);
}

asio::awaitable<std::size_t> notify(std::shared_ptr<core::subscription::SubscriptionManager> subs,
                                    std::string text) {
  co_return co_await subs->notify_resource_updated(
      "memo://notes/1", core::types::ResourceContent::text_content("memo://notes/1", text));
}

TEST(Session, QueuedNotificationsReachTheClientWhileItIsSilent) {
  SessionHarness session;
  auto server = make_test_server();
  auto subs = server.subscriptions();
  session.start(std::move(server));
  session.push(kInitialize);
  session.push(call(1, "resources/subscribe", R"({"uri":"memo://notes/1"})"));
  session.settle();
  ASSERT_EQ(session.journal->sent.size(), 2u);
  // The subscription id from the subscribe answer, which the notification must echo.
  const std::string id = Json::parse(session.journal->sent[1])["result"]["id"];
  const int receives_before = session.journal->receive_calls;

  std::optional<std::size_t> told;
  // The completion handler stores the count, so told is set only once the notify has finished.
  asio::co_spawn(session.io, notify(subs, "changed"), [&](std::exception_ptr, std::size_t n) { told = n; });
  session.settle();
  ASSERT_EQ(told, 1u);
  ASSERT_EQ(session.journal->sent.size(), 3u);
  auto note = Json::parse(session.journal->sent[2]);
  EXPECT_EQ(note["method"], "resources/updated");
  EXPECT_EQ(note["params"]["subscription_id"], id);
  EXPECT_EQ(note["params"]["content"]["text"], "changed");
  EXPECT_TRUE(session.journal->sent[2].starts_with(
      R"({"jsonrpc":"2.0","method":"resources/updated","params":{"content":{"mimeType":"text/plain",)"))
      << session.journal->sent[2];
  EXPECT_GT(session.journal->receive_calls, receives_before)
      << "the pending receive was abandoned and restarted";

  // The receive abandoned for the notification lost nothing.
  session.push(call(2, "ping"));
  session.settle();
  ASSERT_EQ(session.journal->sent.size(), 4u);
  EXPECT_EQ(session.journal->sent[3], ok(2, "{}"));
  EXPECT_TRUE(session.finish().has_value());
}

TEST(Session, RequestsAndNotificationsArrivingTogetherAreAllDelivered) {
  constexpr int kCount = 200;
  SessionHarness session;
  auto server = make_test_server();
  auto subs = server.subscriptions();
  session.start(std::move(server));
  session.push(kInitialize);
  session.push(call(0, "resources/subscribe", R"({"uri":"memo://notes/1"})"));
  session.settle();

  // Each round queues a ping and publishes one notification, and every third round also yields, so
  // incoming requests and outgoing notifications are mixed.
  auto producer = [&]() -> asio::awaitable<void> {
    auto executor = co_await asio::this_coro::executor;
    for (int i = 1; i <= kCount; ++i) {
      session.push(call(i, "ping"));
      (void)co_await notify(subs, std::to_string(i));
      if (i % 3 == 0) co_await asio::post(executor, asio::use_awaitable);
    }
  };
  asio::co_spawn(session.io, producer(), asio::detached);
  session.settle();
  EXPECT_TRUE(session.finish().has_value());

  std::vector<int> answered;
  std::vector<std::string> notified;
  for (const auto& text : session.journal->sent) {
    auto j = Json::parse(text);
    // Messages with a method are notifications. Answers with id 0 or less are setup replies and
    // are left out.
    if (j.contains("method"))
      notified.push_back(j["params"]["content"]["text"]);
    else if (j["id"].get<int>() > 0)
      answered.push_back(j["id"]);
  }
  ASSERT_EQ(answered.size(), static_cast<std::size_t>(kCount));
  ASSERT_EQ(notified.size(), static_cast<std::size_t>(kCount));
  for (int i = 0; i < kCount; ++i) {
    EXPECT_EQ(answered[i], i + 1) << "requests are answered in arrival order";
    EXPECT_EQ(notified[i], std::to_string(i + 1)) << "notifications keep their order";
  }
}

TEST(Session, NotifierOfAnEndedSessionFailsToEnqueue) {
  LogCapture logs;
  SessionHarness session;
  auto server = make_test_server();
  auto subs = server.subscriptions();
  session.start(std::move(server));
  // exchange ends the session after its replies, so the notification afterwards has nowhere to go.
  session.exchange({kInitialize, call(1, "resources/subscribe", R"({"uri":"memo://notes/1"})")});
  // run_sync drives the coroutine outside the ended session; 0 means nothing was delivered.
  EXPECT_EQ(run_sync(notify(subs, "late")), 0u);
  auto lines = logs.lines_of("wrenfold_core::subscription");
  ASSERT_FALSE(lines.empty());
  EXPECT_NE(lines.back().find("error=Transport error: Failed to enqueue subscription notification"),
            std::string::npos)
      << lines.back();
}

// Spawns the server directly instead of through start, so the task can be bound to a cancellation
// slot.
TEST(Session, CancellingTheTaskEndsTheSessionInOrder) {
  LogCapture logs;
  auto hooks = std::make_shared<std::vector<std::string>>();
  SessionHarness session;
  asio::cancellation_signal signal;
  auto [sender, receiver] = queue::make_queue<JsonRpcMessage>(session.io.get_executor());
  auto transport = std::make_unique<MemoryTransport>(session.journal, std::move(receiver));
  std::optional<Result<void>> outcome;
  asio::co_spawn(session.io, make_test_server(with_hooks(hooks)).run_with_transport(std::move(transport)),
                 asio::bind_cancellation_slot(signal.slot(), [&](std::exception_ptr e, Result<void> r) {
                   EXPECT_FALSE(e);
                   outcome = std::move(r);
                 }));
  sender.send(*core::protocol::read_message(call(1, "ping")));
  session.settle();
  ASSERT_EQ(session.journal->sent, (std::vector<std::string>{ok(1, "{}")}));
  ASSERT_FALSE(outcome.has_value());

  // Terminal cancellation ends the session with success: close runs, all four hooks run, and
  // "Session cancelled" is logged before shutdown.
  signal.emit(asio::cancellation_type::terminal);
  session.settle();
  ASSERT_TRUE(outcome.has_value());
  EXPECT_TRUE(outcome->has_value());
  EXPECT_EQ(session.journal->events.back(), "close");
  EXPECT_EQ(*hooks, (std::vector<std::string>{"start1", "start2", "stop1", "stop2"}));
  auto lines = logs.lines_of("wrenfold::server");
  EXPECT_EQ(std::vector<std::string>(lines.end() - 2, lines.end()),
            (std::vector<std::string>{"INFO Session cancelled", "INFO Server shutting down"}));
}

// The harness and its io_context are destroyed while the session is still suspended in receive;
// the test passes if that teardown finishes.
TEST(Session, DestroyingTheContextWhileASessionWaitsIsSafe) {
  auto server = make_test_server();
  auto subs = server.subscriptions();
  {
    SessionHarness session;
    session.start(std::move(server));
    session.push(kInitialize);
    session.push(call(1, "resources/subscribe", R"({"uri":"memo://notes/1"})"));
    session.settle();
    ASSERT_EQ(session.journal->sent.size(), 2u);
    subs.reset();
  }  // the io_context goes while the session is suspended in its receive
}

}  // namespace
}  // namespace wrenfold::test
