#pragma once
// The contract every message transport of the MCP framework fulfils. A
// session owns its transport exclusively and calls one operation at a time,
// from its own task.

#include "package/wrenkit/wrenfold-core/src/error.hpp"
#include "package/wrenkit/wrenfold-core/src/protocol.hpp"

#include <boost/asio/awaitable.hpp>

namespace wrenfold::core::transport {

using error::JsonError;
using error::MCPError;
using error::Result;
using protocol::JsonRpcMessage;
using protocol::JsonRpcNotification;
using protocol::JsonRpcResponse;

class Transport {
 public:
  virtual ~Transport() = default;

  // Queues or writes a message for the peer.
  virtual boost::asio::awaitable<Result<void>> send_response(JsonRpcResponse response) = 0;
  virtual boost::asio::awaitable<Result<void>> send_notification(JsonRpcNotification notification) = 0;
  // Called once, after the session's loop has ended.
  virtual boost::asio::awaitable<Result<void>> close() = 0;
  // The next message from the peer. The session may abandon a receive that
  // has not completed (by cancelling it); an abandoned receive must lose no
  // message. A TransportError whose message contains "EOF" means the peer
  // ended the conversation in an orderly way; any failure ends the session.
  virtual boost::asio::awaitable<Result<JsonRpcMessage>> receive() = 0;
  // True when the transport can carry no more messages; answers at once.
  virtual bool is_closed() const = 0;
};

// A TransportError whose message contains "EOF" (case-sensitive).
bool is_orderly_disconnect(const MCPError& error);

// The answer a transport sends for a text that is not JSON at all (syntax
// error, truncated text): ParseError (-32700) with the parser's text and id
// null, so that the peer does not wait forever. Texts that are JSON but not
// a message are the transport's to drop.
JsonRpcResponse parse_error_response(const JsonError& error);

// True when a reading failure is of the kind parse_error_response answers.
bool is_unparsable_text(const JsonError& error);

}  // namespace wrenfold::core::transport
