#pragma once
// The HAP server of one bridge: the listener, the accept loop and the work
// of every controller connection.
//
// Per connection, on a strand of its own: a reader that turns bytes into
// requests with the frame codec, one task per request running the
// dispatcher, a writer that sends what the response queue holds, and a
// watchdog. The queue holds at most 32 entries; a request takes its place in
// it when it is read, so replies leave in request order whatever order the
// request tasks finish in, and a notification queued after a request leaves
// after that request's reply. Producers wait for room; the reader stops
// reading while the queue is full.
//
// Limits: at most `ServerLimits::max_connections` open connections; a
// connection that has not completed pair-verify is closed when no whole
// request arrives within `unverified_idle`; a reply the controller does not
// take within `write_timeout` closes its connection. A request head, a frame
// and a body are bounded by the codec. A frame that fails authentication
// closes the connection at once. The session secrets die with the codec and
// the connection context (wiped storage).
//
// Cancelling the bridge's token ends the accept loop only; open connections
// are served until the controller closes them or a frame fails to decode.

#include "integration/qarno-hap/src/error.hpp"
#include "integration/qarno-hap/src/proto/tcp/api/context.hpp"
#include "integration/qarno-hap/src/proto/tcp/api/dispatcher.hpp"
#include "qarno-common/src/cancellation.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/address.hpp>
#include <tl/expected.hpp>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>

namespace qarno::hap::proto::tcp {

struct ServerOptions {
  boost::asio::ip::address host;
  std::uint16_t port = 0;  // 0: any free port (tests)
  api::ServerLimits limits;
  qarno::common::CancellationToken token;
  // True while the listener accepts.
  std::shared_ptr<std::atomic<bool>> running = std::make_shared<std::atomic<bool>>(false);
  // Called once the listener is bound, with the host and the bound port.
  std::function<void(const boost::asio::ip::address&, std::uint16_t)> on_started;
};

class TcpServer {
 public:
  TcpServer(ServerOptions options, std::shared_ptr<const api::Dispatcher> dispatcher);
  ~TcpServer();
  TcpServer(const TcpServer&) = delete;
  TcpServer& operator=(const TcpServer&) = delete;

  // Binds the listener, announces the server, sets the running flag and
  // starts the accept loop on a strand of `executor`; does not wait for it.
  // A bind failure is the `Io` kind, and nothing else happens.
  tl::expected<void, HapError> serve(boost::asio::any_io_executor executor);

  // The bound port (after `serve`).
  std::uint16_t local_port() const;
  const std::shared_ptr<api::ServerState>& state() const;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace qarno::hap::proto::tcp
