#pragma once
// HTTP/2 over plain TCP (h2c) for the management server, on libnghttp2: by
// prior knowledge (the connection starts with the client preface) or by the
// HTTP/1.1 Upgrade path (the upgrading request, stream 1, is answered once
// the client's preface has arrived). Internal to the server; the same
// router answers. Trailers are dropped, never taken as request headers.
//
// One connection lives on one single-threaded event loop: its reader, its
// writer, its watchdog and the handler task of every stream run there, so its
// state needs no lock. Limits: 100 concurrent streams, the server's header
// and body limits per stream (a larger header list resets the stream, a
// larger body is answered 413), the server's write time-out as the stall limit
// of the whole connection and of each answer (an answer whose window stays
// shut that long is reset with CANCEL), and its read time-out three times:
// as the time a request is charged from its HEADERS to its last byte (then
// it is reset with CANCEL): the time in which DATA arrived goes to the
// requests whose DATA it was, in proportion to their bytes, the time in
// which none did is shared equally among the requests that could send, and
// a request waiting for window held back for other bodies is charged
// nothing; as the longest a connection may stay
// quiet, some request able to send yet no body byte arriving and no window
// given (then every request still being received is reset with CANCEL);
// and as the idle limit: a connection with no request running or
// being received, and neither a complete request received nor answer bytes
// sent for that long, is closed, whatever control frames it sends. An
// answer that has gone out whole while its request is not ends the stream
// with NO_ERROR once the peer has acknowledged a PING sent after it.
//
// Request bodies: a connection holds at most its body budget (the body limit
// and 64 KiB) of them, received or still allowed by the windows it gave. A
// stream has no window of its own until it is given one from the budget, in
// the order the requests came, as much as its body may need (its
// content-length, else the body limit, and one byte for a peer that ends the
// body in an empty DATA frame of its own); a stream that was given part of
// what it needs keeps the head of the queue until it has the rest, so as
// many uploads as the budget holds have window at once and none waits on a
// later one. Padding uses window too: a stream is given back
// what its window lacks for the rest of its body, with room for one frame's
// padding once it pads. A body's share comes back when its handler has
// answered (or its stream ends early). The connection's window follows the
// budget too, which also bounds what a peer may send before it has taken our
// settings.
//
// Served files are read in chunks of kServedFileChunk, as far as a stream's
// windows let the bytes go at once, and handed to DATA frames from memory;
// a connection holds at most one such chunk ahead of its DATA frames, beside
// the frames its writer has on their way to the socket (a stream that would
// read while another holds it waits, its DATA deferred), so it reads on only
// as fast as the socket takes what it read.
//
// No exception unwinds through nghttp2: one in a callback resets the stream it
// concerns (INTERNAL_ERROR). Whatever ends the connection, `serve` returns
// only once its writer, its watchdog and every handler have ended, and the
// hooks' `owner` keeps the socket, router and limits alive while any of them
// may still run.

#include "qarno-core/src/http/request.hpp"
#include "qarno-core/src/http/router.hpp"
#include "qarno-server/src/http/server.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/basic_stream_socket.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace qarno::server::http::h2 {

inline constexpr std::string_view kClientPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

using Socket = boost::asio::basic_stream_socket<boost::asio::ip::tcp, boost::asio::io_context::executor_type>;

// An HTTP/1.1 request that asked to switch to h2c; it becomes stream 1.
struct Upgrade {
  qarno::core::http::Request request;
  std::string settings;  // the decoded HTTP2-Settings payload
};

// Whether an HTTP/1.1 request asks for h2c (Upgrade: h2c, Connection naming
// Upgrade and HTTP2-Settings, one well-formed HTTP2-Settings header); the
// decoded settings when it does.
std::optional<std::string> upgrade_settings(const qarno::core::http::Request& request);

// The answer that switches an upgrading connection.
inline constexpr std::string_view kSwitchingProtocols =
    "HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\nUpgrade: h2c\r\n\r\n";

struct Hooks {
  // Marks the connection as having no request in progress (the server's
  // shut-down then closes it).
  std::function<void(bool)> set_idle;
  std::function<bool()> stopping;
  // Called once the first complete request has arrived: the connection
  // earns its slot; false when it was evicted meanwhile (it then ends).
  std::function<bool()> earn;
  // Keeps alive what `serve` is handed by reference (the socket, the router,
  // the limits) and what the hooks above refer to, for as long as the
  // connection exists.
  std::shared_ptr<const void> owner;
};

// Serves the connection until it ends; `received` holds bytes already read
// (the client preface or its beginning). Returns once every task of the
// connection (reader, writer, watchdog, each stream's handler) has ended,
// on every path.
boost::asio::awaitable<void> serve(Socket& socket, std::string received, const qarno::core::http::Router& router,
                                   const ServerLimits& limits, std::optional<Upgrade> upgrade, Hooks hooks);

}  // namespace qarno::server::http::h2
