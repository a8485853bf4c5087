// The HTTP server in-process on 127.0.0.1, driven with raw bytes: limits,
// time-outs, keep-alive, HEAD, 100-continue, file bodies, the connection
// table, shut-down, binding.

#include "qarno-server/src/http/server.hpp"
#include "qarno-server/tests/failing_allocations.hpp"
#include "tests/support/h2_frames.hpp"
#include "tests/support/h2_paced_uploads.hpp"
#include "tests/support/process.hpp"
#include "tests/support/raw_client.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/waiting.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>

namespace qarno::server::http {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using core::http::Method;
using core::http::RequestContext;
using core::http::Response;
using core::http::Router;
using core::http::sync_handler;
using qarno::testing::RawClient;
namespace wire = qarno::testing::h2;  // HTTP/2 frames by hand

// Holds the loop of the connection whose request reaches it, and with it
// every connection of that loop, until released (or until a test's hang
// would end anyway).
struct LoopGate {
  std::mutex mutex;
  std::condition_variable changed;
  bool released = false;
  std::atomic<bool> holding{false};
  void hold() {
    holding = true;
    std::unique_lock lock(mutex);
    changed.wait_for(lock, qarno::testing::kPatience, [this] { return released; });
  }
  void release() {
    {
      std::lock_guard lock(mutex);
      released = true;
    }
    changed.notify_all();
  }
};

// `slow_started` and `slow_finished` count the requests to /slow whose
// handler has begun and ended; /hold blocks its loop on `gate`.
Router test_router(const std::filesystem::path& file, std::shared_ptr<std::atomic<int>> slow_started,
                   std::shared_ptr<std::atomic<int>> slow_finished, std::shared_ptr<LoopGate> gate) {
  Router r;
  r.route(Method::Get, "/hold", sync_handler([gate](const RequestContext&) {
            gate->hold();
            return Response::text(200, "held");
          }));
  r.route(Method::Get, "/hello", sync_handler([](const RequestContext&) { return Response::text(200, "hello"); }));
  r.route(Method::Post, "/echo", sync_handler([](const RequestContext& ctx) {
            return Response::text(200, std::to_string(ctx.request.body.size()) + ":" + ctx.request.body.substr(0, 16));
          }));
  // Answers after 2.5 s: longer than the read time-out of the tests that
  // queue an upload behind it.
  r.route(Method::Post, "/late-echo", [](const RequestContext& ctx) -> asio::awaitable<Response> {
    const std::size_t size = ctx.request.body.size();
    asio::steady_timer t(co_await asio::this_coro::executor, 2500ms);
    co_await t.async_wait(asio::use_awaitable);
    co_return Response::text(200, std::to_string(size));
  });
  // The request as its handler sees it: a "name=value" line per header,
  // an empty line, the body.
  r.route(Method::Post, "/headers", sync_handler([](const RequestContext& ctx) {
            std::string out;
            for (const auto& h : ctx.request.headers) out += h.name + "=" + h.value + "\n";
            return Response::text(200, out + "\n" + ctx.request.body);
          }));
  r.route(Method::Get, "/peer", sync_handler([](const RequestContext& ctx) { return Response::text(200, ctx.request.peer); }));
  r.route(Method::Get, "/slow", [slow_started, slow_finished](const RequestContext&) -> asio::awaitable<Response> {
    ++*slow_started;
    asio::steady_timer t(co_await asio::this_coro::executor, 300ms);
    co_await t.async_wait(asio::use_awaitable);
    ++*slow_finished;
    co_return Response::text(200, "slow");
  });
  r.route(Method::Get, "/file", sync_handler([file](const RequestContext&) {
            Response resp;
            resp.file = core::http::ServedFile::open(file.string());
            resp.set_header("content-type", "text/plain");
            return resp;
          }));
  return r;
}

class HttpServerTest : public ::testing::Test {
 protected:
  void start(ServerLimits limits = {}) {
    file_ = dir_ / "body";
    qarno::testing::write_file(file_, std::string(100000, 'f'));
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
    auto listener = asio::co_spawn(io_, bind_listener("127.0.0.1:0"), asio::use_future).get();
    ASSERT_TRUE(listener.has_value()) << listener.error().to_string();
    port_ = listener->port();
    auto router = std::make_shared<const Router>(test_router(file_, slow_started_, slow_finished_, gate_));
    done_ = asio::co_spawn(io_, serve(std::move(*listener), std::move(router), shutdown_, limits, counters_),
                           asio::use_future);
  }
  void TearDown() override {
    gate_->release();
    shutdown_.cancel();
    if (done_.valid()) {
      EXPECT_EQ(done_.wait_for(10s), std::future_status::ready);
    }
    work_.reset();
    io_.stop();
    for (auto& t : threads_) t.join();
  }

  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(io_);
  std::vector<std::thread> threads_;
  qarno::common::CancellationToken shutdown_;
  std::shared_ptr<ServerCounters> counters_ = std::make_shared<ServerCounters>();
  std::future<void> done_;
  qarno::testing::TempDir dir_;
  std::filesystem::path file_;
  std::shared_ptr<std::atomic<int>> slow_started_ = std::make_shared<std::atomic<int>>(0);
  std::shared_ptr<std::atomic<int>> slow_finished_ = std::make_shared<std::atomic<int>>(0);
  std::shared_ptr<LoopGate> gate_ = std::make_shared<LoopGate>();
  int port_ = 0;
};

TEST_F(HttpServerTest, KeepsTheConnectionAndAnswersPipelinedRequestsInOrder) {
  start();
  RawClient c(port_);
  c.send("GET /hello HTTP/1.1\r\nHost: x\r\n\r\nPOST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nabc"
         "GET /nowhere HTTP/1.1\r\nHost: x\r\n\r\n");
  auto got = c.read_until("404 Not Found");
  auto first = got.find("\r\n\r\nhello");
  auto second = got.find("\r\n\r\n3:abc");
  ASSERT_NE(first, std::string::npos) << got;
  ASSERT_NE(second, std::string::npos) << got;
  EXPECT_LT(first, second);
  EXPECT_NE(got.find("HTTP/1.1 404 Not Found"), std::string::npos);
  EXPECT_FALSE(c.wait_closed(200ms)) << "keep-alive";
}

TEST_F(HttpServerTest, RefusesOversizedHeadersAndBodiesAndGarbage) {
  start();
  {
    RawClient c(port_);
    c.send("GET /hello HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(20 * 1024, 'a') + "\r\n\r\n");
    EXPECT_TRUE(c.wait_closed(5s));
    EXPECT_TRUE(c.received().starts_with("HTTP/1.1 431 ")) << c.received().substr(0, 80);
  }
  {
    RawClient c(port_);
    c.send("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 1048577\r\n\r\n");
    EXPECT_TRUE(c.wait_closed(5s));
    EXPECT_TRUE(c.received().starts_with("HTTP/1.1 413 ")) << c.received();
  }
  {
    // Chunked bodies are held to the same limit.
    RawClient c(port_);
    c.send("POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n100001\r\n" +
           std::string(0x100001, 'b') + "\r\n0\r\n\r\n");
    EXPECT_TRUE(c.wait_closed(5s));
    EXPECT_TRUE(c.received().starts_with("HTTP/1.1 413 ")) << c.received().substr(0, 80);
  }
  {
    RawClient c(port_);
    c.send("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 1048576\r\n\r\n" + std::string(1048576, 'c'));
    EXPECT_NE(c.read_until("1048576:cccc").find("1048576:cccc"), std::string::npos) << "the limit itself is fine";
  }
  {
    RawClient c(port_);
    c.send("GET /hello HTTP/1.1\r\nHost: x\r\nNo colon here\r\n\r\n");
    EXPECT_TRUE(c.wait_closed(5s));
    EXPECT_TRUE(c.received().starts_with("HTTP/1.1 400 ")) << c.received();
  }
}

TEST_F(HttpServerTest, SlowAndIdleClientsAreCutOffByTheReadTimeOut) {
  ServerLimits limits;
  limits.read_timeout = 300ms;
  start(limits);
  RawClient idle(port_);
  RawClient slow(port_);
  slow.send("GET /hello HTTP/1.1\r\nHo");
  RawClient body(port_);
  body.send("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\nabc");
  EXPECT_TRUE(idle.wait_closed(5s));
  EXPECT_TRUE(slow.wait_closed(5s));
  EXPECT_TRUE(body.wait_closed(5s));
  EXPECT_EQ(slow.received(), "");
  EXPECT_EQ(body.received(), "");
}

// A port scanner, a health check or a browser's speculative connections end
// before a request; each must give its slot back as soon as its end arrives,
// not after the read time-out, or a burst of them locks the API out.
struct EndingCase {
  const char* name;
  std::string sent;
  bool reset;
};
void PrintTo(const EndingCase& c, std::ostream* os) { *os << c.name; }

class EndsBeforeARequest : public HttpServerTest, public ::testing::WithParamInterface<EndingCase> {};

TEST_P(EndsBeforeARequest, TheSlotIsReleasedAtOnce) {
  ServerLimits limits;
  limits.max_connections = 64;  // the read time-out stays at 30 s
  start(limits);
  constexpr int kBurst = 500;
  for (int i = 0; i < kBurst; ++i) {
    RawClient c(port_);
    if (!GetParam().sent.empty()) c.send(GetParam().sent);
    if (GetParam().reset) c.reset();
  }
  EXPECT_TRUE(qarno::testing::eventually(
      [&] { return counters_->accepted.load() == kBurst && counters_->open.load() == 0; }))
      << counters_->accepted.load() << " accepted, " << counters_->open.load() << " still open";
  EXPECT_EQ(qarno::testing::simple_request(port_, "GET", "/hello").body, "hello");
}

INSTANTIATE_TEST_SUITE_P(
    HttpServerTest, EndsBeforeARequest,
    ::testing::Values(EndingCase{"NothingThenTheEnd", "", false}, EndingCase{"NothingThenAReset", "", true},
                      EndingCase{"PartOfTheHttp2Preface", "PRI * HTTP/2.0\r\n", false},
                      EndingCase{"TheWholeHttp2Preface", "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n", false},
                      EndingCase{"AnUnfinishedRequestHead", "GET /hello HTTP/1.1\r\nHo", false},
                      EndingCase{"AnUnfinishedRequestBody", "POST /echo HTTP/1.1\r\nContent-Length: 9\r\n\r\nabc", false}),
    [](const ::testing::TestParamInfo<EndingCase>& info) { return std::string(info.param.name); });

// A table of eight slots; what earns a slot and what does not.
class ConnectionTable : public HttpServerTest {
 protected:
  void start_small() {
    ServerLimits limits;
    limits.max_connections = 8;
    start(limits);
  }
  // A request on a kept-alive connection; true when it is answered.
  static bool answers(RawClient& c) {
    c.clear();
    c.send("GET /hello HTTP/1.1\r\nHost: x\r\n\r\n");
    return c.read_until("\r\n\r\nhello").find("\r\n\r\nhello") != std::string::npos;
  }
  // Opens an HTTP/2 connection by prior knowledge; true once the server has
  // answered with its SETTINGS, that is, once it has read the preface.
  bool open_http2(RawClient& c) {
    c.send(wire::preface());
    return c.read_more(5s);
  }
  // Opens an HTTP/2 connection and sends a whole first request, which earns
  // it its slot; true once the answer's headers have come.
  bool earn_http2(RawClient& c) {
    if (!open_http2(c)) return false;
    c.send(wire::request(1, "GET", "/hello"));
    return qarno::testing::eventually([&] {
      c.read_more(100ms);
      return wire::count(c.received(), wire::kHeaders, 1) > 0;
    });
  }
  // A PING on an HTTP/2 connection; true when its acknowledgement comes.
  static bool pings(RawClient& c) {
    c.clear();
    c.send(std::string("\0\0\x08\x06\0\0\0\0\0", 9) + "ping1234");
    const std::string ack = std::string("\0\0\x08\x06\x01\0\0\0\0", 9) + "ping1234";
    return c.read_until(ack).find(ack) != std::string::npos;
  }
};

// With the table full, a newcomer takes the slot of the oldest connection
// that has not yet sent a whole first request, whatever that one is doing.
struct UnearnedCase {
  const char* name;
  std::string sent;
};
void PrintTo(const UnearnedCase& c, std::ostream* os) { *os << c.name; }

class FullOfUnearned : public ConnectionTable, public ::testing::WithParamInterface<UnearnedCase> {};

TEST_P(FullOfUnearned, TheOldestMakesRoomForEachNewcomer) {
  start_small();
  std::vector<std::unique_ptr<RawClient>> held;
  for (int i = 0; i < 8; ++i) {
    held.push_back(std::make_unique<RawClient>(port_));
    if (!GetParam().sent.empty()) held.back()->send(GetParam().sent);
  }
  for (int k = 0; k < 3; ++k) {
    ASSERT_TRUE(qarno::testing::eventually([&] { return counters_->open.load() == 8; }));
    EXPECT_EQ(qarno::testing::simple_request(port_, "GET", "/hello").body, "hello") << k;
    EXPECT_TRUE(held[k]->wait_closed(5s)) << "the oldest made room: " << k;
    // Once the answered newcomer has gone, the table is filled again.
    ASSERT_TRUE(qarno::testing::eventually([&] { return counters_->open.load() == 7; }));
    held.push_back(std::make_unique<RawClient>(port_));
    if (!GetParam().sent.empty()) held.back()->send(GetParam().sent);
  }
  EXPECT_EQ(counters_->evicted.load(), 3u) << "one for each newcomer";
  EXPECT_EQ(counters_->refused.load(), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    HttpServerTest, FullOfUnearned,
    ::testing::Values(UnearnedCase{"Nothing", ""}, UnearnedCase{"PartOfTheHttp2Preface", "PRI * HTTP/2.0\r\n"},
                      UnearnedCase{"AnUnfinishedRequestHead", "GET /hello HTTP/1.1\r\nHo"},
                      // HTTP/2 earns with a complete request as HTTP/1.1 does.
                      UnearnedCase{"TheHttp2PrefaceSettingsAndPings",
                                   wire::preface() + wire::ping() +
                                       wire::ping("another!")},
                      UnearnedCase{"AHeadWithoutItsBody", "POST /echo HTTP/1.1\r\nContent-Length: 9\r\n\r\n"}),
    [](const ::testing::TestParamInfo<UnearnedCase>& info) { return std::string(info.param.name); });

TEST_F(ConnectionTable, AConnectionThatEarnedItsSlotIsNeverTheOneClosed) {
  start_small();
  RawClient keeper(port_);
  ASSERT_TRUE(answers(keeper));
  RawClient h2(port_);
  ASSERT_TRUE(earn_http2(h2));
  // Twenty connections that send nothing, one after another: each one past
  // the sixth takes the slot of the oldest of them, which is closed before
  // the next one comes.
  std::vector<std::unique_ptr<RawClient>> idle;
  for (std::size_t i = 0; i < 20; ++i) {
    idle.push_back(std::make_unique<RawClient>(port_));
    ASSERT_TRUE(qarno::testing::eventually(
        [&] { return counters_->accepted.load() == 3 + i && counters_->open.load() == std::min<std::size_t>(3 + i, 8); }));
  }
  EXPECT_EQ(counters_->evicted.load(), 14u);
  for (int i = 0; i < 14; ++i) EXPECT_TRUE(idle[i]->wait_closed(5s)) << i;
  EXPECT_TRUE(answers(keeper)) << "the keep-alive connection still serves";
  EXPECT_TRUE(pings(h2)) << "the HTTP/2 connection still serves";
}

// Evicted connections close on their own loops. While as many as the cap
// are still closing (here: their loop is held up), a newcomer waits for one
// of them to go instead of being turned away, and is answered once they
// have.
TEST_F(ConnectionTable, ANewcomerWaitsForRoomWhileEvictedConnectionsAreStillClosing) {
  ServerLimits limits;
  limits.max_connections = 4;
  limits.threads = 1;  // one loop, which the held request stops
  start(limits);
  RawClient holder(port_);
  holder.send("GET /hold HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(qarno::testing::eventually([&] { return gate_->holding.load(); }));
  // Three idle connections fill the table; four more each evict the oldest
  // idle one, which cannot close while the loop is held.
  std::vector<std::unique_ptr<RawClient>> idle;
  for (std::size_t i = 0; i < 7; ++i) {
    idle.push_back(std::make_unique<RawClient>(port_));
    ASSERT_TRUE(qarno::testing::eventually([&] { return counters_->accepted.load() == 2 + i; })) << i;
  }
  ASSERT_TRUE(qarno::testing::eventually([&] { return counters_->evicted.load() == 4u; }));
  EXPECT_EQ(counters_->open.load(), 8u);

  RawClient newcomer(port_);
  newcomer.send("GET /hello HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(qarno::testing::eventually([&] { return counters_->accepted.load() == 9u; }));
  // Time is the point: a refused newcomer would be closed at once.
  EXPECT_FALSE(newcomer.wait_closed(300ms)) << "turned away while the evicted ones were closing";
  EXPECT_EQ(counters_->open.load(), 8u) << "no more than twice the cap";

  gate_->release();
  EXPECT_NE(holder.read_until("held").find("\r\n\r\nheld"), std::string::npos);
  EXPECT_NE(newcomer.read_until("hello").find("\r\n\r\nhello"), std::string::npos) << newcomer.received();
  EXPECT_EQ(counters_->refused.load(), 0u);
  for (int i = 0; i < 4; ++i) EXPECT_TRUE(idle[i]->wait_closed(5s)) << i;
}

TEST_F(ConnectionTable, ANewcomerIsRefusedWhenEverySlotIsEarned) {
  start_small();
  std::vector<std::unique_ptr<RawClient>> keepers;
  for (int i = 0; i < 7; ++i) {
    keepers.push_back(std::make_unique<RawClient>(port_));
    ASSERT_TRUE(answers(*keepers.back()));
  }
  RawClient h2(port_);
  ASSERT_TRUE(earn_http2(h2));

  RawClient newcomer(port_);
  newcomer.send("GET /hello HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_TRUE(newcomer.wait_closed(5s));
  EXPECT_EQ(newcomer.received(), "");
  EXPECT_EQ(counters_->refused.load(), 1u);
  EXPECT_EQ(counters_->evicted.load(), 0u);
  EXPECT_TRUE(answers(*keepers[0]));
  EXPECT_TRUE(pings(h2));
}

// Served files and HTTP/2 streams that cannot move: what a client that
// stops reading or keeps its windows shut may hold.
class StalledClients : public HttpServerTest {
 protected:
  // The file large enough that neither side's socket buffers take it whole.
  void grow_file() { qarno::testing::write_file(file_, std::string(8 << 20, 'f')); }
  // An HTTP/1.1 GET of /file whose reader takes the head and then stops.
  std::unique_ptr<RawClient> stalled_download() {
    auto c = std::make_unique<RawClient>(port_, 4096);
    c->send("GET /file HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_NE(c->read_until("\r\n\r\n").find("Content-Length: 8388608\r\n"), std::string::npos);
    return c;
  }
  // An HTTP/2 connection whose streams get no window at all.
  std::unique_ptr<RawClient> shut_window_http2() {
    auto c = std::make_unique<RawClient>(port_);
    c->send(wire::preface({{wire::kInitialWindowSize, 0}}));
    return c;
  }
  static bool has_headers_for(RawClient& c, std::uint32_t streams) {
    return qarno::testing::eventually([&] {
      c.read_more(50ms);
      for (std::uint32_t id = 1; id < 2 * streams; id += 2)
        if (wire::count(c.received(), wire::kHeaders, id) == 0) return false;
      return true;
    });
  }
  static void replace_file(const std::filesystem::path& file) {
    qarno::testing::write_file(file.string() + ".new", std::string(8 << 20, 'n'));
    std::filesystem::rename(file.string() + ".new", file);
  }
};

TEST_F(StalledClients, FilesAreNotHeldOpenWhileTheirClientsTakeNoData) {
  start();
  grow_file();
  auto download = stalled_download();
  auto streams = shut_window_http2();
  for (std::uint32_t id = 1; id < 100; id += 2) streams->send(wire::request(id, "GET", "/file"));
  ASSERT_TRUE(has_headers_for(*streams, 50)) << "every stream answered its headers";
  EXPECT_EQ(wire::count(streams->received(), wire::kData), 0u) << "no window, no data";
  // This process holds the server's descriptors too. The download opens
  // the file for a moment per chunk until the socket buffers are full, which
  // a busy machine may not have reached yet; a file held while its client
  // takes nothing would be open at every look.
  std::size_t open = 0;
  EXPECT_TRUE(qarno::testing::eventually([&] { return (open = qarno::testing::descriptors_on(file_)) == 0u; }))
      << open << " open beside one download and 50 waiting streams";
}

// The length went out with the head: a file that is replaced while it is
// sent ends the answer instead of sending the other file's bytes under it.
TEST_F(StalledClients, AFileChangedWhileSentEndsItsAnswer) {
  start();
  grow_file();
  auto download = stalled_download();
  auto streams = shut_window_http2();
  streams->send(wire::request(1, "GET", "/file"));
  ASSERT_TRUE(has_headers_for(*streams, 1));
  replace_file(file_);

  EXPECT_TRUE(download->wait_closed(10s)) << "HTTP/1.1: the connection closes";
  const std::string& got = download->received();
  const std::string body = got.substr(got.find("\r\n\r\n") + 4);
  EXPECT_LT(body.size(), std::size_t{8 << 20});
  EXPECT_EQ(body.find('n'), std::string::npos) << "none of the new file's bytes";

  streams->send(wire::window_update(0, 1 << 20) + wire::window_update(1, 1 << 20));
  EXPECT_TRUE(qarno::testing::eventually([&] {
    streams->read_more(50ms);
    return wire::reset_code(streams->received(), 1) >= 0;
  }));
  EXPECT_EQ(wire::reset_code(streams->received(), 1), 2) << "HTTP/2: the stream is reset (INTERNAL_ERROR)";
  EXPECT_EQ(wire::count(streams->received(), wire::kData, 1), 0u);
}

TEST_F(StalledClients, AnHttp2AnswerThatCannotMoveIsResetAfterTheWriteTimeOut) {
  ServerLimits limits;
  limits.write_timeout = 300ms;
  start(limits);
  auto streams = shut_window_http2();
  streams->send(wire::request(1, "GET", "/file"));
  EXPECT_TRUE(qarno::testing::eventually([&] {
    streams->read_more(50ms);
    return wire::reset_code(streams->received(), 1) >= 0;
  })) << "the stream is reset well before the 30 s the connection would idle";
  EXPECT_EQ(wire::reset_code(streams->received(), 1), wire::kCancel);
  streams->clear();
  streams->send(wire::ping());
  EXPECT_NE(streams->read_until("qarnoqrn").find("qarnoqrn"), std::string::npos) << "the connection lives on";
}

// Pings alone are no progress: a connection whose last request was
// answered is closed after the read time-out however often it pings.
TEST_F(StalledClients, PingsAloneDoNotKeepAnHttp2ConnectionOpen) {
  ServerLimits limits;
  limits.read_timeout = 500ms;
  start(limits);
  RawClient c(port_);
  c.send(wire::preface() + wire::request(1, "GET", "/hello"));
  ASSERT_TRUE(has_headers_for(c, 1));
  EXPECT_TRUE(qarno::testing::eventually([&] {
    c.send(wire::ping());
    return c.wait_closed(100ms);
  })) << "closed while pinging every 100 ms";
}

// HTTP/2 request bodies: what one connection may hold of them, how long a
// request may take to arrive, and what a failure inside nghttp2's callbacks
// ends. The client obeys flow control as a library would: it acknowledges
// the server's settings and sends DATA only as far as its windows allow
// (its first bytes, as curl's, before the server's settings have come).
struct Upload {
  std::uint32_t stream;
  std::string body;
  bool declared;  // with a content-length
  // Each DATA frame padded by this many bytes (0: unpadded); the padding
  // takes window as the body does.
  std::uint8_t padding = 0;
  std::string path = "/echo";
  std::size_t sent = 0;
  bool ended = false;
};

class Http2Client {
 public:
  explicit Http2Client(int port) : raw(port) { raw.send(wire::preface()); }
  // Waits up to `wait` for what comes next; takes in the server's settings
  // (acknowledging them), window updates and PINGs (answering them).
  void poll(std::chrono::milliseconds wait) {
    raw.read_more(wait);
    std::size_t consumed = 0;
    for (const auto& f : wire::frames(std::string_view(raw.received()).substr(seen_), &consumed)) {
      if (f.type == wire::kPing && !(f.flags & wire::kAck)) raw.send(wire::frame(wire::kPing, wire::kAck, 0, f.payload));
    }
    seen_ += consumed;
    for (std::size_t n = windows.take(raw.received()); n > 0; --n) raw.send(wire::settings_ack());
  }
  void open(const Upload& u) {
    raw.send(wire::request_head(u.stream, "POST", u.path,
                                u.declared ? std::optional<std::uint64_t>(u.body.size()) : std::nullopt));
  }
  // Sends what the windows allow of the uploads, a frame of each in turn,
  // ending each with its last byte; one answered or reset sends no more.
  void send_round(std::vector<Upload>& uploads) {
    for (bool moved = true; moved;) {
      moved = false;
      for (auto& u : uploads) {
        if (u.ended || done(u.stream)) continue;
        const std::size_t room = windows.room(u.stream);
        const std::size_t overhead = u.padding > 0 ? u.padding + 1u : 0u;
        if (room < overhead) continue;
        const std::size_t n = std::min(room - overhead, u.body.size() - u.sent);
        const bool last = u.sent + n == u.body.size();
        if (n == 0 && !last) continue;
        const std::string_view piece = std::string_view(u.body).substr(u.sent, n);
        raw.send(u.padding > 0 ? wire::padded_data(u.stream, piece, u.padding, last)
                               : wire::data(u.stream, piece, last));
        windows.sent(u.stream, n + overhead);
        u.sent += n;
        u.ended = last;
        moved = true;
      }
    }
  }
  bool answered(std::uint32_t stream) const { return wire::count(raw.received(), wire::kHeaders, stream) > 0; }
  std::int64_t reset_code(std::uint32_t stream) const { return wire::reset_code(raw.received(), stream); }
  bool done(std::uint32_t stream) const { return answered(stream) || reset_code(stream) >= 0; }
  std::string body(std::uint32_t stream) const { return wire::body(raw.received(), stream); }
  // Sends the uploads until each is answered or reset (or the wait ends);
  // the most bytes that were ever sent on streams not yet answered.
  std::size_t drive(std::vector<Upload>& uploads) {
    std::size_t most = 0;
    qarno::testing::eventually([&] {
      send_round(uploads);
      std::size_t unanswered = 0;
      for (const auto& u : uploads)
        if (!done(u.stream)) unanswered += u.sent;
      most = std::max(most, unanswered);
      poll(20ms);
      return std::all_of(uploads.begin(), uploads.end(), [&](const Upload& u) { return done(u.stream); });
    });
    return most;
  }

  RawClient raw;
  wire::SendWindows windows;

 private:
  std::size_t seen_ = 0;  // bytes of what came already looked at for PINGs
};

using Http2RequestBodies = HttpServerTest;

// Uploads opened at once on one connection, with and without a length,
// some too long, all answered: one after another, so that the bytes the
// server holds of them (all a client has sent on streams not yet answered)
// never exceed one body and 64 KiB.
TEST_F(Http2RequestBodies, UploadsOnOneConnectionCompleteInTurnWithinItsBudget) {
  start();
  constexpr std::size_t kLimit = 1 << 20;
  std::vector<Upload> uploads = {
      {1, std::string(kLimit, 'a'), true},       {3, std::string(kLimit, 'b'), false},
      {5, std::string(300000, 'c'), true},       {7, std::string(200000, 'd'), false},
      {9, std::string(kLimit + 1, 'e'), false},  {11, std::string(kLimit + 1, 'f'), true},
  };
  Http2Client c(port_);
  for (const auto& u : uploads) c.open(u);
  const std::size_t most = c.drive(uploads);
  const std::map<std::uint32_t, std::string> answers = {
      {1, "1048576:aaaaaaaaaaaaaaaa"}, {3, "1048576:bbbbbbbbbbbbbbbb"}, {5, "300000:cccccccccccccccc"},
      {7, "200000:dddddddddddddddd"},  {9, "Request body too large"},   {11, "Request body too large"}};
  for (const auto& [stream, answer] : answers) {
    // The 413 by its content-length goes out before its body is whole: its
    // stream is then ended. The other ends with the body the client sent.
    const std::int64_t reset = stream == 11 ? std::int64_t{wire::kNoError} : -1;
    EXPECT_TRUE(qarno::testing::eventually([&] {
      c.poll(20ms);
      return c.body(stream) == answer && c.reset_code(stream) == reset;
    })) << stream << ": " << c.body(stream) << ", reset " << c.reset_code(stream);
  }
  std::cout << "[ measure  ] at most " << most << " bytes sent on unanswered streams" << std::endl;
  EXPECT_LE(most, kLimit + 64 * 1024);
}

// A request whose body does not arrive whole within the read time-out of
// its HEADERS is reset, whether it got window or waited for it, while the
// connection goes on (its GETs keep it from idling); its share of the
// budget comes back.
TEST_F(Http2RequestBodies, ARequestNotWholeWithinTheReadTimeOutIsResetAndGivesItsShareBack) {
  ServerLimits limits;
  limits.read_timeout = 2s;
  start(limits);
  Http2Client c(port_);
  std::vector<Upload> unfinished = {{1, std::string(1000, 'u'), false}, {3, std::string(10, 'v'), true}};
  const auto opened = std::chrono::steady_clock::now();
  for (const auto& u : unfinished) c.open(u);
  c.raw.send(wire::data(1, unfinished[0].body));  // in the default window; never ended
  std::uint32_t next = 5;
  std::vector<std::uint32_t> gets;
  auto last_get = opened;
  const bool reset = qarno::testing::eventually(
      [&] {
        if (std::chrono::steady_clock::now() - last_get >= 200ms) {
          c.raw.send(wire::request(next, "GET", "/hello"));
          gets.push_back(next);
          next += 2;
          last_get = std::chrono::steady_clock::now();
        }
        c.poll(20ms);
        return c.reset_code(1) >= 0 && c.reset_code(3) >= 0;
      },
      15s);
  const auto took = std::chrono::steady_clock::now() - opened;
  ASSERT_TRUE(reset) << "no reset within 15 s";
  EXPECT_GE(took, limits.read_timeout) << "not before the time-out";
  EXPECT_EQ(c.reset_code(1), wire::kCancel);
  EXPECT_EQ(c.reset_code(3), wire::kCancel);
  for (auto id : gets) {
    EXPECT_TRUE(qarno::testing::eventually([&] {
      c.poll(20ms);
      return c.body(id) == "hello";
    })) << "GET on stream " << id;
  }
  std::vector<Upload> whole = {{next, std::string(1 << 20, 'w'), true}};
  c.open(whole[0]);
  c.drive(whole);
  EXPECT_EQ(c.body(next), "1048576:wwwwwwwwwwwwwwww") << "the budget is whole again";
}

// An answer that has gone out whole while its request body is still
// arriving (413, by its content-length or as the body passes the limit)
// ends the stream with NO_ERROR at once, so that the client stops sending
// and the stream's slot is free; the connection goes on with a whole upload.
struct EarlyAnswerCase {
  const char* name;
  bool declared;
};

class EarlyAnswer : public HttpServerTest, public ::testing::WithParamInterface<EarlyAnswerCase> {};

TEST_P(EarlyAnswer, EndsTheStreamOnceTheAnswerHasGoneOut) {
  ServerLimits limits;
  limits.read_timeout = 60s;  // no reset of a late request may stand in
  start(limits);
  Http2Client c(port_);
  // Longer than the window it is given, so it cannot end.
  std::vector<Upload> big = {{1, std::string(2 << 20, 'b'), GetParam().declared}};
  c.open(big[0]);
  c.drive(big);
  ASSERT_TRUE(qarno::testing::eventually([&] {
    c.poll(20ms);
    return c.reset_code(1) >= 0;
  }, 10s)) << "the stream never ended";
  EXPECT_EQ(c.reset_code(1), wire::kNoError);
  EXPECT_EQ(c.body(1), "Request body too large");
  std::vector<Upload> whole = {{3, std::string(1 << 20, 'w'), true}};
  c.open(whole[0]);
  c.drive(whole);
  EXPECT_EQ(c.body(3), "1048576:wwwwwwwwwwwwwwww");
}

INSTANTIATE_TEST_SUITE_P(Http2RequestBodies, EarlyAnswer,
                         ::testing::Values(EarlyAnswerCase{"DeclaredTooLong", true},
                                           EarlyAnswerCase{"TooLongAsItArrives", false}),
                         [](const auto& info) { return std::string(info.param.name); });

// Padding takes window as body does: a padded upload completes like an
// unpadded one, and the bytes the server holds stay within its budget.
TEST_F(Http2RequestBodies, PaddedUploadsCompleteWithinTheBudget) {
  start();
  constexpr std::size_t kLimit = 1 << 20;
  std::vector<Upload> uploads = {
      {1, std::string(1000, 'a'), true, 10},
      {3, std::string(300000, 'b'), true, 255},
      {5, std::string(kLimit, 'c'), false, 100},
      {7, std::string(5, 'd'), true, 1},
  };
  Http2Client c(port_);
  for (const auto& u : uploads) c.open(u);
  const std::size_t most = c.drive(uploads);
  const std::map<std::uint32_t, std::string> answers = {{1, "1000:aaaaaaaaaaaaaaaa"},
                                                        {3, "300000:bbbbbbbbbbbbbbbb"},
                                                        {5, "1048576:cccccccccccccccc"},
                                                        {7, "5:ddddd"}};
  for (const auto& [stream, answer] : answers) {
    EXPECT_TRUE(qarno::testing::eventually([&] {
      c.poll(20ms);
      return c.body(stream) == answer;
    })) << stream << ": " << c.body(stream) << " reset " << c.reset_code(stream);
  }
  EXPECT_LE(most, kLimit + 64 * 1024);
}

// An upload queued behind another whose handler takes longer than the read
// time-out: its waiting for the window the first one's body holds is not
// counted, so it is answered, not cancelled.
TEST_F(Http2RequestBodies, AQueuedUploadIsNotLateForWaitingItsTurn) {
  ServerLimits limits;
  limits.read_timeout = 2s;
  start(limits);
  Http2Client c(port_);
  std::vector<Upload> uploads = {{1, std::string(900000, 'f'), true, 0, "/late-echo"},
                                 {3, std::string(300000, 's'), true}};
  for (const auto& u : uploads) c.open(u);
  c.drive(uploads);
  EXPECT_EQ(c.reset_code(3), -1);
  EXPECT_EQ(c.body(1), "900000");
  EXPECT_EQ(c.body(3), "300000:ssssssssssssssss");
}

// Uploads sent side by side on one connection, each over a longer time
// than the read time-out though all of them together take less than twice
// that: the connection's receive time is shared among the uploads that
// could send, so each is charged its part and all are answered.
TEST_F(Http2RequestBodies, UploadsSentSideBySideShareTheReceiveTime) {
  ServerLimits limits;
  limits.read_timeout = 2s;
  start(limits);
  Http2Client c(port_);
  std::vector<Upload> uploads;
  for (std::uint32_t id = 1; id <= 7; id += 2) uploads.push_back({id, std::string(60000, static_cast<char>('a' + id)), true});
  for (const auto& u : uploads) c.open(u);
  // Each upload's bytes go out evenly over 3.2 s, counted from the clock,
  // so a client held up by a busy machine catches up and takes no longer.
  constexpr auto kSpread = 3200ms;
  const auto began = std::chrono::steady_clock::now();
  const bool done = qarno::testing::eventually(
      [&] {
        const double part = std::min(1.0, std::chrono::duration<double>(std::chrono::steady_clock::now() - began) /
                                              std::chrono::duration<double>(kSpread));
        for (auto& u : uploads) {
          if (u.ended || c.done(u.stream)) continue;
          const auto due = static_cast<std::size_t>(part * static_cast<double>(u.body.size()));
          const std::size_t n = std::min(c.windows.room(u.stream), due - std::min(due, u.sent));
          const bool last = u.sent + n == u.body.size();
          if (n == 0 && !last) continue;
          c.raw.send(wire::data(u.stream, std::string_view(u.body).substr(u.sent, n), last));
          c.windows.sent(u.stream, n);
          u.sent += n;
          u.ended = last;
        }
        c.poll(20ms);
        return std::all_of(uploads.begin(), uploads.end(), [&](const Upload& u) { return c.done(u.stream); });
      },
      20s);
  const auto took = std::chrono::steady_clock::now() - began;
  ASSERT_TRUE(done) << "not all answered or reset within 20 s";
  EXPECT_GT(took, limits.read_timeout) << "each took longer than the read time-out";
  for (const auto& u : uploads) {
    EXPECT_EQ(c.reset_code(u.stream), -1) << "stream " << u.stream;
    EXPECT_EQ(c.body(u.stream), "60000:" + u.body.substr(0, 16)) << "stream " << u.stream;
  }
}

// Two uploads on one connection whose bodies take 2.55 s each to cross the
// client's link, with a read time-out of 3 s: one connection sends them one
// after the other, another side by side, three bytes of the first to one
// of the second. Each upload is charged the time its own bytes take, not
// the time the other's take before or beside it, so all are answered. On
// a third connection, beside two sent in turn, an upload that sent a
// little and stopped with its window open is charged nothing while they
// send and all the time after: it is cancelled no later than the read
// time-out after they end.
TEST_F(Http2RequestBodies, EachUploadIsChargedTheTimeItsOwnBytesTake) {
  ServerLimits limits;
  limits.read_timeout = 3s;
  start(limits);
  constexpr std::size_t kSize = 48000;
  constexpr double kRate = kSize / 2.55;  // bytes a second
  wire::PacedUploads in_turn(port_, "/echo", kSize, kRate, {1, 0});
  wire::PacedUploads side_by_side(port_, "/echo", kSize, kRate, {3, 1});
  wire::PacedUploads beside_stalled(port_, "/echo", kSize, kRate, {1, 0}, 1000);
  EXPECT_TRUE(qarno::testing::eventually(
      [&] {
        in_turn.step(5ms);
        side_by_side.step(5ms);
        beside_stalled.step(5ms);
        return in_turn.finished() && side_by_side.finished() && beside_stalled.finished();
      },
      30s));
  std::cout << "[ measure  ] in turn: " << in_turn.report() << std::endl;
  std::cout << "[ measure  ] 3:1: " << side_by_side.report() << std::endl;
  std::cout << "[ measure  ] in turn beside one that stopped: " << beside_stalled.report() << std::endl;
  EXPECT_TRUE(in_turn.all_answered()) << "in turn: " << in_turn.report();
  EXPECT_TRUE(side_by_side.all_answered()) << "3:1: " << side_by_side.report();
  EXPECT_TRUE(beside_stalled.all_answered()) << beside_stalled.report();
  EXPECT_EQ(beside_stalled.stalled_reset(), wire::kCancel) << beside_stalled.report();
  const auto sent = beside_stalled.last_finished();
  const auto stalled = beside_stalled.stalled_finished();
  ASSERT_TRUE(sent && stalled) << beside_stalled.report();
  EXPECT_LE(*stalled - *sent, limits.read_timeout + 1s) << beside_stalled.report();
}

// A client that opens uploads and sends nothing (it acknowledges what the
// server sends): the first ones are given window and keep it unused, the
// others wait for window behind them. Once the connection has been quiet
// for the read time-out every upload is cancelled, the waiting ones too,
// and the connection, idle, closes after them; not one pair of uploads per
// read time-out.
TEST_F(Http2RequestBodies, AClientThatSendsNothingHasAllItsUploadsCancelledAtOnce) {
  ServerLimits limits;
  limits.read_timeout = 1s;
  start(limits);
  Http2Client c(port_);
  std::string heads = wire::request(1, "GET", "/hello");
  std::vector<std::uint32_t> uploads;
  for (std::uint32_t id = 3; id <= 41; id += 2) {
    heads += wire::request_head(id, "POST", "/echo");
    uploads.push_back(id);
  }
  const auto opened = std::chrono::steady_clock::now();
  c.raw.send(heads);
  bool closed = false;
  EXPECT_TRUE(qarno::testing::eventually(
      [&] {
        c.poll(20ms);
        closed = c.raw.wait_closed(10ms);
        return closed;
      },
      15s))
      << "the connection stays open";
  const auto took = std::chrono::steady_clock::now() - opened;
  EXPECT_EQ(c.body(1), "hello");
  for (const auto id : uploads) EXPECT_EQ(c.reset_code(id), wire::kCancel) << "stream " << id;
  EXPECT_LT(took, 4 * limits.read_timeout) << "all at once, not a pair per read time-out ("
                                           << uploads.size() / 2 << " of them)";
}

// A late request that is its connection's only activity is cancelled, and
// the idle connection closes after that, so the client learns why.
TEST_F(Http2RequestBodies, ALateRequestAloneIsCancelledBeforeItsConnectionCloses) {
  ServerLimits limits;
  limits.read_timeout = 500ms;
  start(limits);
  Http2Client c(port_);
  c.raw.send(wire::request_head(1, "POST", "/echo", 10) + wire::data(1, "abc"));
  bool closed = false;
  EXPECT_TRUE(qarno::testing::eventually([&] {
    c.poll(20ms);
    closed = closed || c.raw.wait_closed(1ms);
    return c.reset_code(1) >= 0 || closed;
  }, 10s));
  EXPECT_EQ(c.reset_code(1), wire::kCancel) << (closed ? "closed without it" : "neither");
  EXPECT_TRUE(c.raw.wait_closed(10s)) << "then the idle connection closes";
}

// An answer that cannot move while its request is still late: both
// time-outs fall in one tick, and the stream is reset once.
TEST_F(Http2RequestBodies, AStreamIsResetOnceWhenItsTimeOutsFallTogether) {
  ServerLimits limits;
  limits.read_timeout = 500ms;
  limits.write_timeout = 500ms;
  start(limits);
  RawClient c(port_);
  c.send(wire::preface({{wire::kInitialWindowSize, 0}}) + wire::settings_ack() +
         wire::request_head(1, "POST", "/echo", 2 << 20));
  ASSERT_TRUE(qarno::testing::eventually([&] {
    c.read_more(20ms);
    return wire::reset_code(c.received(), 1) >= 0;
  }, 10s));
  c.send(wire::ping());
  c.read_until("qarnoqrn");
  EXPECT_EQ(wire::count(c.received(), wire::kRstStream, 1), 1u);
  EXPECT_EQ(wire::reset_code(c.received(), 1), wire::kCancel);
}

// Memory runs out while a body is kept (inside nghttp2's data callback):
// that stream is reset, and the connection, with a request still running
// on it, goes on. Nothing may unwind through nghttp2, and nothing of the
// connection may be freed under its handler, writer or watchdog.
TEST_F(Http2RequestBodies, AnAllocationFailingInsideACallbackResetsOnlyItsStream) {
  start();
  Http2Client c(port_);
  c.raw.send(wire::request(1, "GET", "/slow"));
  ASSERT_TRUE(qarno::testing::eventually([&] { return slow_started_->load() == 1; }));
  std::vector<Upload> upload = {{3, std::string(1 << 20, 'x'), true}};
  c.open(upload[0]);
  {
    // Only the body's growth asks for this much.
    qarno::testing::FailingAllocations failing(512 * 1024);
    c.drive(upload);
  }
  EXPECT_EQ(c.reset_code(3), wire::kInternalError);
  EXPECT_TRUE(qarno::testing::eventually([&] {
    c.poll(20ms);
    return slow_finished_->load() == 1 && c.body(1) == "slow";
  })) << "the request running meanwhile is answered on the same connection";
  c.raw.send(wire::request(5, "GET", "/hello"));
  EXPECT_TRUE(qarno::testing::eventually([&] {
    c.poll(20ms);
    return c.body(5) == "hello";
  })) << "and the connection takes more";
  EXPECT_EQ(qarno::testing::simple_request(port_, "GET", "/hello").body, "hello");
}

// The same over HTTP/1.1, where the body grows inside Beast's read: its
// connection closes without an answer, and the server goes on.
TEST_F(HttpServerTest, AnAllocationFailingWhileABodyIsReadClosesOnlyItsConnection) {
  start();
  const std::string request =
      "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 1048576\r\n\r\n" + std::string(1 << 20, 'x');
  RawClient c(port_);
  {
    qarno::testing::FailingAllocations failing(512 * 1024);
    c.send(request);
    EXPECT_TRUE(c.wait_closed(10s));
  }
  EXPECT_EQ(c.received(), "");
  EXPECT_EQ(qarno::testing::simple_request(port_, "GET", "/hello").body, "hello");
}

TEST_F(HttpServerTest, HeadAnswersTheLengthWithoutABodyAndFilesAreSentWhole) {
  start();
  RawClient c(port_);
  c.send("HEAD /hello HTTP/1.1\r\nHost: x\r\n\r\nHEAD /file HTTP/1.1\r\nHost: x\r\n\r\nGET /file HTTP/1.1\r\nHost: x\r\n\r\n");
  auto got = c.read_until(std::string(100000, 'f'));
  EXPECT_EQ(got.find("hello"), std::string::npos) << "no body for HEAD";
  auto first = got.find("Content-Length: 5\r\n");
  auto second = got.find("Content-Length: 100000\r\n");
  EXPECT_NE(first, std::string::npos) << got.substr(0, 300);
  EXPECT_NE(second, std::string::npos);
  EXPECT_NE(got.find("Content-Length: 100000\r\n", second + 1), std::string::npos) << "GET repeats the length";
  EXPECT_EQ(got.size() - got.rfind("\r\n\r\n") - 4, 100000u) << "the file body once, for the GET only";
}

TEST_F(HttpServerTest, ExpectContinueGetsAnInterimAnswerBeforeTheBody) {
  start();
  RawClient c(port_);
  c.send("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\nExpect: 100-continue\r\n\r\n");
  EXPECT_NE(c.read_until("\r\n\r\n").find("HTTP/1.1 100 Continue\r\n"), std::string::npos) << c.received();
  c.send("wxyz");
  EXPECT_NE(c.read_until("4:wxyz").find("4:wxyz"), std::string::npos) << c.received();
}

TEST_F(HttpServerTest, HandlersSeeThePeerAddress) {
  start();
  RawClient c(port_);
  c.send("GET /peer HTTP/1.0\r\n\r\n");
  EXPECT_TRUE(c.wait_closed(5s)) << "HTTP/1.0 without keep-alive closes";
  EXPECT_NE(c.received().find("\r\n\r\n127.0.0.1:"), std::string::npos) << c.received();
}

TEST_F(HttpServerTest, ShutDownClosesIdleConnectionsAndLetsRunningRequestsFinish) {
  start();
  RawClient idle(port_);
  idle.send("GET /hello HTTP/1.1\r\nHost: x\r\n\r\n");
  idle.read_until("hello");
  RawClient busy(port_);
  busy.send("GET /slow HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(qarno::testing::eventually([&] { return slow_started_->load() == 1; }));
  shutdown_.cancel();
  EXPECT_TRUE(idle.wait_closed(5s));
  EXPECT_TRUE(busy.wait_closed(5s));
  EXPECT_NE(busy.received().find("Connection: close"), std::string::npos) << busy.received();
  EXPECT_NE(busy.received().find("\r\n\r\nslow"), std::string::npos);
  EXPECT_EQ(done_.wait_for(5s), std::future_status::ready);
  EXPECT_THROW(RawClient late(port_), std::runtime_error) << "no longer accepting";
}

// The cap must be reachable under the open-files limit, or the table never
// fills and idle connections take every descriptor instead.
TEST(ConnectionCap, FitsTheOpenFilesLimitBesideEverythingElse) {
  struct Case {
    std::uint64_t limit;
    std::size_t in_use, bridges;
    std::size_t want;
  };
  constexpr std::size_t r = DescriptorBudget::kReserve;
  const Case cases[] = {
      {20000, 50, 64, 1024},                          // room to spare
      {2 * 1024 + 50 + 64 + r, 50, 64, 1024},         // exactly enough
      {2 * 1024 + 50 + 64 + r - 1, 50, 64, 1023},     // one descriptor short
      {1024, 50, 0, (1024 - 50 - r) / 2},             // the usual soft limit
      {1024, 50, 2 * 32, (1024 - 50 - 64 - r) / 2},   // ... with two bridges
      {400, 50, 64, kMinConnectionCap},               // hardly any room: the floor
      {100, 50, 64, kMinConnectionCap},               // less than the rest needs
      {0, 50, 64, 1024},                              // unknown limit: left alone
      {~std::uint64_t{0}, 50, 64, 1024},              // unlimited
  };
  for (const auto& c : cases) {
    const DescriptorBudget budget{.limit = c.limit, .in_use = c.in_use, .other_servers = c.bridges};
    const std::size_t cap = fit_connection_cap(1024, budget);
    EXPECT_EQ(cap, c.want) << "limit " << c.limit << ", bridges " << c.bridges;
    if (cap > kMinConnectionCap && c.limit != 0) {
      EXPECT_LE(2 * cap + c.in_use + c.bridges + r, c.limit) << c.limit;
    }
  }
  // A cap asked below the floor is kept, whatever the limit.
  EXPECT_EQ(fit_connection_cap(4, DescriptorBudget{.limit = 100, .in_use = 50}), 4u);
}

TEST(BindListener, ReportsWhyNoAddressBinds) {
  asio::io_context io;
  auto bind = [&](std::string listen) {
    auto f = asio::co_spawn(io, bind_listener(std::move(listen)), asio::use_future);
    io.restart();
    io.run();
    return f.get();
  };
  auto taken = bind("127.0.0.1:0");
  ASSERT_TRUE(taken.has_value());
  auto again = bind("127.0.0.1:" + std::to_string(taken->port()));
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().kind(), BindError::Kind::Io);
  EXPECT_EQ(again.error().to_string(), "Address already in use");

  EXPECT_EQ(bind("127.0.0.1").error().to_string(), "invalid socket address");
  EXPECT_EQ(bind("127.0.0.1:http").error().to_string(), "invalid port value");
  EXPECT_EQ(bind("127.0.0.1:65536").error().to_string(), "invalid port value");
  EXPECT_EQ(bind("no-such-host.invalid:80").error().kind(), BindError::Kind::Resolve);

  auto localhost = bind("localhost:0");
  ASSERT_TRUE(localhost.has_value()) << localhost.error().to_string();
  auto v6 = bind("[::1]:0");
  if (v6) {
    EXPECT_TRUE(v6->local_address().starts_with("[::1]:")) << v6->local_address();
  }
}

}  // namespace
}  // namespace qarno::server::http

namespace qarno::server::http {
namespace {

// Runs a command line; its standard output.
std::string run_command(const std::string& command) {
  std::string out;
  FILE* p = ::popen(command.c_str(), "r");
  if (!p) return out;
  char chunk[4096];
  std::size_t n;
  while ((n = std::fread(chunk, 1, sizeof chunk, p)) > 0) out.append(chunk, n);
  ::pclose(p);
  return out;
}

// HTTP/2 over plain TCP, spoken by independent clients: curl (prior
// knowledge and the Upgrade path) and nghttp (several streams at once).
class Http2Test : public HttpServerTest {
 protected:
  std::string url(const std::string& path) { return "http://127.0.0.1:" + std::to_string(port_) + path; }
  std::string curl(const std::string& args) {
    return run_command("curl -s -S --max-time 10 " + args + " 2>&1");
  }
};

TEST_F(Http2Test, PriorKnowledgeAndUpgradeReachTheRouter) {
  start();
  EXPECT_EQ(curl("--http2-prior-knowledge -w ' %{http_version} %{http_code}' " + url("/hello")), "hello 2 200");
  EXPECT_EQ(curl("--http2-prior-knowledge -w ' %{http_version} %{http_code}' -d abc " + url("/echo")),
            "3:abc 2 200");
  EXPECT_EQ(curl("--http2-prior-knowledge -w ' %{http_code}' " + url("/nowhere")), " 404");
  // The Upgrade path: the upgrading request is answered over HTTP/2 as
  // stream 1, and the connection then carries the next request.
  EXPECT_EQ(curl("--http2 -w '%{http_version} %{http_code} %{num_connects}\\n' -o /dev/null " + url("/hello") +
                 " -o /dev/null " + url("/peer")),
            "2 200 1\n2 200 0\n");
  EXPECT_NE(curl("--http2-prior-knowledge -I " + url("/file")).find("\r\ncontent-length: 100000\r\n"),
            std::string::npos);
}

// An HTTP/1.1 request asking to switch to h2c (HTTP2-Settings: one
// setting, 100 concurrent streams).
std::string upgrade_request(const std::string& method, const std::string& target, const std::string& body = {}) {
  return method + " " + target +
         " HTTP/1.1\r\nHost: x\r\nConnection: Upgrade, HTTP2-Settings\r\nUpgrade: h2c\r\n"
         "HTTP2-Settings: AAMAAABk\r\n" +
         (body.empty() ? "" : "Content-Length: " + std::to_string(body.size()) + "\r\n") + "\r\n" + body;
}

// After the 101 a client reads into the buffer it read the 101 with until
// it has sent its own preface (curl's holds 32 KiB and fails the transfer
// when more comes): the hub sends its SETTINGS and holds the upgrading
// request's answer until the client's preface is in. A client that never
// sends one sees nothing more before its idle connection closes; one that
// does has its request (a body with it) answered on stream 1.
using Http2Upgrade = HttpServerTest;

TEST_F(Http2Upgrade, TheAnswerWaitsForTheClientsPreface) {
  ServerLimits limits;
  limits.read_timeout = 500ms;
  start(limits);
  RawClient silent(port_);
  silent.send(upgrade_request("GET", "/file"));
  RawClient c(port_);
  c.send(upgrade_request("POST", "/echo", "abc"));
  const std::string head = c.read_until("\r\n\r\n");
  ASSERT_TRUE(head.starts_with("HTTP/1.1 101 ")) << head;
  c.send(wire::preface() + wire::settings_ack());
  EXPECT_TRUE(qarno::testing::eventually([&] {
    c.read_more(20ms);
    return wire::body(std::string_view(c.received()).substr(head.find("\r\n\r\n") + 4), 1) == "3:abc";
  })) << "the upgrading request answered once the preface is in";

  EXPECT_TRUE(silent.wait_closed(10s)) << "the connection without a preface closes as idle";
  const std::string& got = silent.received();
  ASSERT_TRUE(got.starts_with("HTTP/1.1 101 ")) << got.substr(0, 200);
  const auto frames = wire::frames(std::string_view(got).substr(got.find("\r\n\r\n") + 4));
  ASSERT_EQ(frames.size(), 1u) << "our SETTINGS and nothing else; frame 2 of type "
                               << (frames.size() > 1 ? int{frames[1].type} : -1);
  EXPECT_EQ(frames[0].type, wire::kSettings);
}

// Trailers end a body; they are no part of the request's header section:
// a field that comes in them never reaches the handler (a content-type
// there does not make a body JSON, a content-length there is none the body
// was held to), and pseudo-headers or a content-length that disagrees with
// the body reset the stream (PROTOCOL_ERROR).
struct TrailerCase {
  const char* name;
  std::vector<std::pair<std::string, std::string>> trailers;
  std::optional<std::uint64_t> declared;  // the content-length of the request's HEADERS
  std::int64_t reset;                     // -1: answered
};

void PrintTo(const TrailerCase& c, std::ostream* os) { *os << c.name; }

class Http2Trailers : public HttpServerTest, public ::testing::WithParamInterface<TrailerCase> {};

TEST_P(Http2Trailers, NeverReachTheHandlerAsHeaders) {
  start();
  Http2Client c(port_);
  const auto& param = GetParam();
  c.raw.send(wire::request_head(1, "POST", "/headers", param.declared) + wire::data(1, "abc") +
             wire::trailers(1, param.trailers));
  ASSERT_TRUE(qarno::testing::eventually([&] {
    c.poll(20ms);
    return c.done(1) && (c.reset_code(1) >= 0 || c.body(1).ends_with("abc"));
  })) << "neither answered nor reset";
  EXPECT_EQ(c.reset_code(1), param.reset);
  if (param.reset < 0) {
    const std::string declared = param.declared ? "content-length=" + std::to_string(*param.declared) + "\n" : "";
    EXPECT_EQ(c.body(1), "host=127.0.0.1\n" + declared + "\nabc");
  }
}

INSTANTIATE_TEST_SUITE_P(
    Http2RequestBodies, Http2Trailers,
    ::testing::Values(
        TrailerCase{"ContentType", {{"content-type", "application/json"}}, std::nullopt, -1},
        TrailerCase{"ContentLengthOfTheBody", {{"content-length", "3"}}, std::nullopt, -1},
        TrailerCase{"OtherFields", {{"x-checksum", "900150983cd24fb0"}, {"host", "elsewhere"}}, 3, -1},
        TrailerCase{"ContentLengthBeyondTheBody", {{"content-length", "5"}}, std::nullopt, wire::kProtocolError},
        TrailerCase{"ContentLengthTwice", {{"content-length", "3"}}, 3, wire::kProtocolError},
        TrailerCase{"PseudoHeader", {{":path", "/hello"}}, std::nullopt, wire::kProtocolError}),
    [](const auto& info) { return std::string(info.param.name); });

// The trailers ending a chunked HTTP/1.1 body are dropped as HTTP/2's are,
// and the connection goes on; but a Content-Length or Transfer-Encoding
// among them contradicts the chunked framing the body came in (a client
// fault): the request is answered 400 and the connection closed, whatever
// the body was.
struct ChunkedTrailerCase {
  const char* name;
  const char* trailer;
  bool refused;
};

class Http11Trailers : public HttpServerTest, public ::testing::WithParamInterface<ChunkedTrailerCase> {};

TEST_P(Http11Trailers, AreDroppedUnlessTheyContradictTheFraming) {
  start();
  RawClient c(port_);
  c.send(std::string("POST /headers HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n") +
         GetParam().trailer + "\r\n\r\n");
  if (GetParam().refused) {
    EXPECT_TRUE(c.wait_closed(5s)) << "the connection closes";
    EXPECT_TRUE(c.received().starts_with("HTTP/1.1 400 ")) << c.received();
    return;
  }
  const std::string answer = c.read_until("\n\nabc");
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 ")) << answer;
  EXPECT_NE(answer.find("\r\n\r\nhost=x\ntransfer-encoding=chunked\n\nabc"), std::string::npos)
      << "the header section alone: " << answer;
  c.clear();
  c.send("GET /hello HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_NE(c.read_until("hello").find("hello"), std::string::npos) << "the connection goes on";
}

INSTANTIATE_TEST_SUITE_P(
    HttpServerTest, Http11Trailers,
    ::testing::Values(ChunkedTrailerCase{"OtherFields", "X-Checksum: 900150983cd24fb0\r\nHost: elsewhere", false},
                      ChunkedTrailerCase{"ContentLength", "Content-Length: 3", true},
                      ChunkedTrailerCase{"TransferEncoding", "Transfer-Encoding: chunked", true}),
    [](const auto& info) { return std::string(info.param.name); });

// A served file goes out over HTTP/2 in reads as large as HTTP/1.1's (one
// open and identity check each), not one read per DATA frame: a 1 MiB
// download costs the server about as many read calls over either protocol
// (the process's count, /proc/self/io; the clients here receive with
// recv, which it does not count).
std::uint64_t read_calls() {
  std::istringstream io(qarno::testing::read_file("/proc/self/io"));
  std::string key;
  std::uint64_t value = 0;
  while (io >> key >> value) {
    if (key == "syscr:") return value;
  }
  return 0;
}

TEST_F(HttpServerTest, ServedFilesAreReadInChunksAsLargeOverHttp2AsOverHttp11) {
  start();
  std::string content(1 << 20, '\0');
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>('a' + (i / 1000) % 26);
  qarno::testing::write_file(file_, content);

  const std::uint64_t before_http1 = read_calls();
  RawClient h1(port_);
  h1.send("GET /file HTTP/1.1\r\nHost: x\r\n\r\n");
  const auto http1_body = [&] {
    const auto end = h1.received().find("\r\n\r\n");
    return end == std::string::npos ? std::string{} : h1.received().substr(end + 4);
  };
  ASSERT_TRUE(qarno::testing::eventually([&] {
    h1.read_more(20ms);
    h1.read_ready();
    return http1_body().size() >= content.size();
  }));
  const std::uint64_t http1 = read_calls() - before_http1;
  ASSERT_TRUE(http1_body() == content) << "HTTP/1.1: " << http1_body().size() << " bytes, not the file's";

  const std::uint64_t before_http2 = read_calls();
  RawClient h2(port_);
  h2.send(wire::preface({{wire::kInitialWindowSize, 0x7fffffff}}) + wire::window_update(0, 0x7fffffff - 65535) +
          wire::request(1, "GET", "/file"));
  ASSERT_TRUE(qarno::testing::eventually([&] {
    h2.read_more(20ms);
    h2.read_ready();
    return wire::body(h2.received(), 1).size() >= content.size() || wire::reset_code(h2.received(), 1) >= 0;
  }));
  const std::uint64_t http2 = read_calls() - before_http2;
  EXPECT_TRUE(wire::body(h2.received(), 1) == content)
      << "HTTP/2: " << wire::body(h2.received(), 1).size() << " bytes, not the file's";
  std::cout << "[ measure  ] read calls for 1 MiB: HTTP/1.1 " << http1 << ", HTTP/2 " << http2 << std::endl;
  // 16 chunks each; the rest is the event loops' own (timers, wake-ups).
  EXPECT_LE(http2, http1 + 8);
}

TEST_F(Http2Test, ManyStreamsAtOnceAndBodyLimits) {
  start();
  std::string urls;
  for (int i = 0; i < 20; ++i) urls += " " + url((i % 2 ? "/slow?n=" : "/file?n=") + std::to_string(i));
  auto out = run_command("nghttp -n -s --timeout=10" + urls + " 2>&1");
  // nghttp -s prints one statistics line per response: status, then size.
  std::size_t ok = 0;
  for (std::size_t at = out.find(" 200 "); at != std::string::npos; at = out.find(" 200 ", at + 1)) ++ok;
  EXPECT_EQ(ok, 20u) << out;
  const auto big = dir_ / "big";
  qarno::testing::write_file(big, std::string(1048577, 'x'));
  EXPECT_EQ(curl("--http2-prior-knowledge -o /dev/null -w '%{http_code}' --data-binary @" + big.string() + " " +
                 url("/echo")),
            "413");
  // Eight uploads of the whole limit on one connection: received in turn
  // under the connection's body budget, each answered.
  const auto whole = dir_ / "whole";
  qarno::testing::write_file(whole, std::string(1048576, 'w'));
  auto uploads = run_command("nghttp -n -s -m 8 --timeout=10 -d " + whole.string() + " " + url("/echo") + " 2>&1");
  std::size_t echoed = 0;
  for (std::size_t at = uploads.find(" 200 "); at != std::string::npos; at = uploads.find(" 200 ", at + 1)) ++echoed;
  EXPECT_EQ(echoed, 8u) << uploads;
  EXPECT_EQ(curl("--http2-prior-knowledge " + url("/hello")), "hello") << "the server lives on";
}

}  // namespace
}  // namespace qarno::server::http
