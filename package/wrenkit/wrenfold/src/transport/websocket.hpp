#pragma once
// A message transport over an outbound WebSocket (ws:// or wss://): the hub
// dials the peer and then serves it, one JSON-RPC message per text frame.
//
// The transport object only touches two bounded queues; one background
// connection task owns the WebSocket. That task reconnects by itself with a
// doubling back-off (1 s up to 60 s), so a dropped connection is invisible to
// the session beyond a pause. Only the first connection attempt is reported
// to the creator; after that the task lives until the transport is dropped.
//
// Per connection the task runs one reader and one writer (on one strand):
// the reader waits while the inbound queue is full without stopping the
// writer, so two full queues never block each other.
//
// Responses belong to the connection their request came in on: a response
// whose connection was lost before it could be written is dropped (a peer
// that reconnected may have restarted its request ids and would match it to
// a new request). Notifications go out on whichever connection is up.
//
// The URL is read by the shared endpoint parser (qarno-common/src/
// endpoint.hpp: user info and control characters refused) and dialled by
// the shared dial under the shared TLS policy (dial.hpp, tls.hpp). URLs are
// never logged whole: see url_for_log.

#include "package/wrenkit/wrenfold-core/src/error.hpp"
#include "package/wrenkit/wrenfold-core/src/transport.hpp"
#include "qarno-common/src/dial.hpp"
#include "qarno-common/src/tls.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace wrenfold::transport::websocket {

using core::error::Result;

// Waits the given time; the default is a steady timer. Tests replace it to
// run back-offs without waiting.
using Sleeper = std::function<boost::asio::awaitable<void>(std::chrono::nanoseconds)>;
boost::asio::awaitable<void> steady_sleep(std::chrono::nanoseconds span);

// Where a frame is on its way through a connection; see on_frame.
enum class FrameEvent {
  TextRead,  // a whole inbound text frame has been read, not yet parsed
  Writing,   // an outbound frame, made, is being handed to the socket
};

struct WebSocketOptions {
  // Capacity of the inbound and of the outbound queue, in messages.
  std::size_t queue_capacity = 64;
  std::chrono::nanoseconds initial_backoff = std::chrono::seconds(1);
  std::chrono::nanoseconds max_backoff = std::chrono::seconds(60);
  Sleeper sleep = steady_sleep;
  // Resolving, connecting, TLS and the opening handshake together.
  std::chrono::milliseconds connect_timeout = std::chrono::seconds(30);
  // A frame that cannot be written in this time breaks the connection (the
  // peer stopped reading).
  std::chrono::milliseconds write_timeout = std::chrono::seconds(30);
  // A longer inbound message breaks the connection.
  std::size_t max_message_bytes = 4 * 1024 * 1024;
  // Trust for wss:// (system store by default; the shared policy of
  // qarno-common/src/tls.hpp).
  qarno::common::tls::TlsClientOptions tls;
  // How host names are resolved; empty: the system's resolver. Tests point
  // names at loopback here.
  qarno::common::net::Resolver resolve;
  // Told of each FrameEvent on the connection's strand; empty by default.
  // Lets a measurement take the time a message spends inside the process
  // without the peer's side and the network; keep it short.
  std::function<void(FrameEvent)> on_frame;
};

// The URL as log lines and error texts may show it: scheme, host, port and
// path; user information, query and fragment each replaced by "***"
// ("wss://***@host:8443/mcp?***"). Works on any text, URL or not.
std::string url_for_log(std::string_view url);

class WebSocketTransport final : public core::transport::Transport {
 public:
  // Starts the connection task on the caller's executor and waits until its
  // first connection attempt has ended: the connected transport, or that
  // attempt's failure as a TransportError (nothing is retried then).
  static boost::asio::awaitable<Result<std::unique_ptr<WebSocketTransport>>> create(
      std::string url, WebSocketOptions options = {});

  ~WebSocketTransport() override;

  // Queue the message for the connection task, waiting while the outbound
  // queue is full; TransportError "channel closed" once the task has ended.
  boost::asio::awaitable<Result<void>> send_response(core::protocol::JsonRpcResponse response) override;
  boost::asio::awaitable<Result<void>> send_notification(
      core::protocol::JsonRpcNotification notification) override;
  // Does nothing: the connection goes when the transport is dropped.
  boost::asio::awaitable<Result<void>> close() override;
  // The next inbound message; TransportError "Channel closed" once the task
  // has ended and the queue is empty. Safe to abandon.
  boost::asio::awaitable<Result<core::protocol::JsonRpcMessage>> receive() override;
  // True once the connection task has ended.
  bool is_closed() const override;

  struct Queues;

 private:
  explicit WebSocketTransport(std::unique_ptr<Queues> queues);
  std::unique_ptr<Queues> queues_;
  // The connection the last request received came in on; its response
  // is tagged with it (the session answers one request at a time).
  std::uint64_t last_request_connection_ = 0;
};

}  // namespace wrenfold::transport::websocket
