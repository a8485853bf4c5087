// The WebSocket client transport against a local WebSocket server, and the
// bounded queue it is built on.

#include "package/wrenkit/wrenfold/src/queue.hpp"
#include "package/wrenkit/wrenfold/src/transport/websocket.hpp"
#include "package/wrenkit/wrenfold/tests/test_server.hpp"
#include "tests/support/async_runner.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/process.hpp"
#include "tests/support/run_sync.hpp"
#include "tests/support/silent_listener.hpp"
#include "tests/support/stub_resolver.hpp"
#include "tests/support/tcp_probe.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/tls_policy_cases.hpp"
#include "tests/support/waiting.hpp"
#include "tests/support/ws_test_server.hpp"

#include <gtest/gtest.h>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>

namespace wrenfold::test {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using core::protocol::JsonRpcMessage;
using core::protocol::JsonRpcNotification;
using core::protocol::JsonRpcRequest;
using core::protocol::JsonRpcResponse;
using core::protocol::RequestId;
using qarno::testing::AsyncRunner;
using qarno::testing::eventually;
using qarno::testing::LogCapture;
using qarno::testing::RecordedSleeps;
using qarno::testing::SilentListener;
using qarno::testing::WsPeer;
using qarno::testing::WsTestServer;
using transport::websocket::url_for_log;
using transport::websocket::WebSocketOptions;
using transport::websocket::WebSocketTransport;

constexpr std::string_view kTarget = "wrenfold::transport::websocket";
constexpr auto kWait = qarno::testing::kPatience;  // ends a hang only

TEST(UrlForLog, ShowsWhereItGoesButNoCredentials) {
  const std::pair<const char*, const char*> cases[] = {
      {"ws://127.0.0.1:8080/mcp?token=secret-1", "ws://127.0.0.1:8080/mcp?***"},
      {"wss://api.example.com/mcp/?token=a&x=b#frag", "wss://api.example.com/mcp/?***#***"},
      {"wss://user:pw@host:443/p", "wss://***@host:443/p"},
      {"wss://user@host?token=t", "wss://***@host?***"},
      {"ws://[::1]:9/x", "ws://[::1]:9/x"},
      {"ws://host/a@b?c", "ws://host/a@b?***"},
      {"", ""},
      {"not a url?secret", "not a url?***"},
  };
  for (const auto& [url, shown] : cases) EXPECT_EQ(url_for_log(url), shown) << url;
}

// A bounded queue: a sender waits for room, receiving makes room, and
// abandoned waits neither take nor put anything.
TEST(BoundedQueue, SenderWaitsForRoomAndAbandonedWaitsLoseNothing) {
  asio::io_context io;
  auto [sender, receiver] = queue::make_bounded_queue<int>(io.get_executor(), 2);
  auto settle = [&] {
    for (;;) {
      io.restart();
      if (io.poll() == 0) break;
    }
  };

  ASSERT_TRUE(sender.send(1));
  ASSERT_TRUE(sender.send(2));
  bool roomy = false;
  asio::co_spawn(io, sender.wait_for_space(), [&](std::exception_ptr) { roomy = true; });
  settle();
  EXPECT_FALSE(roomy) << "two of two slots are taken";
  EXPECT_EQ(receiver.try_receive(), 1);
  settle();
  EXPECT_TRUE(roomy);

  // A receive abandoned while it waits takes nothing.
  EXPECT_EQ(receiver.try_receive(), 2);
  asio::cancellation_signal cancel;
  bool abandoned = false;
  asio::co_spawn(io, receiver.receive(),
                 asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr e, std::optional<int>) {
                   abandoned = e != nullptr;
                 }));
  settle();
  cancel.emit(asio::cancellation_type::terminal);
  settle();
  EXPECT_TRUE(abandoned);
  ASSERT_TRUE(sender.send(3));
  EXPECT_EQ(receiver.try_receive(), 3);

  // A sender waiting for room wakes when the receiver goes, and learns it.
  ASSERT_TRUE(sender.send(4));
  ASSERT_TRUE(sender.send(5));
  roomy = false;
  asio::co_spawn(io, sender.wait_for_space(), [&](std::exception_ptr) { roomy = true; });
  settle();
  EXPECT_FALSE(roomy);
  { auto gone = std::move(receiver); }
  settle();
  EXPECT_TRUE(roomy);
  EXPECT_TRUE(sender.receiver_gone());
  EXPECT_FALSE(sender.send(6));
}

std::string request_text(int id, const std::string& method) { return call(id, method); }

JsonRpcResponse response_to(int id) { return JsonRpcResponse::success(RequestId::number(id), Json{{"n", id}}); }

class WebSocketTransportTest : public ::testing::Test {
 protected:
  void TearDown() override {
    transport_.reset();
    runner_.stop();
    const std::string all = logs_.all();
    EXPECT_EQ(all.find("secret"), std::string::npos) << "the token reached a log line:\n" << all;
  }

  void connect(const std::string& path = "/mcp?token=secret-42") {
    WebSocketOptions options;
    options.sleep = sleeps_.sleeper();
    options_hook(options);
    auto made = runner_.run(WebSocketTransport::create(server_.url(path), std::move(options)));
    ASSERT_TRUE(made.has_value()) << made.error().display();
    transport_ = std::move(*made);
    peer_ = server_.accept(kWait);
    ASSERT_TRUE(peer_);
  }
  virtual void options_hook(WebSocketOptions&) {}

  JsonRpcMessage receive() {
    auto got = runner_.run(transport_->receive());
    EXPECT_TRUE(got.has_value()) << got.error().display();
    return got.value_or(JsonRpcMessage(JsonRpcNotification{}));
  }
  std::string method_of(const JsonRpcMessage& message) {
    if (auto* r = std::get_if<JsonRpcRequest>(&message)) return r->method;
    if (auto* n = std::get_if<JsonRpcNotification>(&message)) return "notification " + n->method;
    return "response";
  }
  void respond(int id) { ASSERT_TRUE(runner_.run(transport_->send_response(response_to(id))).has_value()); }

  // The transport's lines so far, "<LEVEL> <text>".
  std::vector<std::string> lines() { return logs_.lines_of(kTarget); }
  bool wait_for_line(const std::string& line) {
    return eventually([&] {
      auto now = lines();
      return std::find(now.begin(), now.end(), line) != now.end();
    });
  }
  bool wait_for_lines(std::size_t count) {
    return eventually([&] { return lines().size() >= count; });
  }
  std::string shown() { return "ws://127.0.0.1:" + std::to_string(server_.port()) + "/mcp?***"; }

  LogCapture logs_{spdlog::level::debug};
  AsyncRunner runner_{3};
  WsTestServer server_;
  RecordedSleeps sleeps_;
  std::unique_ptr<WebSocketTransport> transport_;
  std::shared_ptr<WsPeer> peer_;
};

TEST_F(WebSocketTransportTest, FirstAttemptFailureIsReportedAndNeverRetried) {
  const int closed_port = qarno::testing::free_loopback_port();
  const std::pair<std::string, std::string> cases[] = {
      {"http://127.0.0.1:1/mcp?token=secret", "Transport error: unsupported URL scheme: http"},
      {"", "Transport error: invalid URL: "},
      {"ws://127.0.0.1:" + std::to_string(closed_port) + "/?token=secret",
       "Transport error: connect 127.0.0.1:" + std::to_string(closed_port) + ": Connection refused"},
      {"ws://no-such-host.invalid/?token=secret", "Transport error: resolve no-such-host.invalid: "},
      {"wss://user:secret@127.0.0.1:1/mcp", "Transport error: invalid URL: user info is not supported"},
      {"ws://127.0.0.1:1/mcp?token=secret\r\nX: 1", "Transport error: invalid URL: control character"},
  };
  for (const auto& [url, expected] : cases) {
    WebSocketOptions options;
    options.sleep = sleeps_.sleeper();
    auto made = runner_.run(WebSocketTransport::create(url, options));
    ASSERT_FALSE(made.has_value()) << url;
    EXPECT_EQ(made.error().kind(), core::error::MCPErrorKind::TransportError);
    EXPECT_EQ(made.error().display().substr(0, expected.size()), expected) << made.error().display();
  }
  // Time is the point: no retry comes within a span.
  std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(sleeps_.taken().empty()) << "nothing is retried inside the transport";
  EXPECT_TRUE(lines().empty());
}

TEST_F(WebSocketTransportTest, CarriesOneMessagePerTextFrameBothWays) {
  connect();
  EXPECT_EQ(peer_->target(), "/mcp?token=secret-42") << "path and query as given";
  EXPECT_EQ(lines(), (std::vector<std::string>{"INFO WebSocket connected to " + shown()}));

  peer_->send_text(request_text(7, "tools/list"));
  EXPECT_EQ(method_of(receive()), "tools/list");
  respond(7);
  EXPECT_EQ(peer_->next_text(kWait), R"({"jsonrpc":"2.0","id":7,"result":{"n":7}})");

  ASSERT_TRUE(runner_.run(transport_->send_notification(
                              JsonRpcNotification::with_params("notifications/message", Json{{"b", 1}, {"a", 2}})))
                  .has_value());
  EXPECT_EQ(peer_->next_text(kWait), R"({"jsonrpc":"2.0","method":"notifications/message","params":{"a":2,"b":1}})");

  // close() leaves the connection up; only dropping the transport ends it.
  ASSERT_TRUE(runner_.run(transport_->close()).has_value());
  EXPECT_FALSE(transport_->is_closed());
  peer_->send_text(R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
  EXPECT_EQ(method_of(receive()), "notification notifications/initialized");
  EXPECT_FALSE(peer_->wait_closed(50ms));

  transport_.reset();
  EXPECT_TRUE(peer_->wait_closed(kWait)) << "the connection goes with the transport";
  EXPECT_TRUE(wait_for_line("INFO WebSocket transport outbound closed"));
  EXPECT_EQ(server_.accepted(), 1);
}

// What lets the kernel notice a vanished peer within about 90 s, idle or with
// an answer unacknowledged, read back from the socket the transport
// connected: asking for an option is not having it.
TEST_F(WebSocketTransportTest, ConnectedSocketCarriesTheOptionsThatNoticeAVanishedPeer) {
  connect();
  const int fd = qarno::testing::socket_connected_to(server_.port());
  ASSERT_GE(fd, 0) << "the transport's socket";
  struct Case {
    const char* name;
    int level, option, expected;
  };
  const Case cases[] = {
      {"SO_KEEPALIVE", SOL_SOCKET, SO_KEEPALIVE, 1},
      {"TCP_KEEPIDLE (s)", IPPROTO_TCP, TCP_KEEPIDLE, 60},
      {"TCP_KEEPINTVL (s)", IPPROTO_TCP, TCP_KEEPINTVL, 10},
      {"TCP_KEEPCNT", IPPROTO_TCP, TCP_KEEPCNT, 3},
      {"TCP_USER_TIMEOUT (ms)", IPPROTO_TCP, TCP_USER_TIMEOUT, 90'000},
      {"TCP_NODELAY", IPPROTO_TCP, TCP_NODELAY, 1},
  };
  for (const auto& c : cases) EXPECT_EQ(qarno::testing::int_option(fd, c.level, c.option), c.expected) << c.name;
}

TEST_F(WebSocketTransportTest, AnswersPingsAndDropsFramesThatAreNoMessage) {
  connect();
  peer_->ping("are you there");
  EXPECT_EQ(peer_->next_pong(kWait), "are you there");
  peer_->send_binary(request_text(1, "ping"));
  peer_->send_text("not json");
  peer_->send_text("[" + request_text(2, "ping") + "," + request_text(3, "ping") + "]");
  peer_->send_text(request_text(4, "tools/list"));

  auto first = receive();
  ASSERT_TRUE(std::holds_alternative<JsonRpcRequest>(first));
  EXPECT_EQ(std::get<JsonRpcRequest>(first).id, RequestId::number(4)) << "the three frames before were dropped";
  auto l = lines();
  ASSERT_EQ(l.size(), 4u) << ::testing::PrintToString(l);
  EXPECT_EQ(l[1], "WARN ignoring WebSocket binary frame");
  EXPECT_EQ(l[2].rfind("WARN parse inbound JSON-RPC: ", 0), 0u) << l[2];
  EXPECT_EQ(l[3].rfind("WARN parse inbound JSON-RPC: ", 0), 0u) << l[3];
  respond(4);
  EXPECT_EQ(peer_->next_text(kWait), R"({"jsonrpc":"2.0","id":4,"result":{"n":4}})");
  EXPECT_EQ(server_.accepted(), 1) << "the connection stayed";
}

TEST_F(WebSocketTransportTest, PeerCloseReconnectsAndTheSameTransportGoesOn) {
  connect();
  peer_->close();
  auto second = server_.accept(kWait);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->target(), "/mcp?token=secret-42");
  ASSERT_TRUE(wait_for_lines(4));
  EXPECT_EQ(lines(), (std::vector<std::string>{"INFO WebSocket connected to " + shown(),
                                               "INFO WebSocket closed by peer, reconnecting",
                                               "INFO waiting 1s before reconnect to " + shown(),
                                               "INFO WebSocket connected to " + shown()}));
  EXPECT_FALSE(transport_->is_closed());

  second->send_text(request_text(1, "ping"));
  EXPECT_EQ(method_of(receive()), "ping");
  respond(1);
  EXPECT_EQ(second->next_text(kWait), R"({"jsonrpc":"2.0","id":1,"result":{"n":1}})");
}

TEST_F(WebSocketTransportTest, EndpointDownBacksOffToSixtySecondsAndComesBack) {
  connect();
  server_.stop();
  ASSERT_TRUE(eventually([&] { return sleeps_.taken().size() >= 9; }, 10s));
  server_.start();
  auto back = server_.accept(kWait);
  ASSERT_TRUE(back);
  auto taken = sleeps_.taken();
  taken.resize(9);
  EXPECT_EQ(taken, (std::vector<std::string>{"1s", "2s", "4s", "8s", "16s", "32s", "60s", "60s", "60s"}));

  auto l = lines();
  ASSERT_GE(l.size(), 5u);
  EXPECT_EQ(l[1], "INFO WebSocket read stream ended, reconnecting");
  EXPECT_EQ(l[2], "INFO waiting 1s before reconnect to " + shown());
  const std::string refused = "WARN WebSocket connect to " + shown() + " failed: connect 127.0.0.1:" +
                              std::to_string(server_.port()) + ": Connection refused, retry in ";
  EXPECT_EQ(l[3], refused + "2s");
  EXPECT_EQ(l[4], refused + "4s");

  // The success reset the back-off: the next break waits 1s again.
  back->drop();
  ASSERT_TRUE(server_.accept(kWait));
  EXPECT_EQ(sleeps_.taken().back(), "1s");
}

TEST_F(WebSocketTransportTest, ResponsesOfALostConnectionAreDroppedNotificationsAreNot) {
  connect();
  peer_->send_text(request_text(1, "slow/request"));
  EXPECT_EQ(method_of(receive()), "slow/request");
  peer_->drop();
  auto second = server_.accept(kWait);
  ASSERT_TRUE(second);

  // Answered only now: the peer that asked is gone, and the new one might
  // have restarted its ids at 1.
  respond(1);
  ASSERT_TRUE(runner_.run(transport_->send_notification(JsonRpcNotification::with_params("n/x", Json::object())))
                  .has_value());
  EXPECT_EQ(second->next_text(kWait), R"({"jsonrpc":"2.0","method":"n/x","params":{}})");
  EXPECT_TRUE(wait_for_line("WARN dropped 1 response(s) queued for a lost WebSocket connection"));

  second->send_text(request_text(1, "ping"));
  EXPECT_EQ(method_of(receive()), "ping");
  respond(1);
  EXPECT_EQ(second->next_text(kWait), R"({"jsonrpc":"2.0","id":1,"result":{"n":1}})");
  EXPECT_FALSE(second->next_text(50ms)) << "nothing else was written";
}

class SmallQueues : public WebSocketTransportTest {
  void options_hook(WebSocketOptions& options) override { options.queue_capacity = 2; }
};

// The reader waits for room in the full inbound queue while the writer
// still writes: a session that sends before it receives is never stuck.
TEST_F(SmallQueues, FullInboundQueueDoesNotHoldUpOutbound) {
  connect();
  for (int id = 1; id <= 6; ++id) peer_->send_text(request_text(id, "r"));
  // Pacing only: the reader should have filled the queue by then (nothing
  // shows it); should it come later, the case checks less.
  std::this_thread::sleep_for(100ms);
  for (int i = 0; i < 3; ++i)
    ASSERT_TRUE(runner_.run(transport_->send_notification(JsonRpcNotification::with_params("n", Json{{"i", i}})))
                    .has_value());
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(peer_->next_text(kWait), fmt::format(R"({{"jsonrpc":"2.0","method":"n","params":{{"i":{}}}}})", i));
  for (int id = 1; id <= 6; ++id) {
    auto got = receive();
    ASSERT_TRUE(std::holds_alternative<JsonRpcRequest>(got));
    EXPECT_EQ(std::get<JsonRpcRequest>(got).id, RequestId::number(id)) << "in arrival order";
  }
}

// A whole session over the transport: back-to-back requests are answered in
// their order, a ping frame in between changes nothing.
TEST_F(WebSocketTransportTest, SessionAnswersBackToBackRequestsInOrder) {
  connect();
  auto ended = std::make_shared<std::atomic<bool>>(false);
  asio::co_spawn(runner_.context(), make_test_server().run_with_transport(std::move(transport_)),
                 [ended](std::exception_ptr, Result<void>) { *ended = true; });
  peer_->send_text(kInitialize);
  peer_->ping("p");
  peer_->send_text(call(1, "ping"));
  peer_->send_text(call(2, "tools/call", R"({"name":"echo","arguments":{"x":1}})"));
  peer_->send_text(call(3, "tools/call", R"({"name":"soft_fail","arguments":{}})"));
  auto init = peer_->next_text(kWait);
  ASSERT_TRUE(init);
  EXPECT_EQ(Json::parse(*init)["id"], 0);
  EXPECT_EQ(peer_->next_pong(kWait), "p");
  EXPECT_EQ(peer_->next_text(kWait), ok(1, "{}"));
  auto echoed = peer_->next_text(kWait);
  ASSERT_TRUE(echoed);
  EXPECT_EQ(Json::parse(*echoed)["result"]["content"][0]["text"], R"({"x":1})");
  auto soft = peer_->next_text(kWait);
  ASSERT_TRUE(soft);
  EXPECT_EQ(Json::parse(*soft)["id"], 3);
  EXPECT_EQ(Json::parse(*soft)["result"]["isError"], true);
  EXPECT_FALSE(*ended) << "the session lives as long as the transport's task";
}

TEST(WssTransport, ChecksTheCertificateChainAndTheHostName) {
  LogCapture logs;
  AsyncRunner runner(2);
  qarno::testing::TempDir dir;
  auto pki = qarno::testing::make_test_pki(dir.path() / "good");
  WsTestServer server(pki);
  WebSocketOptions trusting;
  trusting.tls.extra_ca_file = pki.ca_cert;

  auto made = runner.run(WebSocketTransport::create(server.url("/mcp?token=secret"), trusting));
  ASSERT_TRUE(made.has_value()) << made.error().display();
  auto peer = server.accept(kWait);
  ASSERT_TRUE(peer);
  peer->send_text(call(1, "ping"));
  auto got = runner.run((*made)->receive());
  ASSERT_TRUE(got.has_value());
  EXPECT_TRUE(std::holds_alternative<JsonRpcRequest>(*got));
  made->reset();

  auto untrusted = runner.run(WebSocketTransport::create(server.url("/mcp"), WebSocketOptions{}));
  ASSERT_FALSE(untrusted.has_value());
  EXPECT_EQ(untrusted.error().display().rfind("Transport error: TLS handshake: ", 0), 0u)
      << untrusted.error().display();

  auto other = qarno::testing::make_test_pki(dir.path() / "other", "DNS:other.example");
  WsTestServer wrong_name(other);
  WebSocketOptions trusting_other;
  trusting_other.tls.extra_ca_file = other.ca_cert;
  auto mismatch = runner.run(WebSocketTransport::create(wrong_name.url("/"), trusting_other));
  ASSERT_FALSE(mismatch.has_value()) << "localhost is not other.example";
  EXPECT_EQ(mismatch.error().display().rfind("Transport error: TLS handshake: ", 0), 0u)
      << mismatch.error().display();
  runner.stop();
  EXPECT_EQ(logs.all().find("secret"), std::string::npos);
}

TEST(WssTransport, FollowsTheSharedTlsPolicy) {
  LogCapture logs;
  AsyncRunner runner(2);
  qarno::testing::TempDir dir;
  for (const auto& c : qarno::testing::make_tls_policy_cases(dir.path(), "assistant.qarno.test")) {
    WsTestServer server(c.pki);
    WebSocketOptions options;
    options.tls.extra_ca_file = c.pki.ca_cert;
    options.resolve = qarno::testing::loopback_resolver();
    const std::string url = "wss://" + c.host + ":" + std::to_string(server.port()) + "/mcp?token=secret";
    auto made = runner.run(WebSocketTransport::create(url, options));
    EXPECT_EQ(made.has_value(), c.accepted) << c.name << ": " << (made ? "accepted" : made.error().display());
    if (!c.accepted && !made.has_value()) {
      EXPECT_EQ(made.error().display().rfind("Transport error: TLS handshake: ", 0), 0u)
          << c.name << ": " << made.error().display();
    }
  }
  // A trust store that cannot be loaded fails the first attempt.
  WebSocketOptions missing;
  missing.tls.extra_ca_file = dir.path() / "missing.pem";
  WsTestServer server(qarno::testing::make_test_pki(dir.path() / "pki"));
  auto made = runner.run(WebSocketTransport::create(server.url("/mcp"), missing));
  ASSERT_FALSE(made.has_value());
  EXPECT_EQ(made.error().display(),
            "Transport error: cannot load CA file " + (dir.path() / "missing.pem").string() + ": no such file");
  runner.stop();
  EXPECT_EQ(logs.all().find("secret"), std::string::npos);
}

// The connect time-out bounds every step of the first attempt: a name that
// never resolves, a peer that accepts and then says nothing (to the TLS or
// to the WebSocket handshake). The time-out of the handshake cases leaves the
// loopback connect, which the kernel completes at once, ample time to be
// seen even on a busy machine, so the step that times out is the handshake.
TEST(WebSocketConnect, ThePeerThatNeverAnswersFailsTheFirstAttemptByTheConnectTimeOut) {
  AsyncRunner runner(2);
  SilentListener silent;
  const std::string port = std::to_string(silent.port());
  struct Case {
    std::string url;
    qarno::common::net::Resolver resolve;
    std::chrono::milliseconds timeout;
    std::string expected;
  };
  const Case cases[] = {
      {"ws://slow.qarno.test/mcp", qarno::testing::unanswering_resolver(30s), 300ms,
       "Transport error: resolve slow.qarno.test: timed out"},
      {"wss://127.0.0.1:" + port + "/mcp", {}, 3s, "Transport error: TLS handshake: timed out"},
      {"ws://127.0.0.1:" + port + "/mcp", {}, 3s, "Transport error: WebSocket handshake: timed out"},
  };
  for (const auto& [url, resolve, timeout, expected] : cases) {
    WebSocketOptions options;
    options.connect_timeout = timeout;
    options.resolve = resolve;
    const auto started = std::chrono::steady_clock::now();
    auto made = runner.run(WebSocketTransport::create(url, options));
    const auto took = std::chrono::steady_clock::now() - started;
    ASSERT_FALSE(made.has_value()) << url;
    EXPECT_EQ(made.error().display(), expected);
    EXPECT_LT(took, timeout + 10s) << url << ": held up beyond the time-out";
  }
}

}  // namespace
}  // namespace wrenfold::test
