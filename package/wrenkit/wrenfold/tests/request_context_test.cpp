// What a request carries while it is handled: its context (client, the two
// identifiers, the notifier).

#include "package/wrenkit/wrenfold/tests/memory_transport.hpp"
#include "package/wrenkit/wrenfold/tests/test_server.hpp"
#include "qarno-common/src/log.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/run_sync.hpp"

#include <gtest/gtest.h>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <map>

namespace wrenfold::test {
namespace {

namespace asio = boost::asio;
using core::context::Context;
using core::context::Notifier;
using qarno::testing::LogCapture;
using qarno::testing::LogRecord;

constexpr std::string_view kToolTarget = "wrenfold::request_context_test";

std::string shown(const std::optional<std::string>& text) {
  return text ? *text : "-";
}

// Tells the client "notifications/message" twice through its context, logs
// on both sides of a suspension, keeps the notifier for the test, and
// answers with what its context carried.
class ContextProbe final : public core::types::Tool {
 public:
  explicit ContextProbe(std::shared_ptr<std::shared_ptr<const Notifier>> kept) : kept_(std::move(kept)) {}
  const ToolInfo& info() const override { return info_; }
  asio::awaitable<Result<ToolResult>> execute(Json) const override {
    co_return tl::unexpected(MCPError::internal_error("the probe needs its context"));
  }
  asio::awaitable<Result<ToolResult>> execute_with_context(Json arguments, const Context& context) const override {
    QLOG_INFO(kToolTarget, "probe starts");
    auto executor = co_await asio::this_coro::executor;
    auto yielding = asio::post(executor, asio::use_awaitable);
    co_await std::move(yielding);
    QLOG_INFO(kToolTarget, "probe resumes");
    *kept_ = context.notifier();
    if (context.notifier()) {
      for (int seq = 1; seq <= 2; ++seq) {
        auto sending = (*context.notifier())("notifications/message", Json{{"seq", seq}, {"args", arguments}});
        auto sent = co_await std::move(sending);
        if (!sent) co_return tl::unexpected(std::move(sent.error()));
      }
    }
    co_return ToolResult::text(fmt::format("client={} session={} user={} notifier={}",
                                           context.client_info() ? context.client_info()->name : "-",
                                           shown(context.session_id()), shown(context.user_id()),
                                           context.notifier() ? "yes" : "no"));
  }

 private:
  std::shared_ptr<std::shared_ptr<const Notifier>> kept_;
  ToolInfo info_{"probe", std::nullopt, object_schema()};
};

server::WrenKit server_with_probe(std::shared_ptr<std::shared_ptr<const Notifier>> kept) {
  auto server = make_test_server();
  EXPECT_TRUE(server.tool_registry()->register_tool(std::make_shared<ContextProbe>(std::move(kept))).has_value());
  return server;
}

TEST(RequestContext, ToolNotificationsReachTheClientAfterItsAnswer) {
  auto kept = std::make_shared<std::shared_ptr<const Notifier>>();
  SessionHarness session;
  session.start(server_with_probe(kept));
  session.push(kInitialize);
  session.push(call(1, "tools/call", R"({"name":"probe","arguments":{"x":"开"}})"));
  session.settle();
  EXPECT_EQ(session.journal->sent,
            (std::vector<std::string>{
                ok(0, R"({"capabilities":{"prompts":{"listChanged":false},"resources":{"listChanged":false,)"
                      R"("subscribe":true},"tools":{"listChanged":false}},"name":"test-server",)"
                      R"("protocolVersion":"2024-11-05","serverInfo":{"name":"test-server","version":"0.1.0"},)"
                      R"("version":"0.1.0"})"),
                ok(1, R"({"content":[{"text":"client=tester session=- user=- notifier=yes","type":"text"}],)"
                      R"("isError":false,"is_error":false})"),
                R"({"jsonrpc":"2.0","method":"notifications/message","params":{"args":{"x":"开"},"seq":1}})",
                R"({"jsonrpc":"2.0","method":"notifications/message","params":{"args":{"x":"开"},"seq":2}})"}));
  ASSERT_TRUE(session.finish().has_value());

  // Once its session is over, a notifier kept past its request fails
  // instead of queueing into the void.
  ASSERT_TRUE(*kept);
  auto late = (**kept)("notifications/message", Json::object());
  auto outcome = qarno::testing::run_sync(std::move(late));
  ASSERT_FALSE(outcome.has_value());
  EXPECT_EQ(outcome.error().display(), "Transport error: Failed to enqueue notification");
}

TEST(RequestContext, ANewContextCarriesNothingButItsServerInfo) {
  Context context(core::types::ServerInfo{"s", "1", std::nullopt, std::nullopt});
  EXPECT_FALSE(context.client_info());
  EXPECT_FALSE(context.session_id());
  EXPECT_FALSE(context.user_id());
  EXPECT_FALSE(context.notifier());
  context.set_session_id("conversation-7");
  context.set_user_id("ada");
  Context copy = context;
  context.set_user_id(std::nullopt);
  EXPECT_EQ(copy.session_id(), "conversation-7");
  EXPECT_EQ(copy.user_id(), "ada") << "the identifiers are plain values of each copy";
}

}  // namespace
}  // namespace wrenfold::test
