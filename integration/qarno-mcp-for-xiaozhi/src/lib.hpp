#pragma once
// The assistant bridge's MCP side: the server object it serves (every voice
// intent as a tool) and the loop that keeps one MCP session open to the
// assistant's WebSocket endpoint for the life of the process.

#include "package/wrenkit/wrenfold-core/src/transport.hpp"
#include "package/wrenkit/wrenfold/src/server.hpp"
#include "package/wrenkit/wrenfold/src/transport/websocket.hpp"

#include <boost/asio/awaitable.hpp>

#include <functional>
#include <memory>
#include <string>

namespace qarno::mcp_for_xiaozhi {

// "websocket-example" version "0.1.0" with one tool per intent of the
// process's intent registry (none, silently, before the registry exists).
// A clash of tool names is logged and leaves the tools registered before it.
wrenfold::server::WrenKit build_mcp_server();

using Connector = std::function<boost::asio::awaitable<
    wrenfold::core::error::Result<std::unique_ptr<wrenfold::core::transport::Transport>>>(const std::string& url)>;

struct BridgeOptions {
  // Opens the transport of one attempt; by default a WebSocketTransport
  // with its default settings.
  Connector connect;
  // Waits between attempts; tests replace it.
  wrenfold::transport::websocket::Sleeper sleep = wrenfold::transport::websocket::steady_sleep;
};

// Never completes. Each attempt builds a fresh server object and opens a
// transport to `url`; a failed first connection is retried after 1 s,
// doubling to 60 s (back to 1 s after a success); an ended session is
// followed by a fixed 1 s wait. Run it on a strand: the session races its
// waits. The URL's query and user information never reach a log line.
boost::asio::awaitable<void> run_mcp_server(std::string url, BridgeOptions options = {});

// True for a ws:// URL whose host is not a loopback name or address: the
// token in it and the device control it carries travel unencrypted.
bool is_plain_remote_url(std::string_view url);

}  // namespace qarno::mcp_for_xiaozhi
