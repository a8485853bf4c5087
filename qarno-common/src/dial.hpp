#pragma once
// The one way the hub dials out over TCP (the HTTP client, the voice
// assistant's WebSocket): resolve, connect and, for https:// and wss://, the
// TLS handshake under the policy of tls.hpp, every phase bounded by the
// caller's deadline.
//
// Beast stays out of this header: a Connection is moved around as it is;
// only the .cpp files that read and write include dial_stream.hpp for the
// streams inside.

#include "qarno-common/src/endpoint.hpp"
#include "qarno-common/src/tls.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>
#include <tl/expected.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace qarno::common::net {

class DialError {
 public:
  enum class Kind { Resolve, Connect, Tls, Timeout };
  DialError(Kind kind, std::string message) : kind_(kind), message_(std::move(message)) {}
  Kind kind() const { return kind_; }
  // "resolve <host>: <reason>", "connect <host>:<port>: <reason>",
  // "TLS handshake: <reason>"; the reason of a deadline is "timed out".
  const std::string& message() const { return message_; }

 private:
  Kind kind_;
  std::string message_;
};

using Addresses = std::vector<boost::asio::ip::address>;

// Answers the addresses of a host name (never called for an IP literal).
// The caller stops waiting at its deadline but leaves the resolution to run
// to its own end and drops the answer: getaddrinfo cannot be interrupted,
// and an answer may as well never come. Tests put stubs here that point
// names at loopback or never answer.
using Resolver = std::function<boost::asio::awaitable<tl::expected<Addresses, std::string>>(std::string host)>;

// The system's resolver (getaddrinfo on Asio's resolver thread).
boost::asio::awaitable<tl::expected<Addresses, std::string>> system_resolve(std::string host);

// The addresses of `host` by `deadline` (an IP literal is its own address);
// Resolve or Timeout. An empty `resolver` is system_resolve.
boost::asio::awaitable<tl::expected<Addresses, DialError>> resolve(std::string host,
                                                                   std::chrono::steady_clock::time_point deadline,
                                                                   Resolver resolver = {});

struct DialOptions {
  std::chrono::steady_clock::time_point deadline{};
  // Needed for https:// and wss://.
  std::optional<tls::ClientContext> tls{};
  Resolver resolve{};  // empty: system_resolve
};

// An executor that runs one handler at a time: `caller` itself when it is
// one of the I/O loops (one thread each) or a strand, else a new strand of it.
boost::asio::any_io_executor serial_executor(const boost::asio::any_io_executor& caller);

// A connected stream: plain TCP, or TLS after a completed handshake. Its
// timers are off; whoever reads and writes sets their own.
//
// The streams' timers close the socket from a handler of executor(), which
// runs one handler at a time; so whoever reads, writes, sets expiries on or
// destroys the streams does so from a coroutine running on executor() too,
// never beside it on another thread of a pool.
class Connection {
 public:
  struct Streams;  // dial_stream.hpp
  explicit Connection(std::unique_ptr<Streams> streams);
  Connection(Connection&&) noexcept;
  Connection& operator=(Connection&&) noexcept;
  ~Connection();

  bool tls() const;
  Streams& streams() { return *streams_; }
  boost::asio::any_io_executor executor() const;

 private:
  std::unique_ptr<Streams> streams_;
};

// The addresses are tried in order, each connect attempt within what is left
// of the deadline. The steps and the streams run on serial_executor() of the
// caller's executor; the Connection comes back on the caller's.
boost::asio::awaitable<tl::expected<Connection, DialError>> dial(Endpoint endpoint, DialOptions options);

}  // namespace qarno::common::net
