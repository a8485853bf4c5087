#include "package/wrenkit/wrenfold/src/transport/stdio.hpp"
#include "package/wrenkit/wrenfold/tests/test_server.hpp"
#include "tests/support/log_capture.hpp"

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <future>
#include <thread>

namespace wrenfold::transport::stdio {
namespace {

using test::call;
using test::ok;

// A session over a StdioTransport on one end of a socket pair, run on its
// own thread; the test speaks line-delimited JSON on the other end.
class StdioSession {
 public:
  explicit StdioSession(StdioOptions options = {}) {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    peer_ = fds[1];
    timeval limit{30, 0};  // generous: a missing answer fails the test instead of hanging it
    ::setsockopt(peer_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    auto transport = StdioTransport::create(io_.get_executor(), fds[0], ::dup(fds[0]), options);
    EXPECT_TRUE(transport.has_value());
    boost::asio::co_spawn(io_, test::make_test_server().run_with_transport(std::move(*transport)),
                          [this](std::exception_ptr, core::error::Result<void> r) { outcome_.set_value(r); });
    thread_ = std::thread([this] { io_.run(); });
  }

  ~StdioSession() {
    ::shutdown(peer_, SHUT_RDWR);
    thread_.join();
    ::close(peer_);
  }

  void write(std::string_view bytes) {
    ASSERT_EQ(::write(peer_, bytes.data(), bytes.size()), ssize_t(bytes.size()));
  }
  void end_input() { ::shutdown(peer_, SHUT_WR); }

  // The next line from the session, without its line break; empty when the
  // stream ended or nothing came in time.
  std::string read_line() {
    for (;;) {
      if (auto nl = pending_.find('\n'); nl != std::string::npos) {
        std::string line = pending_.substr(0, nl);
        pending_.erase(0, nl + 1);
        return line;
      }
      char buf[4096];
      auto n = ::read(peer_, buf, sizeof buf);
      if (n <= 0) return {};
      pending_.append(buf, static_cast<std::size_t>(n));
    }
  }

  core::error::Result<void> outcome() {
    auto f = outcome_.get_future();
    EXPECT_EQ(f.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    return f.get();
  }

 private:
  boost::asio::io_context io_;
  std::thread thread_;
  int peer_ = -1;
  std::string pending_;
  std::promise<core::error::Result<void>> outcome_;
};

TEST(StdioTransport, LinesInAnyChunkingAreAnsweredInOrder) {
  StdioSession s;
  const std::string split = call(2, "ping") + "\n";
  s.write(test::kInitialize + "\n" + call(1, "ping") + "\n" + split.substr(0, 20));
  s.write(split.substr(20) + "\r\n \n" + call(3, "ping") + "\r\n");
  EXPECT_TRUE(s.read_line().starts_with(R"({"jsonrpc":"2.0","id":0,"result":{"capabilities":)"));
  EXPECT_EQ(s.read_line(), ok(1, "{}"));
  EXPECT_EQ(s.read_line(), ok(2, "{}"));
  EXPECT_EQ(s.read_line(), ok(3, "{}"));
}

TEST(StdioTransport, TextThatIsNotJsonIsAnsweredWithAParseError) {
  qarno::testing::LogCapture logs;
  StdioSession s;
  s.write("{\"jsonrpc\":\"2.0\",\"id\":1,\n");
  s.write("[1,2]\n");  // JSON, but no message: dropped
  s.write(call(2, "ping") + "\n");
  auto answer = s.read_line();
  EXPECT_TRUE(
      answer.starts_with(R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"Parse error: )"))
      << answer;
  EXPECT_EQ(s.read_line(), ok(2, "{}"));
  s.end_input();
  EXPECT_TRUE(s.outcome().has_value());
  auto lines = logs.lines_of("wrenfold::transport::stdio");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1],
            "WARN parse inbound JSON-RPC: data did not match any variant of untagged enum JsonRpcMessage");
  EXPECT_EQ(logs.lines_of("wrenfold::server").back(), "INFO Server shutting down");
}

TEST(StdioTransport, EndOfInputIsAnOrderlyDisconnectAfterTheLastLine) {
  qarno::testing::LogCapture logs;
  StdioSession s;
  s.write(call(4, "ping"));  // no line break before the end
  s.end_input();
  EXPECT_EQ(s.read_line(), ok(4, "{}"));
  EXPECT_TRUE(s.outcome().has_value());
  auto lines = logs.lines_of("wrenfold::server");
  EXPECT_EQ(std::vector<std::string>(lines.end() - 2, lines.end()),
            (std::vector<std::string>{"INFO Client disconnected", "INFO Server shutting down"}));
}

TEST(StdioTransport, AnOverlongLineEndsTheSession) {
  qarno::testing::LogCapture logs;
  StdioSession s(StdioOptions{64, std::chrono::milliseconds(30'000)});
  s.write(std::string(100, ' '));
  EXPECT_TRUE(s.outcome().has_value());
  EXPECT_EQ(s.read_line(), "") << "nothing is answered and the stream is closed";
  auto lines = logs.lines_of("wrenfold::server");
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      "ERROR Transport error: Transport error: Message larger than 64 bytes"),
            lines.end());
}

}  // namespace
}  // namespace wrenfold::transport::stdio
