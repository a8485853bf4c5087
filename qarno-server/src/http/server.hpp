#pragma once
// The management HTTP server: binds the listen address, then serves the
// router over HTTP/1.1, one coroutine per connection. Connections are spread
// over the process's I/O loops (`qarno::common::IoLoops`, single-threaded
// event loops shared with the HomeKit bridges), so a connection's reads,
// handler and writes stay on one thread and no completion wakes another
// thread.
// The HTTP library stays inside server.cpp; callers see plain types.
//
// Limits (ServerLimits): request header size, request body size, a read
// time-out that covers an idle keep-alive connection and a slow request, a
// write time-out, and a cap on open connections. A connection whose peer
// ends the stream while the server waits for its bytes (the opening bytes,
// a head, a body) is closed as soon as that end arrives; while a handler
// runs, or while the bytes of a refused request are drained (a second at
// most), the end is noticed only once that is over. With the table full, a
// newcomer takes the slot of the oldest connection that has not yet earned
// it (no whole first request yet, over HTTP/1.1 or HTTP/2 alike: an HTTP/2
// preface, settings or pings earn nothing); the newcomer is closed at once
// only when every slot is earned. While as many displaced connections as the
// cap are still closing, the newcomer waits for one of them to go (and newer
// ones wait in the listen queue), so open sockets stay within twice the cap.
// A file being served is open only while a chunk of it is read, never while
// the connection waits for the client to take data.

#include "qarno-common/src/cancellation.hpp"
#include "qarno-core/src/http/router.hpp"
#include "qarno-core/src/http/state.hpp"

#include <boost/asio/awaitable.hpp>
#include <tl/expected.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace qarno::server::http {

// What one open of a served file reads (ServedFile::read): the bytes of one
// HTTP/1.1 write, or of several HTTP/2 DATA frames (h2.cpp). Each read opens
// the file and checks its identity, so a larger chunk costs fewer system
// calls per byte; a connection holds it in memory until it is sent.
inline constexpr std::size_t kServedFileChunk = 64 * 1024;

struct ServerLimits {
  std::size_t header_limit = 16 * 1024;
  // Per request; an HTTP/2 connection holds at most this and 64 KiB of
  // request bodies across its streams (h2.hpp).
  std::uint64_t body_limit = 1024 * 1024;
  // From the end of one answer (or the connection's start) until a request's
  // header is complete; and again for its body (HTTP/2: from a request's
  // HEADERS until its last byte).
  std::chrono::milliseconds read_timeout{std::chrono::seconds(30)};
  std::chrono::milliseconds write_timeout{std::chrono::seconds(30)};
  std::size_t max_connections = 1024;
  // Threads that run the connections, each with an event loop of its own
  // (0: the process's I/O loops). Connections never move between them.
  std::size_t threads = 0;
};

// What a running server counts, for whoever watches it (tests); any thread
// may read it.
struct ServerCounters {
  std::atomic<std::uint64_t> accepted{0};  // every connection taken from the listener
  std::atomic<std::size_t> open{0};        // connections whose socket is not yet closed
  std::atomic<std::uint64_t> evicted{0};   // closed to make room for a newcomer
  std::atomic<std::uint64_t> refused{0};   // newcomers closed at once: every slot was earned
};

class BindError {
 public:
  enum class Kind {
    InvalidInput,  // the text names no address ("could not resolve to any address")
    Resolve,       // the resolver refused the host
    Io,            // every address failed to bind; the last attempt's error
  };
  BindError(Kind kind, std::string message) : kind_(kind), message_(std::move(message)) {}
  Kind kind() const { return kind_; }
  const std::string& to_string() const { return message_; }

 private:
  Kind kind_;
  std::string message_;
};

// A bound, listening TCP socket. Move-only.
class Listener {
 public:
  struct Impl;
  Listener();  // bound to nothing (the value of a failed binding)
  explicit Listener(std::unique_ptr<Impl> impl);
  Listener(Listener&&) noexcept;
  Listener& operator=(Listener&&) noexcept;
  ~Listener();

  std::uint16_t port() const;
  // "ip:port" of the bound socket.
  std::string local_address() const;
  Impl& impl() { return *impl_; }

 private:
  std::unique_ptr<Impl> impl_;
};

// Resolves `listen` (a literal "ip:port" / "[ipv6]:port", else "host:port"
// through the system resolver) and binds the first address that binds, with
// SO_REUSEADDR, on the calling coroutine's executor.
boost::asio::awaitable<tl::expected<Listener, BindError>> bind_listener(std::string listen);

// Serves until `shutdown` is cancelled: then stops accepting, closes
// connections that wait for a request, lets the others finish their answer,
// and returns once every connection has ended. Accept failures are logged
// ("accept error: ") and retried after a second. `counters`, when given, is
// kept up to date while serving.
boost::asio::awaitable<void> serve(Listener listener, std::shared_ptr<const qarno::core::http::Router> router,
                                   qarno::common::CancellationToken shutdown, ServerLimits limits = {},
                                   std::shared_ptr<ServerCounters> counters = nullptr);

// Descriptors of the process beside the management API's connections.
struct DescriptorBudget {
  // What the process may still open beside its servers' connections: the
  // store's pool growing to its 100 connections (two descriptors each, the
  // database and its log), the Mi Home broker and LAN sockets, mDNS, the
  // assistant's WebSocket, outgoing requests, log files and files being
  // served. Served files take no share per connection or stream: each is
  // opened for one chunk and closed before the next wait (ServedFile), so at
  // most one per I/O loop thread is open at any instant, however many
  // clients download or stall.
  static constexpr std::size_t kReserve = 256;

  std::uint64_t limit = 0;          // the open-files limit in force (0: unknown)
  std::size_t in_use = 0;           // descriptors open when the server starts
  std::size_t other_servers = 0;    // connections the HomeKit bridges may hold
  std::size_t reserve = kReserve;
};

// A cap below which the management API would be of little use; kept even
// when the limit is lower still.
inline constexpr std::size_t kMinConnectionCap = 16;

// The management API's cap of open connections under `budget`: `wanted`
// when twice that many sockets (evicted connections close while the ones
// that displaced them open) fit in the limit beside the rest, else the
// largest cap that does, never below kMinConnectionCap.
std::size_t fit_connection_cap(std::size_t wanted, const DescriptorBudget& budget);

// The server of the process: binds `server.listen` of the configuration,
// logs "binding HTTP listener on <listen>" and then "HTTP listener bound to
// <ip:port>" (the bound socket, "[v6]:port" for IPv6), builds the router from the route
// factories (in order), the core routes and one GlobalHttpState holding
// `ctx`, and serves until the server stops. Fails only when no listener could
// be bound. Its connection cap fits the process's open-files limit beside
// `other_servers` connections of the integrations' own servers (when it
// does not fit, one warning says what it was lowered to and why).
boost::asio::awaitable<tl::expected<void, BindError>> start(qarno::core::context::CoreContext ctx,
                                                            std::vector<qarno::core::http::RouteFactory> factories,
                                                            std::size_t other_servers = 0);

}  // namespace qarno::server::http
