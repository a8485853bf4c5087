// The HAP server's connection machinery and dispatcher, with endpoints
// played by small fakes and controllers by raw sockets on 127.0.0.1.

#include "integration/qarno-hap/src/proto/tcp/api/context.hpp"
#include "integration/qarno-hap/src/proto/tcp/api/response.hpp"
#include "integration/qarno-hap/src/proto/tcp/api/dispatcher.hpp"
#include "integration/qarno-hap/src/proto/tcp/tcp_server.hpp"
#include "integration/qarno-hap/tests/bridge_support.hpp"
#include "integration/qarno-hap/tests/controller_socket.hpp"
#include "integration/qarno-hap/tests/harness/loopback_bridge.hpp"
#include "integration/qarno-hap/tests/test_util.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/raw_client.hpp"
#include "tests/support/run_sync.hpp"
#include "tests/support/tcp_probe.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <numeric>
#include <optional>
#include <set>
#include <thread>

namespace qarno::hap::proto::tcp {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using qarno::testing::find_socket;
using qarno::testing::listener_on;
using api::HandlerResult;
using api::RequestUrl;
using api::TcpConnectContext;
using codec::http::HttpStatusCode;
using qarno::testing::RawClient;

// An endpoint whose answer the test chooses.
class FakeEndpoint final : public api::HapHandlerAdapter {
 public:
  using Fn = std::function<asio::awaitable<HandlerResult>(std::shared_ptr<TcpConnectContext>, RequestUrl, Bytes)>;
  explicit FakeEndpoint(Fn fn) : fn_(std::move(fn)) {}
  asio::awaitable<HandlerResult> handle(std::shared_ptr<TcpConnectContext> ctx, RequestUrl url, Bytes body) override {
    calls.fetch_add(1);
    co_return co_await fn_(std::move(ctx), std::move(url), std::move(body));
  }
  std::atomic<int> calls{0};

 private:
  Fn fn_;
};

std::size_t count_containing(const qarno::testing::LogCapture& logs, std::string_view text) {
  std::size_t n = 0;
  for (const auto& r : logs.records()) n += r.text.find(text) != std::string::npos;
  return n;
}

// An endpoint that takes this long: the time is the point (a request whose
// task finishes after a later one's), not a wait for something.
asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

codec::http::HttpResponse text_reply(std::string_view body) {
  return codec::http::response(HttpStatusCode::Ok, Bytes(body.begin(), body.end()), true);
}

// Echoes "<path>?<query>:<body>"; a query "delay=N" waits N ms first and
// "fail" makes the endpoint fail.
std::shared_ptr<FakeEndpoint> echo_endpoint() {
  return std::make_shared<FakeEndpoint>(
      [](std::shared_ptr<TcpConnectContext>, RequestUrl url, Bytes body) -> asio::awaitable<HandlerResult> {
        const std::string query = url.query.value_or("");
        if (query.rfind("delay=", 0) == 0) co_await sleep_for(std::chrono::milliseconds(std::stoi(query.substr(6))));
        if (query == "fail") co_return tl::unexpected(HapError::msg("endpoint failed"));
        co_return text_reply(url.path + "?" + query + ":" + test::text_of(body));
      });
}

api::Handlers handlers_with(std::shared_ptr<api::HapHandlerAdapter> all) {
  return {all, all, all, all, all, all};
}

// The core objects every bridge context of these tests shares.
test::CoreServices& core() {
  static test::CoreServices services(1);
  return services;
}

// A context for a bridge listening on 127.0.0.1 at `port` (0: any).
std::pair<std::shared_ptr<storage::config::Config>, accessory::BridgeContext> loopback_bridge(std::uint16_t port = 0) {
  auto config = std::make_shared<storage::config::Config>(storage::config::Config::make_default());
  config->host = asio::ip::make_address("127.0.0.1");
  config->port = port;
  return {config, core().context(1, *config)};
}

// The server's accept loop on a two-thread io_context (the main pool), its
// connections on two I/O loops of the fixture's own.
class ServerFixture : public ::testing::Test {
 protected:
  void start(api::Handlers handlers, api::ServerLimits limits = {}) {
    auto [config, bridge] = loopback_bridge();
    config_ = config;
    bridge_.emplace(bridge);
    events_.emplace(bridge_->event_bus.subscribe());
    server_ = std::make_unique<TcpServer>(config_, *bridge_, std::make_shared<api::Dispatcher>(std::move(handlers)),
                                          limits);
    ASSERT_TRUE(server_->serve(io_.get_executor(), loops_).has_value());
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
  }

  void TearDown() override {
    if (bridge_) bridge_->token.cancel();
    server_.reset();
    work_.reset();
    io_.stop();
    for (auto& t : threads_) t.join();
    loops_.reset();
  }

  int port() const { return server_->local_port(); }
  bool running() const { return bridge_->running->load(); }
  std::size_t open_connections() const { return server_->state()->connections.size(); }
  std::size_t registered() const { return bridge_->connections->size(); }

  // Waits until `pred` holds (or 5 s pass).
  static bool eventually(const std::function<bool()>& pred) { return test::eventually(pred); }

  // Waits until every I/O loop has run what this thread posted to it before
  // the call: a loop runs the posts of one thread in their order.
  bool loops_caught_up() {
    auto ran = std::make_shared<std::atomic<std::size_t>>(0);
    for (std::size_t i = 0; i < loops_->size(); ++i) asio::post(loops_->at(i), [ran] { ran->fetch_add(1); });
    return eventually([&] { return ran->load() == loops_->size(); });
  }

  qarno::testing::LogCapture logs_{spdlog::level::debug};
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_{io_.get_executor()};
  std::vector<std::jthread> threads_;  // joined by TearDown, after the pool has stopped
  std::shared_ptr<common::IoLoops> loops_ = std::make_shared<common::IoLoops>(2);
  std::shared_ptr<storage::config::Config> config_;
  std::optional<accessory::BridgeContext> bridge_;
  std::optional<accessory::event::EventReceiver> events_;
  std::unique_ptr<TcpServer> server_;
};

std::string post(std::string_view target, std::string_view body = {}) {
  return "POST " + std::string(target) + " HTTP/1.1\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
         std::string(body);
}

// The bodies of the replies in `wire`, in order.
std::vector<std::string> bodies(const std::string& wire) {
  std::vector<std::string> out;
  std::size_t pos = 0;
  while (pos < wire.size()) {
    auto head_end = wire.find("\r\n\r\n", pos);
    if (head_end == std::string::npos) break;
    auto cl = wire.find("Content-Length: ", pos);
    std::size_t length = std::stoul(wire.substr(cl + 16, wire.find("\r\n", cl) - cl - 16));
    out.push_back(wire.substr(head_end + 4, length));
    pos = head_end + 4 + length;
  }
  return out;
}

TEST_F(ServerFixture, RepliesLeaveInRequestOrderWhateverOrderTheirTasksFinish) {
  start(handlers_with(echo_endpoint()));
  EXPECT_TRUE(running());
  auto started = events_->try_recv();
  ASSERT_TRUE(started.has_value());
  ASSERT_TRUE(std::holds_alternative<accessory::event::TcpServerStarted>(*started));
  EXPECT_EQ(std::get<accessory::event::TcpServerStarted>(*started).info,
            (accessory::event::ServerInfo{asio::ip::make_address("127.0.0.1"), static_cast<std::uint16_t>(port())}));
  RawClient c(port());
  c.send(post("/pair-setup?delay=300", "a") + post("/pair-setup?delay=0", "b") + post("/pair-verify", "c"));
  c.read_until(":c");
  EXPECT_EQ(bodies(c.received()),
            (std::vector<std::string>{"/pair-setup?delay=300:a", "/pair-setup?delay=0:b", "/pair-verify?:c"}));
}

TEST_F(ServerFixture, EndpointErrorsAndBadTargetsAreAnswered400AndTheConnectionGoesOn) {
  start(handlers_with(echo_endpoint()));
  RawClient c(port());
  c.send(post("/pair-setup?fail") + "POST /pair-setup|x HTTP/1.1\r\n\r\n" + post("/pair-verify", "next"));
  c.read_until(":next");
  const std::string& wire = c.received();
  EXPECT_EQ(wire.find("HTTP/1.1 400 Bad Request\r\nContent-Type: application/hap+json\r\nContent-Length: 0\r\n\r\n"
                      "HTTP/1.1 400 Bad Request\r\n"),
            0u)
      << wire;
  EXPECT_EQ(bodies(wire).back(), "/pair-verify?:next");
  EXPECT_EQ(logs_.count("hap 处理错误:MsgErr(\"endpoint failed\")"), 1u);
  EXPECT_EQ(logs_.count_prefix("url parse error:"), 1u);
}

TEST_F(ServerFixture, UnverifiedConnectionsReachOnlyPairSetupAndPairVerify) {
  auto endpoint = echo_endpoint();
  start(handlers_with(endpoint));
  struct Case {
    std::string request;
    std::string status_line;
  };
  const Case cases[] = {
      {"GET /accessories HTTP/1.1\r\n\r\n", "HTTP/1.1 470 Connection Authorization Required"},
      {"GET /characteristics?id=1.10 HTTP/1.1\r\n\r\n", "HTTP/1.1 470 Connection Authorization Required"},
      {"PUT /characteristics HTTP/1.1\r\nContent-Length: 2\r\n\r\n{}", "HTTP/1.1 470 Connection Authorization Required"},
      {post("/pairings", "x"), "HTTP/1.1 470 Connection Authorization Required"},
      {"DELETE /pairings HTTP/1.1\r\n\r\n", "HTTP/1.1 470 Connection Authorization Required"},
      {"GET /pair-setup/../accessories HTTP/1.1\r\n\r\n", "HTTP/1.1 470 Connection Authorization Required"},
      {"GET /pair-setup HTTP/1.1\r\n\r\n", "HTTP/1.1 404 Not Found"},
      {"POST /pair-setup/ HTTP/1.1\r\n\r\n", "HTTP/1.1 470 Connection Authorization Required"},
      {post("/pair-setup", "m1"), "HTTP/1.1 200 OK"},
      {"post /pair-verify HTTP/1.1\r\nContent-Length: 0\r\n\r\n", "HTTP/1.1 200 OK"},
  };
  for (const auto& c : cases) {
    RawClient client(port());
    client.send(c.request);
    client.read_until("\r\n\r\n");
    EXPECT_EQ(client.received().substr(0, c.status_line.size()), c.status_line) << c.request;
    if (c.status_line.find("470") != std::string::npos) {
      client.read_until("}");
      EXPECT_EQ(bodies(client.received()), std::vector<std::string>{R"({"status":-70401})"});
    }
  }
  EXPECT_EQ(endpoint->calls.load(), 2);
}

TEST_F(ServerFixture, CodecErrorsCloseOnlyThatConnection) {
  start(handlers_with(echo_endpoint()));
  const std::string cases[] = {
      std::string(16 * 1024, 'a'),                     // no end of head within 16 KiB
      "FOO / HTTP/1.1\r\n\r\n",                        // a method outside the nine
      "POST /pair-setup\r\n\r\n",                      // no version
      "POST /pair-setup HTTP/1.1\r\nContent-Length: -1\r\n\r\n",
      "POST /pair-setup HTTP/1.1\r\nContent-Length: 99999999999\r\n\r\n",
  };
  RawClient other(port());
  for (const auto& bytes : cases) {
    RawClient c(port());
    c.send(bytes);
    EXPECT_TRUE(c.wait_closed(5s)) << bytes;
    EXPECT_EQ(c.received(), "") << bytes;
  }
  other.send(post("/pair-setup", "still"));
  other.read_until(":still");
  EXPECT_EQ(bodies(other.received()), std::vector<std::string>{"/pair-setup?:still"});
}

TEST_F(ServerFixture, RegistryFollowsConnectionsAndContextsAreDropped) {
  start(handlers_with(echo_endpoint()));
  {
    RawClient a(port());
    RawClient b(port());
    ASSERT_TRUE(eventually([&] { return open_connections() == 2 && registered() == 2; }));
    EXPECT_EQ(logs_.count_prefix("incoming TCP stream from 127.0.0.1:"), 2u);
  }
  ASSERT_TRUE(eventually([&] { return open_connections() == 0 && registered() == 0; }));
  ASSERT_TRUE(eventually([&] { return logs_.count_prefix("TcpConnectContext drop addr:127.0.0.1:") == 2; }));
  EXPECT_EQ(logs_.count_prefix("client 127.0.0.1:"), 6u);  // connect total, disconnect, disconnect total
}

TEST_F(ServerFixture, AConnectionCutOffByItsStoppedLoopLeavesNothingBehind) {
  start(handlers_with(echo_endpoint()));
  RawClient open(port());
  ASSERT_TRUE(eventually([&] { return registered() == 1; }));
  // The reader never ends: its coroutine goes with the loops.
  loops_->stop();
  const std::weak_ptr<accessory::context::ConnectionRegistry> registry = bridge_->connections;
  bridge_->token.cancel();
  ASSERT_TRUE(eventually([&] { return server_->listener_closed().is_cancelled(); }));
  server_.reset();
  loops_.reset();
  events_.reset();
  bridge_.reset();
  EXPECT_TRUE(eventually([&] { return registry.expired(); }));
}

TEST_F(ServerFixture, RepliesToRequestsSentBeforeTheControllerStoppedWritingStillGoOut) {
  start(handlers_with(echo_endpoint()));
  RawClient c(port());
  c.send(post("/pair-setup?delay=200", "late"));
  c.shutdown_write();
  EXPECT_TRUE(c.wait_closed(5s));
  EXPECT_EQ(bodies(c.received()), std::vector<std::string>{"/pair-setup?delay=200:late"});
}

// A stopped bridge serves no one, but what it owes goes out first: a
// request in its endpoint is answered (a long reply the controller reads
// slowly included) and then the connection ends; a request sent behind it
// is not taken. An idle connection ends at once.
TEST_F(ServerFixture, CancellingTheTokenClosesTheListenerAndEveryConnectionOnceItsReplyIsOut) {
  constexpr std::size_t kLong = 4 * 1024 * 1024;  // far more than the sockets' buffers hold
  const common::CancellationToken release;
  const auto held = std::make_shared<std::atomic<int>>(0);
  start(handlers_with(std::make_shared<FakeEndpoint>(
      [release, held](std::shared_ptr<TcpConnectContext>, RequestUrl url, Bytes body) -> asio::awaitable<HandlerResult> {
        const std::string query = url.query.value_or("");
        if (query.rfind("hold", 0) == 0) {
          held->fetch_add(1);
          co_await release.cancelled();
          co_return text_reply(query == "hold-long" ? std::string(kLong, 'x') : "held");
        }
        co_return text_reply(url.path + "?" + query + ":" + test::text_of(body));
      })));
  RawClient idle(port());
  RawClient busy(port());
  RawClient slow(port(), 4096);
  ASSERT_TRUE(eventually([&] { return open_connections() == 3; }));
  busy.send(post("/pair-setup?hold") + post("/pair-verify", "behind"));
  slow.send(post("/pair-setup?hold-long"));
  ASSERT_TRUE(eventually([&] { return held->load() == 2; }));

  bridge_->token.cancel();
  ASSERT_TRUE(eventually([&] { return !running(); }));
  EXPECT_EQ(logs_.count("hap tcp server cancelled"), 1u);
  EXPECT_EQ(logs_.count("hap tcp server stopped"), 1u);
  EXPECT_THROW(RawClient refused(port()), std::runtime_error);
  EXPECT_TRUE(idle.wait_closed(5s));

  release.cancel();
  EXPECT_TRUE(busy.wait_closed(10s));
  EXPECT_EQ(bodies(busy.received()), std::vector<std::string>{"held"});
  EXPECT_TRUE(slow.wait_closed(10s));
  const auto got = bodies(slow.received());
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].size(), kLong);
  EXPECT_TRUE(eventually([&] { return open_connections() == 0 && registered() == 0; }));
}

// A notification that arrives while a request is handled waits for that
// request's reply; a stop meanwhile lets it out behind the reply, and only
// then does the connection close.
TEST_F(ServerFixture, NotificationsHeldBehindTheReplyGoOutBeforeAStopClosesTheConnection) {
  const common::CancellationToken release;
  const auto held = std::make_shared<std::atomic<int>>(0);
  start(handlers_with(std::make_shared<FakeEndpoint>(
      [release, held](std::shared_ptr<TcpConnectContext>, RequestUrl, Bytes) -> asio::awaitable<HandlerResult> {
        held->fetch_add(1);
        co_await release.cancelled();
        co_return text_reply("answered");
      })));
  RawClient c(port());
  c.send(post("/pair-setup"));
  ASSERT_TRUE(eventually([&] { return held->load() == 1 && registered() == 1; }));
  auto handle = bridge_->connections->snapshot().at(0).second;
  auto event = api::event_response({api::EventObject{true, 10, 1}});
  ASSERT_TRUE(handle->queue_event(std::make_shared<const codec::http::HttpResponse>(std::move(*event))).has_value());
  bridge_->token.cancel();
  // The notification is held and the close asked for before the reply
  // exists.
  ASSERT_TRUE(loops_caught_up());

  release.cancel();
  EXPECT_TRUE(c.wait_closed(10s));
  const std::string& wire = c.received();
  const auto reply = wire.find("HTTP/1.1 200 OK");
  const auto notification = wire.find("EVENT/1.0 200 OK");
  ASSERT_NE(reply, std::string::npos) << wire;
  ASSERT_NE(notification, std::string::npos) << wire;
  EXPECT_LT(reply, notification);
  EXPECT_TRUE(wire.ends_with(R"({"characteristics":[{"iid":10,"aid":1,"value":true}]})")) << wire;
}

// A connection the server lists after its token was cancelled (accepted as
// the bridge stopped) is not served either.
TEST_F(ServerFixture, AConnectionListedAfterTheStopIsClosedBeforeItsFirstRequest) {
  start(handlers_with(echo_endpoint()));
  std::optional<RawClient> late;
  {
    // Every loop stands still while the listener accepts, so the connection
    // is listed only after the cancellation has swept the table. They go
    // on when this scope ends, on every path. Each loop by its index: the
    // accept loop takes its next loop meanwhile, and two calls of next()
    // here could then miss the one it took.
    struct Hold {
      std::promise<void> go;
      ~Hold() { go.set_value(); }
    } hold;
    std::shared_future<void> resume = hold.go.get_future().share();
    for (std::size_t i = 0; i < loops_->size(); ++i) asio::post(loops_->at(i), [resume] { resume.wait(); });
    late.emplace(port());
    late->send(post("/pair-verify", "late"));
    ASSERT_TRUE(eventually([&] { return logs_.count_prefix("incoming TCP stream from 127.0.0.1:") == 1; }));
    bridge_->token.cancel();
    ASSERT_TRUE(eventually([&] { return !running(); }));
  }
  EXPECT_TRUE(late->wait_closed(5s));
  EXPECT_EQ(late->received(), "");
}

// A server whose bridge was stopped before it served never binds: its port
// may belong to the bridge that replaced it by then.
TEST_F(ServerFixture, AServerStoppedBeforeItServesNeverBinds) {
  auto [config, bridge] = loopback_bridge();
  auto events = bridge.event_bus.subscribe();
  TcpServer server(config, bridge, std::make_shared<api::Dispatcher>(handlers_with(echo_endpoint())));
  bridge.token.cancel();
  auto served = server.serve(io_.get_executor(), loops_);
  ASSERT_FALSE(served.has_value());
  EXPECT_EQ(served.error().kind(), HapError::Kind::Io);
  EXPECT_EQ(server.local_port(), 0);
  EXPECT_TRUE(server.listener_closed().is_cancelled());
  EXPECT_FALSE(events.try_recv().has_value());
  EXPECT_FALSE(bridge.running->load());
  EXPECT_EQ(logs_.count_prefix("binding TCP listener on "), 0u);
}

TEST_F(ServerFixture, BindOnATakenPortFailsWithoutAnnouncingTheServer) {
  start(handlers_with(echo_endpoint()));
  auto [config, bridge] = loopback_bridge(static_cast<std::uint16_t>(port()));
  auto events = bridge.event_bus.subscribe();
  TcpServer second(config, bridge, std::make_shared<api::Dispatcher>(handlers_with(echo_endpoint())));
  auto served = second.serve(io_.get_executor(), loops_);
  ASSERT_FALSE(served.has_value());
  EXPECT_EQ(served.error().kind(), HapError::Kind::Io);
  EXPECT_FALSE(events.try_recv().has_value());
  EXPECT_FALSE(bridge.running->load());
}

TEST_F(ServerFixture, ABurstBeyondTheQueueWaitsForRoomAndLosesNothing) {
  start(handlers_with(echo_endpoint()));
  RawClient c(port());
  std::string burst;
  for (int i = 0; i < 100; ++i) burst += post("/pair-setup", std::to_string(i));
  c.send(burst);
  c.read_until(":99");
  auto got = bodies(c.received());
  ASSERT_EQ(got.size(), 100u);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(got[i], "/pair-setup?:" + std::to_string(i));
}

TEST_F(ServerFixture, NotificationsQueueBehindEarlierRepliesAndFailOnceTheConnectionIsGone) {
  start(handlers_with(echo_endpoint()));
  auto c = std::make_unique<RawClient>(port());
  c->send(post("/pair-setup?delay=300", "slow"));
  ASSERT_TRUE(eventually([&] { return registered() == 1 && logs_.count_prefix("hap frame :") == 1; }));
  auto handle = bridge_->connections->snapshot().at(0).second;
  EXPECT_FALSE(handle->is_subscribed(1, 10));
  auto send = [&] {
    auto event = api::event_response({api::EventObject{true, 10, 1}});
    return handle->queue_event(std::make_shared<const codec::http::HttpResponse>(std::move(*event)));
  };
  EXPECT_TRUE(send().has_value());
  c->read_until("\"value\":true}]}");
  const std::string& wire = c->received();
  const auto reply = wire.find("HTTP/1.1 200 OK");
  const auto event = wire.find("EVENT/1.0 200 OK");
  ASSERT_NE(reply, std::string::npos) << wire;
  ASSERT_NE(event, std::string::npos) << wire;
  EXPECT_LT(reply, event);
  EXPECT_NE(wire.find(R"({"characteristics":[{"iid":10,"aid":1,"value":true}]})"), std::string::npos);
  c.reset();
  ASSERT_TRUE(eventually([&] { return registered() == 0; }));
  EXPECT_FALSE(send().has_value());
}

TEST_F(ServerFixture, IdleUnverifiedConnectionsAreClosed) {
  api::ServerLimits limits;
  limits.unverified_idle = 200ms;
  start(handlers_with(echo_endpoint()), limits);
  RawClient idle(port());
  RawClient trickle(port());
  trickle.send("POST /pair-setup HTTP/1.1\r\n");  // never completes its request
  EXPECT_TRUE(idle.wait_closed(5s));
  EXPECT_TRUE(trickle.wait_closed(5s));
  EXPECT_TRUE(eventually([&] { return count_containing(logs_, "idle without pair-verify; closing") == 2; }));
  EXPECT_TRUE(eventually([&] { return open_connections() == 0; }));
}

// Beyond the limit, a newcomer takes the place of the oldest connection
// that has not completed pair-verify (none here has), at once; the others
// go on. (Verified sessions keeping their place: CrowdedBridge below.)
TEST_F(ServerFixture, ConnectionsBeyondTheLimitTakeThePlaceOfTheOldestUnverified) {
  api::ServerLimits limits;
  limits.max_connections = 2;
  start(handlers_with(echo_endpoint()), limits);
  RawClient a(port());
  ASSERT_TRUE(eventually([&] { return open_connections() == 1; }));
  RawClient b(port());
  ASSERT_TRUE(eventually([&] { return open_connections() == 2; }));
  RawClient c(port());
  EXPECT_TRUE(a.wait_closed(5s));
  EXPECT_EQ(logs_.count("client 127.0.0.1:" + std::to_string(a.local_port()) + " closed to make room: not verified"),
            1u);
  EXPECT_TRUE(eventually([&] { return open_connections() == 2; }));
  for (auto* client : {&b, &c}) {
    client->send(post("/pair-setup", "on"));
    client->read_until(":on");
    EXPECT_EQ(bodies(client->received()), std::vector<std::string>{"/pair-setup?:on"});
  }
  EXPECT_EQ(count_containing(logs_, "connections already open"), 0u);
}

// Takes every free file descriptor of the process: the soft descriptor limit
// is lowered to just above the highest one open, and every free number below
// it is filled, so that the next accept fails with EMFILE. Everything is
// given back on destruction.
class DescriptorsExhausted {
 public:
  DescriptorsExhausted() {
    // The server meets the EMFILE to come as below. Doing so once while
    // descriptors are free lets an UndefinedBehaviorSanitizer build check the
    // error categories' dynamic types and cache the answer: the check needs a
    // pipe(), so with every descriptor taken it would call a sound object
    // invalid, and could not even read its options to suppress that.
    const boost::system::error_code emfile(EMFILE, boost::system::system_category());
    namespace errc = boost::system::errc;
    volatile bool transient = emfile == errc::connection_reset || emfile == errc::too_many_files_open;
    (void)transient;
    (void)emfile.message();
    ::getrlimit(RLIMIT_NOFILE, &saved_);
    const int spare = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (spare < 0) throw std::runtime_error("cannot open /dev/null");
    held_.push_back(spare);
    int highest = spare;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd"))
      highest = std::max(highest, std::stoi(entry.path().filename().string()));
    rlimit lowered = saved_;
    lowered.rlim_cur = static_cast<rlim_t>(highest + 1);
    if (::setrlimit(RLIMIT_NOFILE, &lowered) != 0) throw std::runtime_error("cannot lower RLIMIT_NOFILE");
    for (;;) {
      const int fd = ::fcntl(spare, F_DUPFD_CLOEXEC, 0);
      if (fd < 0) break;
      held_.push_back(fd);
    }
    if (errno != EMFILE) throw std::runtime_error("descriptors not exhausted");
  }
  ~DescriptorsExhausted() { release(); }
  DescriptorsExhausted(const DescriptorsExhausted&) = delete;
  DescriptorsExhausted& operator=(const DescriptorsExhausted&) = delete;

  void release() {
    for (int fd : held_) ::close(fd);
    held_.clear();
    ::setrlimit(RLIMIT_NOFILE, &saved_);
  }

 private:
  rlimit saved_{};
  std::vector<int> held_;
};

// Keeps every thread of `pool` busy until released (or destroyed): what
// the pool would run, an accept included, waits meanwhile.
class PoolHeld {
 public:
  PoolHeld(asio::io_context& pool, int threads) {
    for (int i = 0; i < threads; ++i) {
      asio::post(pool, [busy = busy_, go = go_] {
        busy->fetch_add(1);
        go.wait();
      });
    }
    holding_ = test::eventually([&] { return busy_->load() == threads; });
  }
  ~PoolHeld() { release(); }
  PoolHeld(const PoolHeld&) = delete;
  PoolHeld& operator=(const PoolHeld&) = delete;

  bool holding() const { return holding_; }
  void release() {
    if (!std::exchange(released_, true)) release_.set_value();
  }

 private:
  std::promise<void> release_;
  std::shared_future<void> go_ = release_.get_future().share();
  std::shared_ptr<std::atomic<int>> busy_ = std::make_shared<std::atomic<int>>(0);  // outlives a late job
  bool holding_ = false;
  bool released_ = false;
};

// An accept that fails for a while (no descriptor left) is logged and tried
// again; the waiting controller is served once descriptors are back, and so
// is the next one. The controller connects while the server's pool is held,
// before the descriptors are taken: a descriptor freed for its socket
// afterwards could go to another thread.
TEST_F(ServerFixture, AnAcceptThatRunsOutOfDescriptorsIsRetriedAndTheServerGoesOn) {
  start(handlers_with(echo_endpoint()));
  std::optional<RawClient> waiting;
  {
    PoolHeld held(io_, 2);
    ASSERT_TRUE(held.holding());
    waiting.emplace(port());  // connected in the kernel's backlog; the server cannot take it yet
    DescriptorsExhausted full;
    held.release();
    const bool retried = eventually([&] { return logs_.count("accept error: Too many open files") >= 2; });
    full.release();
    ASSERT_TRUE(retried) << logs_.all();
  }
  EXPECT_TRUE(running());
  waiting->send(post("/pair-setup", "first"));
  waiting->read_until(":first");
  EXPECT_EQ(bodies(waiting->received()), std::vector<std::string>{"/pair-setup?:first"});
  RawClient next(port());
  next.send(post("/pair-verify", "next"));
  next.read_until(":next");
  EXPECT_EQ(bodies(next.received()), std::vector<std::string>{"/pair-verify?:next"});
  EXPECT_EQ(logs_.count("hap tcp server stopped"), 0u);
}

// An accept error that does not pass ends the accept loop, and the open
// sessions are served on; the bridge's stop still closes them.
TEST_F(ServerFixture, AStopAfterTheAcceptLoopFailedStillClosesTheSessions) {
  start(handlers_with(echo_endpoint()));
  RawClient session(port());
  session.send(post("/pair-setup", "before"));
  ASSERT_NE(session.read_until(":before").find(":before"), std::string::npos);
  // A listener shut down under the loop makes its accept fail with EINVAL.
  const int listener = listener_on(port());
  ASSERT_GE(listener, 0);
  ASSERT_EQ(::shutdown(listener, SHUT_RD), 0);
  ASSERT_TRUE(eventually([&] { return logs_.count("hap tcp server stopped") == 1; })) << logs_.all();
  EXPECT_EQ(logs_.count("hap tcp server cancelled"), 0u);
  EXPECT_EQ(logs_.count("accept error: Invalid argument"), 1u);
  EXPECT_FALSE(running());
  session.send(post("/pair-verify", "after"));
  ASSERT_NE(session.read_until(":after").find(":after"), std::string::npos) << "served on";

  bridge_->token.cancel();
  EXPECT_TRUE(session.wait_closed(5s));
  EXPECT_TRUE(eventually([&] { return open_connections() == 0 && registered() == 0; }));
}

TEST_F(ServerFixture, AControllerThatTakesNoRepliesIsClosedAfterTheWriteTimeout) {
  api::ServerLimits limits;
  limits.write_timeout = 300ms;
  auto big = std::make_shared<FakeEndpoint>(
      [](std::shared_ptr<TcpConnectContext>, RequestUrl, Bytes) -> asio::awaitable<HandlerResult> {
        co_return codec::http::response(HttpStatusCode::Ok, Bytes(1 << 20, 'x'), true);
      });
  start(handlers_with(big), limits);
  RawClient c(port(), /*receive_buffer=*/4096);
  std::string burst;
  for (int i = 0; i < 32; ++i) burst += post("/pair-setup");
  c.send(burst);
  ASSERT_TRUE(eventually([&] { return logs_.count_prefix("client 127.0.0.1:") > 0 && open_connections() == 0; }));
  EXPECT_EQ(count_containing(logs_, "does not take its replies; closing"), 1u);
}

// Notifications whose value is 16 KiB of padding and then ":<n>", and the
// end of the last one's body as a client sees it.
struct PaddedEvents {
  std::string padding = std::string(16 * 1024, 'p');

  std::string value(int n) const { return padding + ":" + std::to_string(n); }
  std::string body(int n) const { return R"({"characteristics":[{"iid":10,"aid":1,"value":")" + value(n) + R"("}]})"; }
  std::string end_of(int n) const { return ":" + std::to_string(n) + R"("}]})"; }
  std::shared_ptr<const codec::http::HttpResponse> event(int n) const {
    auto event = api::event_response({api::EventObject{value(n), 10, 1}});
    return std::make_shared<const codec::http::HttpResponse>(std::move(*event));
  }
  // Encoded, about: the body and the head.
  static constexpr std::size_t kSize = 16 * 1024 + 128;
};

// Whether `wire` holds exactly the bodies of notifications `from`..`to`.
::testing::AssertionResult holds_events(const PaddedEvents& events, const std::string& wire, int from, int to) {
  const auto got = bodies(wire);
  if (got.size() != static_cast<std::size_t>(to - from + 1)) {
    return ::testing::AssertionFailure() << got.size() << " notifications, not " << (to - from + 1);
  }
  for (int n = from; n <= to; ++n) {
    if (got[static_cast<std::size_t>(n - from)] != events.body(n)) {
      return ::testing::AssertionFailure() << "notification " << n << " differs";
    }
  }
  return ::testing::AssertionSuccess();
}

// The handle the bridge reaches `client`'s connection through (null when
// it is not registered).
std::shared_ptr<accessory::context::ConnectionHandle> handle_of(const accessory::BridgeContext& bridge,
                                                               const RawClient& client) {
  const std::string address = "127.0.0.1:" + std::to_string(client.local_port());
  for (const auto& [peer, handle] : bridge.connections->snapshot())
    if (peer == address) return handle;
  return nullptr;
}

// The server's own end of `client`'s connection to `server_port`, found
// among this process's descriptors by the two ports; -1 when there is none.
int server_end_of(const RawClient& client, int server_port) {
  return find_socket([&](int, int self, int peer) { return self == server_port && peer == client.local_port(); });
}

// A controller that stops reading does not hold up notifications to another
// controller, nor whoever queues them: queueing never waits, the reading
// controller gets every notification, and the stalled one is closed once
// its backlog passes the bound, after which queueing on it fails. The
// notifications come in batches of a quarter of the bound, each once the
// reader has the one before: the pace of a controller that keeps up (what
// the bound promises a controller that falls behind is the next case).
TEST_F(ServerFixture, AControllerThatStopsReadingHoldsUpNoOneAndIsClosed) {
  start(handlers_with(echo_endpoint()));
  RawClient stalled(port(), /*receive_buffer=*/4096);
  RawClient reading(port());
  ASSERT_TRUE(eventually([&] { return registered() == 2; }));
  const auto to_stalled = handle_of(*bridge_, stalled);
  const auto to_reading = handle_of(*bridge_, reading);
  ASSERT_TRUE(to_stalled && to_reading);

  // About 10 MB in all: more than the kernel's buffers (at most 4 MiB) and
  // the bound together.
  const PaddedEvents events;
  constexpr int kPerBatch = 16;
  constexpr int kBatches = 40;
  for (int batch = 0; batch < kBatches; ++batch) {
    const int first = batch * kPerBatch;
    const int last = first + kPerBatch - 1;
    for (int n = first; n <= last; ++n) {
      auto event = events.event(n);
      (void)to_stalled->queue_event(event);
      ASSERT_TRUE(to_reading->queue_event(event).has_value()) << n;
    }
    reading.read_until(events.end_of(last));
    ASSERT_TRUE(holds_events(events, reading.received(), first, last)) << "batch " << batch;
    reading.clear();
  }
  EXPECT_TRUE(stalled.wait_closed(5s));
  EXPECT_EQ(count_containing(logs_, "does not take its replies; closing"), 1u);
  auto late = api::event_response({api::EventObject{true, 10, 1}});
  auto late_event = std::make_shared<const codec::http::HttpResponse>(std::move(*late));
  EXPECT_TRUE(eventually([&] { return !to_stalled->queue_event(late_event).has_value(); }));
  EXPECT_TRUE(to_reading->queue_event(late_event).has_value());
  reading.read_until("\"value\":true}]}");
  EXPECT_EQ(bodies(reading.received()), std::vector<std::string>{R"({"characteristics":[{"iid":10,"aid":1,"value":true}]})"});
}

// The promise of the backlog bound (1 MiB): a controller that does not read
// is kept while less than that waits for it, and gets it all once it reads;
// it is closed once more waits. The server's socket is given a small send
// buffer, so the kernel holds a few KiB rather than megabytes and what was
// queued is, within a few KiB, what waits in the server.
TEST_F(ServerFixture, AControllerIsClosedOnlyOnceMoreThanTheBoundWaitsForIt) {
  start(handlers_with(echo_endpoint()));
  struct Case {
    std::size_t queued;  // bytes of notifications
    bool closed;
  };
  constexpr std::size_t kBound = 1024 * 1024;
  const Case cases[] = {{kBound - 128 * 1024, false}, {kBound + 192 * 1024, true}};
  const PaddedEvents events;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.queued);
    const std::size_t closed_before = count_containing(logs_, "does not take its replies; closing");
    RawClient client(port(), /*receive_buffer=*/4096);
    ASSERT_TRUE(eventually([&] { return handle_of(*bridge_, client) != nullptr; }));
    const auto handle = handle_of(*bridge_, client);
    const int server_end = server_end_of(client, port());
    ASSERT_GE(server_end, 0);
    const int send_buffer = 4096;
    ASSERT_EQ(::setsockopt(server_end, SOL_SOCKET, SO_SNDBUF, &send_buffer, sizeof send_buffer), 0);

    const int count = static_cast<int>(c.queued / PaddedEvents::kSize);
    for (int n = 0; n < count; ++n) {
      // Once closed and ended, a connection refuses what comes after.
      const bool queued = handle->queue_event(events.event(n)).has_value();
      if (!c.closed) {
        ASSERT_TRUE(queued) << n;
      }
    }
    // Every notification has reached the connection's loop once a task
    // posted to each loop after them has run.
    for (std::size_t i = 0; i < loops_->size(); ++i) {
      std::promise<void> ran;
      asio::post(loops_->at(i), [&ran] { ran.set_value(); });
      ASSERT_EQ(ran.get_future().wait_for(5s), std::future_status::ready);
    }
    EXPECT_EQ(count_containing(logs_, "does not take its replies; closing") - closed_before, c.closed ? 1u : 0u);
    if (c.closed) {
      EXPECT_TRUE(client.wait_closed(5s));
      EXPECT_TRUE(eventually([&] { return !handle->queue_event(events.event(count)).has_value(); }));
    } else {
      // The backlog stands; the kernel may now take it in larger steps.
      const int larger = 1024 * 1024;
      ASSERT_EQ(::setsockopt(server_end, SOL_SOCKET, SO_SNDBUF, &larger, sizeof larger), 0);
      client.read_until(events.end_of(count - 1));
      EXPECT_TRUE(holds_events(events, client.received(), 0, count - 1));
    }
  }
}

// A request that would stall its loop (its endpoint says it blocks) runs on
// the main pool: the connections that share the loop are answered meanwhile.
TEST_F(ServerFixture, ABlockingRequestLeavesItsLoopToTheOtherConnections) {
  // Lets the held request go on every way out of the test, so that the
  // pool's thread it holds can be joined.
  struct Release {
    std::promise<void> promise;
    bool done = false;
    void now() {
      if (!std::exchange(done, true)) promise.set_value();
    }
    ~Release() { now(); }
  } release;
  std::shared_future<void> released = release.promise.get_future().share();
  class Blocking final : public api::HapHandlerAdapter {
   public:
    explicit Blocking(std::shared_future<void> go) : go_(std::move(go)) {}
    asio::awaitable<HandlerResult> handle(std::shared_ptr<TcpConnectContext>, RequestUrl url, Bytes) override {
      if (url.path == "/pair-setup") go_.wait();  // holds the thread it runs on
      co_return text_reply(url.path);
    }
    bool blocks(const TcpConnectContext&) const override { return true; }

   private:
    std::shared_future<void> go_;
  };
  auto blocking = std::make_shared<Blocking>(released);
  auto echo = echo_endpoint();
  start(api::Handlers{blocking, echo, echo, echo, echo, echo});
  // Connections go to the two loops in turn: the first and the third share one.
  RawClient held(port());
  RawClient other_loop(port());
  RawClient same_loop(port());
  held.send(post("/pair-setup", "held"));
  ASSERT_TRUE(eventually([&] { return logs_.count_prefix("hap frame :") == 1; }));
  same_loop.send(post("/pair-verify", "same"));
  same_loop.read_until(":same");
  other_loop.send(post("/pair-verify", "other"));
  other_loop.read_until(":other");
  EXPECT_EQ(held.received(), "");
  release.now();
  held.read_until("/pair-setup");
  EXPECT_EQ(bodies(held.received()), std::vector<std::string>{"/pair-setup"});
}

// Notifications queued `InOrder` leave in the order of the calls, whichever
// thread makes them. The two loops take turns queueing, each holding its
// loop meanwhile as a handler that announces under a lock does; one is the
// connection's own loop, where a delivery at once would overtake what the
// other loop posted before, and a plain post would wait behind what the
// other loop posts until the handler returns.
TEST_F(ServerFixture, InOrderNotificationsLeaveInTheOrderOfTheCallsFromAnyThread) {
  start(handlers_with(echo_endpoint()));
  RawClient c(port());
  ASSERT_TRUE(eventually([&] { return registered() == 1; }));
  constexpr int kCount = 40;
  // Shared with the producers, which may outlive a failed assertion here.
  struct Turns {
    std::shared_ptr<accessory::context::ConnectionHandle> handle;
    std::atomic<int> next{0};
    std::atomic<int> refused{0};
  };
  auto turns = std::make_shared<Turns>();
  turns->handle = bridge_->connections->snapshot().at(0).second;
  const int loops = static_cast<int>(loops_->size());
  std::vector<std::future<void>> producers;
  for (int loop = 0; loop < loops; ++loop) {
    auto done = std::make_shared<std::promise<void>>();
    producers.push_back(done->get_future());
    asio::post(loops_->at(static_cast<std::size_t>(loop)), [turns, done, loop, loops] {
      for (int n = loop; n < kCount; n += loops) {
        if (!qarno::testing::eventually([&] { return turns->next.load() == n; })) break;
        auto event = api::event_response({api::EventObject{n, 10, 1}});
        auto message = std::make_shared<const codec::http::HttpResponse>(std::move(*event));
        if (!turns->handle->queue_event(std::move(message), accessory::context::EventDelivery::InOrder))
          turns->refused.fetch_add(1);
        turns->next.store(n + 1);
      }
      done->set_value();
    });
  }
  for (auto& p : producers) ASSERT_EQ(p.wait_for(60s), std::future_status::ready);
  EXPECT_EQ(turns->refused.load(), 0);
  c.read_until(R"("value":)" + std::to_string(kCount - 1) + "}]}");
  std::vector<int> got;
  for (const auto& body : bodies(c.received()))
    got.push_back(nlohmann::json::parse(body).at("characteristics").at(0).at("value").get<int>());
  std::vector<int> want(kCount);
  std::iota(want.begin(), want.end(), 0);
  EXPECT_EQ(got, want);
}

// Dispatcher, without sockets.

std::shared_ptr<TcpConnectContext> context(bool verified) {
  auto slot = std::make_shared<api::SessionSlot>();
  if (verified) (void)slot->set(framed::SharedSecretSession{});
  return std::make_shared<TcpConnectContext>(1, slot, api::PeerAddress{asio::ip::make_address("127.0.0.1"), 5},
                                             loopback_bridge().second, std::make_shared<api::ServerState>(),
                                             std::make_shared<api::SubscriptionSet>());
}

codec::http::HttpFrame frame(codec::http::HttpMethod method, std::string target) {
  codec::http::HttpFrame f;
  f.header.method = method;
  f.header.path = std::move(target);
  return f;
}

TEST(Dispatcher, RoutesByMethodAndExactPath) {
  using M = codec::http::HttpMethod;
  std::map<std::string, std::shared_ptr<FakeEndpoint>> endpoints;
  auto named = [&](std::string name) {
    auto e = std::make_shared<FakeEndpoint>(
        [name](std::shared_ptr<TcpConnectContext>, RequestUrl url, Bytes) -> asio::awaitable<HandlerResult> {
          co_return text_reply(name + "|" + url.path + "|" + url.query.value_or("-"));
        });
    endpoints[name] = e;
    return e;
  };
  const api::Dispatcher dispatcher(api::Handlers{named("pair_setup"), named("pair_verify"), named("accessories"),
                                                 named("pairings"), named("get_characteristics"),
                                                 named("put_characteristics")});
  struct Case {
    M method;
    std::string target;
    std::string want;  // the endpoint's body, or "404"
  };
  const Case cases[] = {
      {M::POST, "/pair-setup", "pair_setup|/pair-setup|-"},
      {M::POST, "/pair-verify", "pair_verify|/pair-verify|-"},
      {M::POST, "/pairings", "pairings|/pairings|-"},
      {M::GET, "/accessories", "accessories|/accessories|-"},
      {M::GET, "/characteristics?id=1.10&ev=1", "get_characteristics|/characteristics|id=1.10&ev=1"},
      {M::PUT, "/characteristics", "put_characteristics|/characteristics|-"},
      {M::GET, "/Accessories", "404"},
      {M::GET, "/accessories/", "404"},
      {M::GET, "/pair-setup", "404"},
      {M::DELETE, "/pairings", "404"},
      {M::HEAD, "/accessories", "404"},
      {M::GET, "/accessories#frag", "accessories|/accessories|-"},
  };
  for (const auto& c : cases) {
    auto r = qarno::testing::run_sync(dispatcher.dispatch(context(true), frame(c.method, c.target)));
    ASSERT_TRUE(r.has_value()) << c.target;
    if (c.want == "404") {
      EXPECT_EQ(r->status(), HttpStatusCode::NotFound) << c.target;
      EXPECT_EQ(*r->find_header("Content-Type"), "application/hap+json");
      EXPECT_EQ(*r->find_header("Content-Length"), "0");
    } else {
      EXPECT_EQ(test::text_of(r->body()), c.want);
    }
  }
}

TEST(Dispatcher, ATargetThatIsNoUrlFailsWithHttpUrl) {
  const api::Dispatcher dispatcher(handlers_with(echo_endpoint()));
  for (std::string target : {"/a b", "/pair-setup|", "/%zz"}) {
    auto r = qarno::testing::run_sync(dispatcher.dispatch(context(true), frame(codec::http::HttpMethod::GET, target)));
    ASSERT_FALSE(r.has_value()) << target;
    EXPECT_EQ(r.error().kind(), HapError::Kind::HttpUrl) << target;
  }
}

// A closer that notes connection `id` in `closed`; a table closes to make
// room at once.
api::LiveConnections::Closer closing_at_once(std::vector<std::uint64_t>& closed, std::uint64_t id) {
  return [&closed, id](api::LiveConnections::CloseWhen when) {
    EXPECT_EQ(when, api::LiveConnections::CloseWhen::Now);
    closed.push_back(id);
  };
}

// Pair-verify and the choice of whom to close for a newcomer meet in the
// table: a connection closed to make room cannot complete pair-verify
// afterwards, and one that completed it is never chosen.
TEST(LiveConnections, AConnectionIsEitherVerifiedOrClosedToMakeRoomNeverBoth) {
  api::LiveConnections table;
  std::vector<std::uint64_t> closed;
  const auto ctx = context(false);
  const auto add = [&](std::uint64_t id) { return table.add(id, ctx, closing_at_once(closed, id), 2); };
  ASSERT_TRUE(add(1).admitted);
  ASSERT_TRUE(add(2).admitted);
  ASSERT_TRUE(table.mark_verified(1));
  const auto third = add(3);
  EXPECT_TRUE(third.admitted);
  EXPECT_EQ(third.evicted, ctx->peer());
  EXPECT_EQ(closed, std::vector<std::uint64_t>{2});
  EXPECT_FALSE(table.mark_verified(2));
  EXPECT_EQ(table.size(), 3u);  // 2 is listed until it has ended, but holds no place
  ASSERT_TRUE(table.mark_verified(3));
  EXPECT_FALSE(add(4).admitted);
  table.remove(2);
  EXPECT_FALSE(add(5).admitted);
  table.remove(3);
  EXPECT_TRUE(add(6).admitted);
  EXPECT_EQ(closed, std::vector<std::uint64_t>{2});
}

// The connection that holds the bridge's pair-setup keeps its place while
// its user types the setup code: the next oldest unverified one goes, and a
// table of verified sessions and that one refuses. Once its exchange has
// ended it is an ordinary candidate again, the oldest.
TEST(LiveConnections, ThePairSetupOwnerIsPassedOverUntilItsExchangeEnds) {
  api::LiveConnections table;
  api::PairSetupGate gate;
  std::vector<std::uint64_t> closed;
  const auto ctx = context(false);
  const auto add = [&](std::uint64_t id) {
    return table.add(id, ctx, closing_at_once(closed, id), 3, &gate);
  };
  ASSERT_TRUE(add(1).admitted);
  ASSERT_TRUE(add(2).admitted);
  ASSERT_TRUE(add(3).admitted);
  ASSERT_EQ(gate.begin(1), api::PairSetupGate::Admission::Admitted);

  EXPECT_TRUE(add(4).admitted);
  EXPECT_EQ(closed, std::vector<std::uint64_t>{2});
  ASSERT_TRUE(table.mark_verified(4));
  EXPECT_TRUE(add(5).admitted);
  EXPECT_EQ(closed, (std::vector<std::uint64_t>{2, 3}));
  ASSERT_TRUE(table.mark_verified(5));

  EXPECT_FALSE(add(6).admitted);  // 4 and 5 are verified, 1 is pairing
  EXPECT_EQ(closed, (std::vector<std::uint64_t>{2, 3}));

  gate.end(1);
  EXPECT_TRUE(add(7).admitted);
  EXPECT_EQ(closed, (std::vector<std::uint64_t>{2, 3, 1}));
  EXPECT_FALSE(table.mark_verified(1));
}

// A whole bridge (real store, real endpoints) and a controller at the byte
// level.

class BridgeWire : public ::testing::Test {
 protected:
  explicit BridgeWire(const test::LoopbackHostOptions& host = {}, test::LoopbackBridgeOptions bridge = {})
      : host_(host), options_(std::move(bridge)) {}
  void SetUp() override { bridge_ = test::LoopbackBridge::start(host_, options_).value(); }
  void TearDown() override { bridge_->stop(); }

  ByteView accessory_ltpk() const { return bridge_->config().device_ed25519_keypair->public_key(); }

  // A connection verified as `client`, which pairs first when the bridge has
  // no pairing yet.
  std::unique_ptr<test::ControllerSocket> verified_as(test::PairingClient& client) {
    if (bridge_->pairings().empty()) {
      test::ControllerSocket c(bridge_->port());
      EXPECT_TRUE(c.pair_setup(client, bridge_->setup_code()));
    }
    auto v = std::make_unique<test::ControllerSocket>(bridge_->port());
    EXPECT_TRUE(v->pair_verify(client, accessory_ltpk()));
    return v;
  }

  // Listed connections, those closing to make room included.
  std::size_t open() const { return bridge_->server_state().connections.size(); }
  // How often the client at local port `port` was closed to make room.
  std::size_t evicted(int port) const {
    return logs_.count("client 127.0.0.1:" + std::to_string(port) + " closed to make room: not verified");
  }

  static std::pair<int, int> outcome(const std::optional<test::Reply>& r) {
    if (!r) return {-1, -1};
    auto items = codec::tlv::decode(r->body);
    if (!items) return {-2, -2};
    const Bytes* state = items->get(codec::tlv::kState);
    const Bytes* error = items->get(codec::tlv::kError);
    return {state ? (*state)[0] : -1, error ? (*error)[0] : 0};
  }

  qarno::testing::LogCapture logs_{spdlog::level::info};
  test::LoopbackHost host_;
  test::LoopbackBridgeOptions options_;
  std::unique_ptr<test::LoopbackBridge> bridge_;
};

// A controller between M2 and M3 of pair-setup (its user typing the setup
// code) while a full table's worth of idle connections arrives: the idle
// ones make room among themselves, and the pairing completes. Once it has,
// its connection is an ordinary unverified one again.
TEST_F(BridgeWire, APairSetupInProgressIsNotClosedToMakeRoom) {
  const std::size_t limit = bridge_->server_state().limits.max_connections;
  test::PairingClient alice;
  test::ControllerSocket pairing(bridge_->port());
  auto m2 = pairing.post("/pair-setup", test::PairingClient::setup_m1());
  ASSERT_TRUE(m2);
  ASSERT_EQ(outcome(m2), (std::pair{2, 0}));
  ASSERT_EQ(open(), 1u);

  std::vector<std::unique_ptr<RawClient>> idle;
  for (std::size_t i = 0; i < limit; ++i) {
    idle.push_back(std::make_unique<RawClient>(bridge_->port()));
    if (i + 1 < limit) {
      ASSERT_TRUE(test::eventually([&] { return open() == i + 2; })) << i;
    }
  }
  // The last one found the table full: the oldest idle one made room.
  EXPECT_TRUE(idle.front()->wait_closed(qarno::testing::kPatience));
  EXPECT_TRUE(test::eventually([&] { return evicted(idle.front()->local_port()) == 1; }));
  EXPECT_TRUE(test::eventually([&] { return open() == limit; }));
  EXPECT_EQ(count_containing(logs_, "closed to make room"), 1u);
  ASSERT_EQ(evicted(pairing.local_port()), 0u);

  auto m4 = pairing.post("/pair-setup", alice.setup_m3(*codec::tlv::decode(m2->body), bridge_->setup_code()));
  ASSERT_TRUE(m4);
  ASSERT_TRUE(alice.server_proof_ok(*codec::tlv::decode(m4->body)));
  auto m6 = pairing.post("/pair-setup", alice.setup_m5());
  ASSERT_TRUE(m6);
  ASSERT_TRUE(alice.read_m6(*codec::tlv::decode(m6->body)));
  const auto pairings = bridge_->pairings();
  ASSERT_EQ(pairings.size(), 1u);
  EXPECT_EQ(types::pairing::uuid_text(pairings[0].id), alice.identifier());

  // The exchange is over: the next newcomer takes the place of the oldest
  // unverified connection, the one that paired.
  RawClient late(bridge_->port());
  EXPECT_TRUE(pairing.wait_closed(qarno::testing::kPatience));
  EXPECT_TRUE(test::eventually([&] { return evicted(pairing.local_port()) == 1; }));
  EXPECT_EQ(count_containing(logs_, "closed to make room"), 2u);
}

TEST_F(BridgeWire, AfterPairVerifyEveryReplyIsEncryptedAndTheGateOpens) {
  test::PairingClient alice;
  auto c = verified_as(alice);
  auto listing = c->get("/accessories");
  ASSERT_TRUE(listing);
  EXPECT_EQ(listing->status_line, "HTTP/1.1 200 OK");
  EXPECT_TRUE(test::text_of(listing->body).starts_with(R"({"accessories":[{"aid":1,)")) << test::text_of(listing->body);
  EXPECT_EQ(bridge_->stored_status_flag(), 0);
  EXPECT_TRUE(test::eventually([&] { return bridge_->advertised_status_flag() == 0; }));
}

TEST_F(BridgeWire, MalformedPairingBodiesAreAnsweredAndTheConnectionGoesOn) {
  test::ControllerSocket c(bridge_->port());
  struct Case {
    const char* path;
    std::string body;
    std::pair<int, int> want;
  };
  const Case cases[] = {
      {"/pair-setup", std::string("\x06", 1), {0, 1}},
      {"/pair-setup", std::string("\x06\x05\x01", 3), {0, 1}},
      {"/pair-setup", "", {0, 1}},
      {"/pair-verify", std::string("\x06\x01\x01\x03\x09", 5), {0, 1}},
      {"/pair-verify", std::string("\x06\x01\x03", 3), {4, 1}},  // M3 without its data
      {"/pair-setup", std::string("\x06\x01\x03\x03\x01\x02\x04\x01\x00", 9), {4, 1}},  // M3 without M1
      {"/pair-verify", std::string("\x06\x01\x03\x05\x10") + std::string(16, 'x'), {4, 1}},  // M3 without M1
  };
  for (const auto& k : cases) {
    EXPECT_EQ(outcome(c.post(k.path, as_bytes(k.body))), k.want) << k.path << " " << test::to_hex(as_bytes(k.body));
  }
  // Pairings on an unverified connection: the gate answers.
  auto r = c.post("/pairings", as_bytes(std::string("\x06\x01\x01\x00\x01\x05", 6)));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status_line, "HTTP/1.1 470 Connection Authorization Required");
}

TEST_F(BridgeWire, ASecondPairVerifyOnAVerifiedConnectionIsRefusedAndTheSessionStays) {
  test::PairingClient alice;
  auto c = verified_as(alice);
  auto m2 = c->post("/pair-verify", alice.verify_m1());
  ASSERT_TRUE(m2);
  auto m3 = alice.verify_m3(*codec::tlv::decode(m2->body), accessory_ltpk());
  ASSERT_TRUE(m3);
  EXPECT_EQ(outcome(c->post("/pair-verify", *m3)), (std::pair{4, 1}));
  auto listing = c->get("/accessories");
  ASSERT_TRUE(listing);
  EXPECT_EQ(listing->status_line, "HTTP/1.1 200 OK");
}

TEST_F(BridgeWire, FramesThatAreTooLongOrForgedCloseOnlyTheirConnection) {
  test::PairingClient alice;
  auto bystander = verified_as(alice);
  {
    auto c = verified_as(alice);
    c->send_raw(c->seal_frame(Bytes(1025, 'a')));
    EXPECT_TRUE(c->wait_closed(std::chrono::seconds(5)));
  }
  {
    auto c = verified_as(alice);
    std::string frame = c->seal_frame(as_bytes("GET /accessories HTTP/1.1\r\n\r\n"));
    frame.back() ^= 1;
    c->send_raw(frame);
    EXPECT_TRUE(c->wait_closed(std::chrono::seconds(5)));
    EXPECT_GE(logs_.count_prefix("hap frame err:DecryptErr"), 1u);
  }
  auto listing = bystander->get("/accessories");
  ASSERT_TRUE(listing);
  EXPECT_EQ(listing->status_line, "HTTP/1.1 200 OK");
}

TEST_F(BridgeWire, AHeadSpansFramesUpTo16KiBAndALongerOneEndsTheConnection) {
  // GET /accessories with a head of exactly `length` bytes, sent in frames
  // of 1024 bytes.
  const auto head = [](std::size_t length) {
    const std::string start = "GET /accessories HTTP/1.1\r\nHost: bridge\r\nX-Pad: ";
    return start + std::string(length - start.size() - 4, 'p') + "\r\n\r\n";
  };
  test::PairingClient alice;
  auto c = verified_as(alice);
  c->send(head(16 * 1024));
  auto listing = c->read_reply();
  ASSERT_TRUE(listing);
  EXPECT_EQ(listing->status_line, "HTTP/1.1 200 OK");

  c->send(head(16 * 1024 + 1));
  EXPECT_TRUE(c->wait_closed(std::chrono::seconds(5)));
  EXPECT_FALSE(c->read_reply(std::chrono::milliseconds(100)));
  EXPECT_TRUE(test::eventually([&] { return logs_.count_prefix("hap frame err:HttpHeaderMaxLenError") == 1; }));
}

// A bridge with room for three connections.
class CrowdedBridge : public BridgeWire {
 protected:
  static proto::tcp::api::ServerLimits three() {
    proto::tcp::api::ServerLimits limits;
    limits.max_connections = 3;
    return limits;
  }
  CrowdedBridge() : BridgeWire({}, test::LoopbackBridgeOptions{.limits = three()}) {}

  using BridgeWire::evicted;
  std::size_t evicted(const RawClient& c) const { return evicted(c.local_port()); }
};

// A full table takes a newcomer in place of its oldest connection that has
// not completed pair-verify, so idle connections cannot lock a paired
// controller out; a verified session keeps its place, however old, and a
// table of verified sessions turns the newcomer away.
TEST_F(CrowdedBridge, ANewcomerTakesThePlaceOfTheOldestUnverifiedConnection) {
  test::PairingClient alice;
  auto oldest = verified_as(alice);
  ASSERT_TRUE(test::eventually([&] { return open() == 1; }));  // the pair-setup connection has gone
  RawClient idle_first(bridge_->port());
  ASSERT_TRUE(test::eventually([&] { return open() == 2; }));
  RawClient idle_second(bridge_->port());
  ASSERT_TRUE(test::eventually([&] { return open() == 3; }));

  auto second = verified_as(alice);
  EXPECT_TRUE(idle_first.wait_closed(5s));
  EXPECT_EQ(evicted(idle_first), 1u);
  EXPECT_EQ(evicted(idle_second), 0u);
  auto third = verified_as(alice);
  EXPECT_TRUE(idle_second.wait_closed(5s));
  EXPECT_EQ(evicted(idle_second), 1u);

  RawClient turned_away(bridge_->port());
  EXPECT_TRUE(turned_away.wait_closed(5s));
  EXPECT_EQ(logs_.count("client 127.0.0.1:" + std::to_string(turned_away.local_port()) +
                        " refused: 3 connections already open"),
            1u);
  for (auto* session : {oldest.get(), second.get(), third.get()}) {
    auto listing = session->get("/accessories");
    ASSERT_TRUE(listing);
    EXPECT_EQ(listing->status_line, "HTTP/1.1 200 OK");
  }
}

// A bridge with a virtual light (aid 2) and a light device whose writes are
// never answered (aid 3, `Sync`): a request that waits for it holds its
// place in the connection's reply queue meanwhile.
class AccessoryWire : public BridgeWire {
 protected:
  AccessoryWire()
      : BridgeWire(test::LoopbackHostOptions{2, 300ms},
                   test::LoopbackBridgeOptions{.accessories = {{.is_virtual = true},
                                                               {.is_virtual = false,
                                                                .mode = types::value_mode::ValueMode::Sync}}}) {}
};

TEST_F(AccessoryWire, AnEventNeverOvertakesTheReplyToThePutThatSubscribed) {
  const std::string slow_did = bridge_->accessories()[2].did;
  host_.devices().set_write_reply(slow_did, test::WriteReply::Silent);
  test::PairingClient alice;
  auto c = verified_as(alice);
  // Subscribes to the virtual light's On (iid 11), then waits for the device.
  const std::string body = R"({"characteristics":[{"aid":2,"iid":11,"ev":true},{"aid":3,"iid":11,"value":1}]})";
  c->send(test::ControllerSocket::put_request(body));
  ASSERT_TRUE(test::eventually([&] {
    for (const auto& [peer, connection] : bridge_->context().connections->snapshot())
      if (connection->is_subscribed(2, 11)) return true;
    return false;
  }));
  // The change is published while the PUT still waits.
  host_.devices().report(bridge_->accessories()[1].did + ".11", true);

  auto first = c->read_reply();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->status_line, "HTTP/1.1 207 Multi-Status");
  EXPECT_EQ(test::text_of(first->body),
            R"({"characteristics":[{"iid":11,"aid":2,"status":0},{"iid":11,"aid":3,"status":-70408}]})");
  auto second = c->read_reply();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->status_line, "EVENT/1.0 200 OK");
  EXPECT_EQ(test::text_of(second->body), R"({"characteristics":[{"iid":11,"aid":2,"value":true}]})");
}

// Controllers on both loops race `State` writes of distinct values to one
// characteristic (the virtual light's Brightness) while another connection
// is subscribed to it. Each round ends with one more write, whose EVENT
// marks the end of the round's events: they come in the order memory took
// the values, so the last is the value memory and the store hold, and a
// value a later write replaced before it entered memory is never announced.
TEST_F(AccessoryWire, RacingStateWritesAreAnnouncedInTheOrderMemoryTookThem) {
  constexpr int kBrightness = 12;
  constexpr int kWriters = 3;
  constexpr int kRounds = 60;
  constexpr int kMark = 100;  // never a round's value
  const std::string attr_id = bridge_->accessories()[1].did + "." + std::to_string(kBrightness);
  const auto write = [](int value) {
    return R"({"characteristics":[{"aid":2,"iid":12,"value":)" + std::to_string(value) + "}]}";
  };
  const auto stored = [&] {
    return host_.core().repositories()->qarno_state_repository.get_value(attr_id).value_or(std::nullopt);
  };
  const auto value_of = [](const test::Reply& r) {
    return nlohmann::json::parse(test::text_of(r.body)).at("characteristics").at(0).at("value").get<int>();
  };
  test::PairingClient alice;
  std::vector<std::unique_ptr<test::ControllerSocket>> writers;
  for (int i = 0; i < kWriters; ++i) writers.push_back(verified_as(alice));
  auto subscriber = verified_as(alice);
  auto subscribed = subscriber->put(R"({"characteristics":[{"aid":2,"iid":12,"ev":true}]})");
  ASSERT_TRUE(subscribed);
  ASSERT_EQ(subscribed->status_line, "HTTP/1.1 204 No Content");
  auto marked = writers[0]->put(write(kMark));
  ASSERT_TRUE(marked);
  ASSERT_EQ(marked->status_line, "HTTP/1.1 204 No Content");
  auto first = subscriber->read_reply();
  ASSERT_TRUE(first);
  ASSERT_EQ(first->status_line, "EVENT/1.0 200 OK");
  ASSERT_EQ(value_of(*first), kMark);

  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    std::set<int> written;
    for (int i = 0; i < kWriters; ++i) {
      const int value = (round * kWriters + i) % kMark;
      written.insert(value);
      writers[i]->send(test::ControllerSocket::put_request(write(value)));
    }
    for (auto& w : writers) {
      auto r = w->read_reply();
      ASSERT_TRUE(r);
      ASSERT_EQ(r->status_line, "HTTP/1.1 204 No Content");
    }
    auto read = writers[0]->get("/characteristics?id=2.12");
    ASSERT_TRUE(read);
    const int shown = value_of(*read);
    ASSERT_TRUE(written.contains(shown)) << shown;
    EXPECT_EQ(stored(), nlohmann::json(shown));
    auto mark = writers[0]->put(write(kMark));
    ASSERT_TRUE(mark);
    ASSERT_EQ(mark->status_line, "HTTP/1.1 204 No Content");

    std::vector<int> announced;
    for (;;) {
      auto event = subscriber->read_reply();
      ASSERT_TRUE(event);
      ASSERT_EQ(event->status_line, "EVENT/1.0 200 OK");
      const int value = value_of(*event);
      if (value == kMark) break;
      announced.push_back(value);
    }
    ASSERT_FALSE(announced.empty());
    EXPECT_EQ(announced.back(), shown) << ::testing::PrintToString(announced);
    EXPECT_EQ(std::set<int>(announced.begin(), announced.end()).size(), announced.size())
        << "a value announced twice: " << ::testing::PrintToString(announced);
    for (int v : announced) EXPECT_TRUE(written.contains(v)) << v;
  }
}

}  // namespace
}  // namespace qarno::hap::proto::tcp
