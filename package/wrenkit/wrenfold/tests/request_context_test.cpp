// What a request carries while it is handled: its context (client, the two
// identifiers, the notifier) and the "mcp_request" span on its log lines.

#include "package/wrenkit/wrenfold/tests/memory_transport.hpp"
#include "package/wrenkit/wrenfold/tests/test_server.hpp"
#include "qarno-common/src/log.hpp"
#include "tests/support/log_capture.hpp"

#include <gtest/gtest.h>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <map>
#include <mutex>

namespace wrenfold::test {
namespace {

namespace asio = boost::asio;
using core::context::Context;
using qarno::testing::LogCapture;
using qarno::testing::LogRecord;

// Log target for the test's own lines; the tests pick their records out by it with records_of, and
// the expected lines begin with it.
constexpr std::string_view kToolTarget = "wrenfold::request_context_test";

// Renders an unset identifier as "-" so that a recorded line shows which fields were set: nullopt
// gives "-", and "conversation-7" gives itself.
std::string shown(const std::optional<std::string>& text) {
  return text ? *text : "-";
}

// Logs on both sides of a suspension.
class Probe final : public core::types::Tool {
 public:
  const ToolInfo& info() const override { return info_; }
  // Logs once, then posts to its own executor and awaits it, so the coroutine suspends and resumes
  // later from the io_context queue. The test then checks that the line logged after resuming
  // still carries the request's span.
  asio::awaitable<Result<ToolResult>> execute(Json) const override {
    QLOG_INFO(kToolTarget, "probe starts");
    auto executor = co_await asio::this_coro::executor;
    auto yielding = asio::post(executor, asio::use_awaitable);
    co_await std::move(yielding);
    QLOG_INFO(kToolTarget, "probe resumes");
    co_return ToolResult::text("probed");
  }

 private:
  // Named "probe" with no description and an object schema, so a request reaches it with
  // {"name":"probe"}.
  ToolInfo info_{"probe", std::nullopt, object_schema()};
};

// Uses EXPECT rather than ASSERT because gtest's ASSERT macros only work in functions returning
// void.
server::WrenKit server_with_probe() {
  auto server = make_test_server();
  EXPECT_TRUE(server.tool_registry()->register_tool(std::make_shared<Probe>()).has_value());
  return server;
}

// Writes down, for every request, what its context carried.
class ContextRecorder final : public core::middleware::Middleware {
 public:
  // Records one line per request: the method, then the client name, session id, user id and
  // whether a notifier is set. Each shows "-" or "no" when absent. The lock lets seen() read the
  // list from outside the hooks.
  asio::awaitable<Result<void>> before_request(const JsonRpcRequest& request, const Context& context) override {
    std::lock_guard lock(mutex_);
    seen_.push_back(fmt::format("{} client={} session={} user={} notifier={}", request.method,
                                context.client_info() ? context.client_info()->name : "-",
                                shown(context.session_id()), shown(context.user_id()),
                                context.notifier() ? "yes" : "no"));
    co_return Result<void>{};
  }
  // This hook and on_error always succeed and do nothing, so the recorder never changes how a
  // request ends.
  asio::awaitable<Result<void>> after_response(const JsonRpcRequest&, const JsonRpcResponse&,
                                               const Context&) override {
    co_return Result<void>{};
  }
  asio::awaitable<Result<void>> on_error(const JsonRpcRequest&, const MCPError&, const Context&) override {
    co_return Result<void>{};
  }
  // Returns a copy taken under the lock, so the caller can compare it without holding any
  // reference into seen_.
  std::vector<std::string> seen() const {
    std::lock_guard lock(mutex_);
    return seen_;
  }

 private:
  // Mutable so that the const seen() can lock it.
  mutable std::mutex mutex_;
  std::vector<std::string> seen_;
};

// The dispatcher gives a request the session's client and nothing else: the
// identifiers and the notifier are left for an embedding application.
TEST(RequestContext, TheDispatcherFillsInOnlyTheClient) {
  auto recorder = std::make_shared<ContextRecorder>();
  SessionHarness session;
  // The chain holds only the recorder, so the recorded lines are all that the middleware sees.
  session.start(server_with_probe().with_middleware(core::middleware::MiddlewareChain({recorder})));
  // initialize records client=- because the client is only known once it has been handled; the
  // later tools/call then shows the name "tester" taken from that exchange.
  session.push(kInitialize);
  session.push(call(1, "tools/call", R"({"name":"probe"})"));
  // Lets the queued work run, so both requests pass through the recorder before finish ends the
  // session.
  session.settle();
  ASSERT_TRUE(session.finish().has_value());
  EXPECT_EQ(recorder->seen(), (std::vector<std::string>{
                                  "initialize client=- session=- user=- notifier=no",
                                  "tools/call client=tester session=- user=- notifier=no"}));
}

TEST(RequestContext, ANewContextCarriesNothingButItsServerInfo) {
  // A server name and version only; all four accessors below start out empty.
  Context context(core::types::ServerInfo{"s", "1", std::nullopt, std::nullopt});
  EXPECT_FALSE(context.client_info());
  EXPECT_FALSE(context.session_id());
  EXPECT_FALSE(context.user_id());
  EXPECT_FALSE(context.notifier());
  context.set_session_id("conversation-7");
  context.set_user_id("ada");
  context.set_notifier(std::make_shared<const core::context::Notifier>(
      [](std::string, Json) -> asio::awaitable<Result<void>> { co_return Result<void>{}; }));
  // The copy is taken after all three are set. Clearing user_id on the original afterwards shows
  // that the copy keeps "ada", while both copies still hold the same notifier pointer.
  Context copy = context;
  context.set_user_id(std::nullopt);
  EXPECT_EQ(copy.session_id(), "conversation-7");
  EXPECT_EQ(copy.user_id(), "ada") << "the identifiers are plain values of each copy";
  EXPECT_EQ(copy.notifier(), context.notifier()) << "copies share one notifier";
}

// after_response always fails with custom error 7 "no". The dispatcher logs that failure from
// inside the request, which gives each test a handler line whose span can be checked.
class FailingAfterResponse final : public core::middleware::Middleware {
 public:
  asio::awaitable<Result<void>> before_request(const JsonRpcRequest&, const Context&) override {
    co_return Result<void>{};
  }
  asio::awaitable<Result<void>> after_response(const JsonRpcRequest&, const JsonRpcResponse&,
                                               const Context&) override {
    co_return tl::unexpected(MCPError::custom_error(7, "no"));
  }
  asio::awaitable<Result<void>> on_error(const JsonRpcRequest&, const MCPError&, const Context&) override {
    co_return Result<void>{};
  }
};

// "<target> <text> @ <span>", a line each.
std::vector<std::string> seen(const LogCapture& logs) {
  std::vector<std::string> out;
  // One line per record as target, text and span; a record without a span ends in "@ ".
  for (const auto& r : logs.records()) out.push_back(r.target + " " + r.text + " @ " + r.span);
  return out;
}

TEST(RequestSpan, LinesLoggedWhileARequestIsHandledCarryItsMethodAndId) {
  struct Case {
    // The id as JSON text in the request; the span prints it unchanged, so the string id keeps its
    // quotes.
    std::string id;    // as sent
    std::string shown;  // the span's id field
  };
  // The three kinds of id: the number 1, the string "p-1" and null.
  for (const Case& c : {Case{"1", "1"}, Case{"\"p-1\"", "\"p-1\""}, Case{"null", "null"}}) {
    // Captures at debug so that the dispatcher's "Received request" lines are kept.
    LogCapture logs{spdlog::level::debug};
    SessionHarness session;
    session.start(server_with_probe().with_middleware(
        core::middleware::MiddlewareChain({std::make_shared<FailingAfterResponse>()})));
    session.push(kInitialize);
    session.settle();
    // Logged with no request open, so it must carry no span; this shows that the initialize span
    // was closed.
    QLOG_INFO(kToolTarget, "between requests");
    session.push(call(c.id, "tools/call", R"({"name":"probe"})"));
    (void)session.finish();
    // The span expected on every line logged inside the tools/call request.
    const std::string span = "mcp_request{method=tools/call id=" + c.shown + "}";
    auto lines = seen(logs);
    // Comparison starts at initialize's "Received request" line, so the startup lines before it
    // are not checked.
    auto first = std::find(lines.begin(), lines.end(), "wrenfold::server Received request: initialize @ ");
    ASSERT_NE(first, lines.end()) << c.id;
    // The "Received request" lines have no span because they are logged before it opens. The error
    // line for initialize carries that request's own span with id 0.
    EXPECT_EQ(std::vector<std::string>(first, lines.end()),
              (std::vector<std::string>{
                  "wrenfold::server Received request: initialize @ ",
                  "wrenfold::handler Middleware after_response failed: Error (code 7): no @ "
                  "mcp_request{method=initialize id=0}",
                  "wrenfold::request_context_test between requests @ ",
                  "wrenfold::server Received request: tools/call @ ",
                  "wrenfold::request_context_test probe starts @ " + span,
                  "wrenfold::request_context_test probe resumes @ " + span,
                  "wrenfold::handler Middleware after_response failed: Error (code 7): no @ " + span,
                  "wrenfold::server Client disconnected @ ", "wrenfold::server Server shutting down @ "}))
        << c.id;
    // Every record with a span has exactly two fields, method and id.
    for (const auto& r : logs.records()) {
      if (r.span.empty()) continue;
      EXPECT_EQ(r.fields.size(), 2u) << r.text;
    }
    // The test target logs three lines here: "between requests", "probe starts" and "probe
    // resumes". Index 1 is "probe starts", whose fields must match this case's id.
    auto probe = logs.records_of(kToolTarget);
    ASSERT_EQ(probe.size(), 3u);
    EXPECT_EQ(probe[1].field("method"), "tools/call");
    EXPECT_EQ(probe[1].field("id"), c.shown);
  }
}

// The span is at INFO: with the dispatcher's target quieter than that, no
// span is opened and even its error lines carry none.
TEST(RequestSpan, NoSpanWhenTheDispatcherLogsNothingAtInfo) {
  // Captures at warn only, so only the handler's failure line is kept.
  LogCapture logs{spdlog::level::warn};
  SessionHarness session;
  session.start(make_test_server().with_middleware(
      core::middleware::MiddlewareChain({std::make_shared<FailingAfterResponse>()})));
  session.exchange({call(1, "ping")});
  // That one line shows an empty span: the span is opened at INFO, and that level is filtered out
  // here.
  auto lines = logs.records_of("wrenfold::handler");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].text, "Middleware after_response failed: Error (code 7): no");
  EXPECT_EQ(lines[0].span, "");
}

// Waits until the test opens the gate named in its arguments.
class GateTool final : public core::types::Tool {
 public:
  using Gates = std::map<std::string, std::shared_ptr<asio::steady_timer>>;
  // The map of gates is shared with the test, which holds the timers and cancels them to release
  // waiting calls.
  explicit GateTool(std::shared_ptr<Gates> gates) : gates_(std::move(gates)) {}
  const ToolInfo& info() const override { return info_; }
  // Waits on the gate named by the "gate" argument; map::at throws for an unknown name.
  // redirect_error stores the cancellation in ec instead of throwing, so a cancelled gate still
  // lets the tool answer with its name.
  asio::awaitable<Result<ToolResult>> execute(Json arguments) const override {
    const std::string name = arguments.value("gate", "");
    auto gate = gates_->at(name);
    QLOG_INFO(kToolTarget, "{} waits", name);
    boost::system::error_code ec;
    auto waiting = gate->async_wait(asio::redirect_error(asio::use_awaitable, ec));
    co_await std::move(waiting);
    QLOG_INFO(kToolTarget, "{} passes", name);
    co_return ToolResult::text(name);
  }

 private:
  std::shared_ptr<Gates> gates_;
  ToolInfo info_{"gate", std::nullopt, object_schema()};
};

// Two sessions on one thread, each inside a request that waits, resumed in
// the other order: each line carries the request it was logged for.
TEST(RequestSpan, InterleavedRequestsNeverCarryEachOthersFields) {
  // Default capture level; only the spans of the lines are asserted.
  LogCapture logs;
  asio::io_context io;
  auto gates = std::make_shared<GateTool::Gates>();
  // Each timer expires at time_point::max, so a gate opens only when the test cancels it.
  for (const char* name : {"a", "b"})
    (*gates)[name] = std::make_shared<asio::steady_timer>(io, asio::steady_timer::time_point::max());

  std::vector<std::optional<queue::Sender<JsonRpcMessage>>> feeds;
  std::vector<std::shared_ptr<TransportJournal>> journals;
  // Two servers, each with its own queue, MemoryTransport and journal, spawned on one io_context
  // so that their coroutines interleave on one thread.
  for (int i = 0; i < 2; ++i) {
    auto [sender, receiver] = queue::make_queue<JsonRpcMessage>(io.get_executor());
    feeds.emplace_back(std::move(sender));
    journals.push_back(std::make_shared<TransportJournal>());
    auto server = make_test_server();
    ASSERT_TRUE(server.tool_registry()->register_tool(std::make_shared<GateTool>(gates)).has_value());
    auto transport = std::make_unique<MemoryTransport>(journals.back(), std::move(receiver));
    asio::co_spawn(io, std::move(server).run_with_transport(std::move(transport)), asio::detached);
  }
  // Sends one parsed message to one session, then polls until a pass runs no handler. restart is
  // needed because poll leaves the context stopped once it runs out of work.
  auto feed = [&](int session, const std::string& text) {
    feeds[session]->send(std::move(*core::protocol::read_message(text)));
    for (io.restart(); io.poll() > 0; io.restart()) {
    }
  };
  feed(0, kInitialize);
  feed(1, kInitialize);
  // Session 0 waits on gate a in request 11; the next line puts session 1 on gate b in request 22.
  feed(0, call(11, "tools/call", R"({"name":"gate","arguments":{"gate":"a"}})"));
  feed(1, call(22, "tools/call", R"({"name":"gate","arguments":{"gate":"b"}})"));
  QLOG_INFO(kToolTarget, "both wait");
  (*gates)["b"]->cancel();
  feed(1, call(23, "ping"));
  (*gates)["a"]->cancel();
  feed(0, call(12, "ping"));
  // Dropping the senders ends both feeds, and run drives both sessions to their end.
  feeds.clear();
  io.restart();
  io.run();

  // The last answer in each journal is its ping, so both sessions went on past their gate call.
  EXPECT_EQ(journals[0]->sent.back(), ok(12, "{}"));
  EXPECT_EQ(journals[1]->sent.back(), ok(23, "{}"));
  std::vector<std::string> tool_lines;
  // Only the test target's lines may carry a span; any other captured line is checked to have
  // none.
  for (const auto& r : logs.records()) {
    if (r.target == kToolTarget) tool_lines.push_back(r.text + " @ " + r.span);
    else EXPECT_TRUE(r.span.empty()) << r.target << " " << r.text << " @ " << r.span;
  }
  // "b passes" carries id 22 and "a passes" id 11, although the two resumed in the reverse of
  // their start order.
  EXPECT_EQ(tool_lines, (std::vector<std::string>{"a waits @ mcp_request{method=tools/call id=11}",
                                                  "b waits @ mcp_request{method=tools/call id=22}",
                                                  "both wait @ ", "b passes @ mcp_request{method=tools/call id=22}",
                                                  "a passes @ mcp_request{method=tools/call id=11}"}));
}

}  // namespace
}  // namespace wrenfold::test
