// The WebSocket client transport when the network path of a live connection
// dies without a word: every packet of the connection is dropped where it
// arrives (in a namespace of the test's own), while the endpoint stays
// reachable for new connections. Whether the connection was idle or our
// answer was still unacknowledged, the kernel must notice within about 90 s
// and the transport must serve a new connection well within 150 s. Each case
// waits out the kernel's real time-outs.

#include <gtest/gtest.h>

#include <chrono>
#include <ostream>
#include <string>

#include "package/wrenkit/wrenfold/src/transport/websocket.hpp"
#include "package/wrenkit/wrenfold/tests/test_server.hpp"
#include "tests/support/async_runner.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/netns.hpp"
#include "tests/support/tcp_probe.hpp"
#include "tests/support/waiting.hpp"
#include "tests/support/ws_test_server.hpp"

namespace wrenfold::test {
namespace {

using namespace std::chrono_literals;
using core::protocol::JsonRpcRequest;
using core::protocol::JsonRpcResponse;
using core::protocol::RequestId;
using qarno::testing::AsyncRunner;
using qarno::testing::eventually;
using qarno::testing::kPatience;
using qarno::testing::WsPeer;
using qarno::testing::WsTestServer;
using transport::websocket::WebSocketTransport;

// What the connection carries when its path dies.
enum class AtDeath { Idle, AnswerInFlight };
const char* name_of(AtDeath at) { return at == AtDeath::Idle ? "Idle" : "AnswerInFlight"; }
void PrintTo(AtDeath at, std::ostream* out) { *out << name_of(at); }

class DeadPath : public ::testing::TestWithParam<AtDeath> {};

TEST_P(DeadPath, IsNoticedAndANewConnectionServesWithin150Seconds) {
  qarno::testing::PrivateNetns netns;
  std::string why;
  if (!netns.create_and_enter("wsdead", why)) GTEST_SKIP() << why;
  // Made inside the namespace: their sockets and threads live there.
  qarno::testing::LogCapture logs{spdlog::level::info};
  WsTestServer server;
  AsyncRunner runner{2};

  auto made = runner.run(WebSocketTransport::create(server.url("/mcp")));
  ASSERT_TRUE(made.has_value()) << made.error().display();
  std::unique_ptr<WebSocketTransport> transport = std::move(*made);
  // The assistant asks; the hub has the request in hand.
  auto asked = [&](WsPeer& peer, int id) {
    peer.send_text(call(id, "tools/call", R"({"name":"light","arguments":{"on":true}})"));
    auto got = runner.run(transport->receive());
    return got.has_value() && std::holds_alternative<JsonRpcRequest>(*got) &&
           std::get<JsonRpcRequest>(*got).id == RequestId::number(id);
  };
  auto answer = [&](int id) {
    return runner.run(transport->send_response(JsonRpcResponse::success(RequestId::number(id), Json{{"n", id}})))
        .has_value();
  };
  auto answered = [&](WsPeer& peer, int id) {
    return peer.next_text(kPatience) == ok(id, R"({"n":)" + std::to_string(id) + "}");
  };

  auto first = server.accept(kPatience);
  ASSERT_TRUE(first);
  ASSERT_TRUE(asked(*first, 1));
  ASSERT_TRUE(answer(1));
  ASSERT_TRUE(answered(*first, 1));
  const int fd = qarno::testing::socket_connected_to(server.port());
  ASSERT_GE(fd, 0) << "the transport's socket";
  const int port = qarno::testing::local_port(fd);
  ASSERT_GT(port, 0);
  if (GetParam() == AtDeath::AnswerInFlight) {
    ASSERT_TRUE(asked(*first, 2));
  }
  auto unacknowledged = [fd] {
    auto state = qarno::testing::tcp_state(fd);
    return state ? static_cast<int>(state->tcpi_unacked) : -1;
  };
  ASSERT_TRUE(eventually([&] { return unacknowledged() == 0; })) << "all we sent was acknowledged";

  const auto died = std::chrono::steady_clock::now();
  ASSERT_TRUE(netns.drop_port(port, why)) << why;
  if (GetParam() == AtDeath::AnswerInFlight) {
    ASSERT_TRUE(answer(2));
    ASSERT_TRUE(eventually([&] { return unacknowledged() > 0; })) << "the answer left and waits for its ACK";
  }

  const auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(died + 150s - std::chrono::steady_clock::now());
  auto second = server.accept(left);
  ASSERT_TRUE(second) << "no new connection within 150 s of the path's death; the old connection's "
                      << qarno::testing::describe_tcp(fd) << "\n"
                      << logs.all();
  ASSERT_TRUE(asked(*second, 3));
  ASSERT_TRUE(answer(3));
  EXPECT_TRUE(answered(*second, 3));
  EXPECT_LT(std::chrono::steady_clock::now() - died, 150s) << "serving again on the new connection";
  EXPECT_EQ(logs.count("WebSocket read error: Connection timed out, reconnecting"), 1u)
      << "the kernel's time-out ended the connection:\n"
      << logs.all();
}

INSTANTIATE_TEST_SUITE_P(WebSocketTransport, DeadPath, ::testing::Values(AtDeath::Idle, AtDeath::AnswerInFlight),
                         [](const ::testing::TestParamInfo<AtDeath>& info) { return name_of(info.param); });

}  // namespace
}  // namespace wrenfold::test
