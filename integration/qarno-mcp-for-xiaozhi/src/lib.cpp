/*
 * Builds the MCP server object that offers every voice intent as a tool, and runs the bridge loop
 * that connects, serves one session and starts over, forever. Each pass of run_mcp_server builds a
 * fresh server with build_mcp_server, opens a transport through the options' connector and hands
 * both to run_with_transport. A failed connect waits a doubling back-off and an ended session a
 * fixed pause, both through the options' sleeper. is_plain_remote_url is a separate check for
 * unencrypted remote endpoints.
 */
#include "integration/qarno-mcp-for-xiaozhi/src/lib.hpp"

#include "integration/qarno-mcp-for-xiaozhi/src/mcp_tools.hpp"
#include "qarno-ai/src/lib.hpp"
#include "qarno-common/src/endpoint.hpp"
#include "qarno-common/src/log.hpp"
#include "qarno-common/src/time.hpp"

#include <boost/asio/ip/address.hpp>

#include <algorithm>
#include <cctype>
#include <chrono>

namespace qarno::mcp_for_xiaozhi {
namespace {

constexpr std::string_view kLogTarget = "qarno_mcp_for_xiaozhi";
// Back-off bounds for failed connects: it starts at 1 s, doubles on each failure and is capped at
// 60 s.
constexpr std::chrono::seconds kInitialBackoff{1};
constexpr std::chrono::seconds kMaxBackoff{60};
// The pause after a session ended; it does not follow the back-off.
constexpr std::chrono::seconds kSessionPause{1};

using qarno::common::time::debug_duration;
using wrenfold::core::error::Result;
using wrenfold::core::transport::Transport;
using wrenfold::transport::websocket::url_for_log;
using wrenfold::transport::websocket::WebSocketTransport;

// The default connector turns the created WebSocketTransport into the Transport interface the
// session takes, and passes a creation error through unchanged.
boost::asio::awaitable<Result<std::unique_ptr<Transport>>> connect_websocket(const std::string& url) {
  auto made = co_await WebSocketTransport::create(url);
  if (!made) co_return tl::unexpected(std::move(made.error()));
  co_return std::unique_ptr<Transport>(std::move(*made));
}

}  // namespace

wrenfold::server::WrenKit build_mcp_server() {
  auto server = wrenfold::server::WrenKit("websocket-example").version("0.1.0");
  auto registry = qarno::ai::global_intent_registry();
  // Without a registry the server has no tools and nothing is logged.
  if (!registry) return server;
  auto registered = mcp_tools::register_intents_as_mcp_tools(*registry, *server.tool_registry());
  if (registered)
    QLOG_INFO(kLogTarget, "registered Qarno intent handlers as MCP tools");
  else
    QLOG_WARN(kLogTarget, "register Qarno intents as MCP tools: {}", registered.error().display());
  return server;
}

boost::asio::awaitable<void> run_mcp_server(std::string url, BridgeOptions options) {
  if (!options.connect) options.connect = connect_websocket;
  const std::string shown = url_for_log(url);
  // Held in nanoseconds so that doubling it and taking the min against the seconds cap stay in one
  // type.
  std::chrono::nanoseconds backoff = kInitialBackoff;
  for (;;) {
    // Rebuilt on each attempt because run_with_transport consumes the server as an rvalue.
    auto server = build_mcp_server();
    QLOG_INFO(kLogTarget, "MCP WebSocket connecting {}", shown);
    auto transport = co_await options.connect(url);
    if (!transport) {
      QLOG_WARN(kLogTarget, "MCP WebSocket connect failed: {}, retry in {}", transport.error().display(),
                debug_duration(backoff));
      co_await options.sleep(backoff);
      // Worked: 1, 2, 4, 8, 16, 32 s, then 64 is capped to 60 and stays there.
      backoff = std::min<std::chrono::nanoseconds>(backoff * 2, kMaxBackoff);
      continue;
    }
    // A connect that succeeded resets the back-off, so the next failure waits 1 s again.
    backoff = kInitialBackoff;
    const auto started = std::chrono::steady_clock::now();
    auto ended = co_await std::move(server).run_with_transport(std::move(*transport));
    if (ended)
      QLOG_INFO(kLogTarget, "MCP session ended after {}, reconnecting after {}",
                debug_duration(std::chrono::steady_clock::now() - started), debug_duration(kSessionPause));
    else
      QLOG_WARN(kLogTarget, "MCP server session error: {}, reconnecting after {}", ended.error().display(),
                debug_duration(kSessionPause));
    co_await options.sleep(kSessionPause);
  }
}

bool is_plain_remote_url(std::string_view url) {
  auto endpoint = qarno::common::net::parse_endpoint(url, qarno::common::net::SchemeFamily::WebSocket);
  if (!endpoint || endpoint->tls) return false;
  std::string host = endpoint->host;
  std::transform(host.begin(), host.end(), host.begin(), [](unsigned char c) { return std::tolower(c); });
  if (host == "localhost" || host.ends_with(".localhost")) return false;
  boost::system::error_code ec;
  auto address = boost::asio::ip::make_address(host, ec);
  if (!ec) {
    if (address.is_v6() && address.to_v6().is_v4_mapped())
      address = boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, address.to_v6());
    return !address.is_loopback();
  }
  // A host name that is neither an address nor a localhost name counts as remote.
  return true;
}

}  // namespace qarno::mcp_for_xiaozhi
