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
// Each connection is in the bridge's connection registry (keyed by the
// controller's address) from its start until its reading side ends; the
// bridge's event loop queues notifications on it through `ConnectionHandle`.
//
// Cancelling the bridge's token ends the accept loop only; open connections
// are served until the controller closes them or a frame fails to decode.

#include "integration/qarno-hap/src/error.hpp"
#include "integration/qarno-hap/src/proto/tcp/api/context.hpp"
#include "integration/qarno-hap/src/proto/tcp/api/dispatcher.hpp"
#include "integration/qarno-hap/src/accessory/context.hpp"
#include "integration/qarno-hap/src/types/config.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <tl/expected.hpp>

#include <cstdint>
#include <memory>

namespace qarno::hap::proto::tcp {

class TcpServer {
 public:
  // The server of the bridge `bridge` at `config`'s host and port (port 0:
  // any free port); builds the bridge's dispatcher and endpoints. Opens no
  // socket.
  TcpServer(std::shared_ptr<const types::config::Config> config, accessory::BridgeContext bridge,
            api::ServerLimits limits = {});
  // The same with the endpoints given.
  TcpServer(std::shared_ptr<const types::config::Config> config, accessory::BridgeContext bridge,
            std::shared_ptr<const api::Dispatcher> dispatcher, api::ServerLimits limits = {});
  ~TcpServer();
  TcpServer(const TcpServer&) = delete;
  TcpServer& operator=(const TcpServer&) = delete;

  // Binds the listener, publishes `TcpServerStarted` (with the bound port)
  // on the bridge's bus, sets the bridge's running flag and starts the
  // accept loop on a strand of `executor`; does not wait for it. A bind
  // failure is the `Io` kind, and nothing else happens.
  tl::expected<void, HapError> serve(boost::asio::any_io_executor executor);

  // The bound port (after `serve`).
  std::uint16_t local_port() const;
  const std::shared_ptr<api::ServerState>& state() const;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace qarno::hap::proto::tcp
