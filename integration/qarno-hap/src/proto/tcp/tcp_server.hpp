#pragma once
// The HAP server of one bridge: the listener, the accept loop and the work
// of every controller connection.
//
// A connection lives on one of the process's I/O loops (single-threaded
// event loops, handed out round-robin) and never changes thread. Its reader
// turns bytes into requests with the frame codec and handles each where it
// was read: dispatch, endpoint, encoding and the write to the socket, with
// no task, queue or timer per request. A request that waits for a device
// suspends only its own connection; one that would stall the loop (the
// store, pairing's cryptography, a long listing) runs on the main pool
// while the connection awaits it. One request is handled at a time, so
// replies leave in request order.
//
// The socket is written directly; only what it does not take at once is
// left to an asynchronous write, and while that is pending the reader stops
// taking requests once more than `kReplyBacklog` bytes wait. Notifications
// arrive on the connection's loop from any thread and never wait: one that
// arrives while a request is being handled goes out after that request's
// reply, and a controller that lets more than `kEventBacklog` bytes pile up
// is closed rather than hold up anyone else.
//
// Limits: at most `ServerLimits::max_connections` open connections; when
// they are all open, a newcomer takes the place of the oldest connection
// that has not completed pair-verify and does not hold the bridge's
// pair-setup (a verified session keeps its place, and so does a controller
// whose user is typing the setup code; a table of only those refuses the
// newcomer); a connection that has not completed pair-verify, the one that
// holds the pair-setup included, is closed when no whole request arrives
// within `unverified_idle`; a write the controller does not
// take within `write_timeout` closes its connection. A request head, a frame
// and a body are bounded by the codec. A frame that fails authentication
// closes the connection at once. The session secrets die with the codec and
// the connection context (wiped storage).
//
// Each connection is in the bridge's connection registry (keyed by the
// controller's address) from its start until its reading side ends, and in
// the registry's index of subscribers for what it subscribed to; changes
// reach it through `ConnectionHandle`.
//
// Cancelling the bridge's token closes the listener and every open
// connection, each once the reply to the request it is handling, the
// notifications held behind that reply and whatever waits to be written
// have gone out, bounded by `write_timeout` (it takes no further request).
// That holds whatever ended the accept loop before (an accept error that
// does not pass leaves the connections served until the stop). A stopped
// bridge serves no one: its controllers reconnect to the bridge that serves
// now and pair-verify against its pairings, and a subscriber learns that
// its subscriptions are gone.

#include "integration/qarno-hap/src/types/error.hpp"
#include "integration/qarno-hap/src/proto/tcp/api/context.hpp"
#include "integration/qarno-hap/src/proto/tcp/api/dispatcher.hpp"
#include "integration/qarno-hap/src/accessory/context.hpp"
#include "integration/qarno-hap/src/storage/config.hpp"
#include "qarno-common/src/cancellation.hpp"
#include "qarno-common/src/io_loops.hpp"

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
  TcpServer(std::shared_ptr<const storage::config::Config> config, accessory::BridgeContext bridge,
            api::ServerLimits limits = {});
  // The same with the endpoints given.
  TcpServer(std::shared_ptr<const storage::config::Config> config, accessory::BridgeContext bridge,
            std::shared_ptr<const api::Dispatcher> dispatcher, api::ServerLimits limits = {});
  ~TcpServer();
  TcpServer(const TcpServer&) = delete;
  TcpServer& operator=(const TcpServer&) = delete;

  // Binds the listener, publishes `TcpServerStarted` (with the bound port)
  // on the bridge's bus, sets the bridge's running flag and starts the
  // accept loop on a strand of `executor` (the main pool, which also runs
  // the requests that would stall a loop); does not wait for it.
  // Connections go to `loops` (null: the process's I/O loops). A bind
  // failure is the `Io` kind, and nothing else happens; so is a token
  // cancelled already (nothing is bound: the port may be another server's
  // by now).
  tl::expected<void, HapError> serve(boost::asio::any_io_executor executor,
                                     std::shared_ptr<common::IoLoops> loops = nullptr);

  // The bound port (after `serve`).
  std::uint16_t local_port() const;
  // Cancelled once the port is free again: the accept loop has closed the
  // listener, or `serve` could not open it.
  const common::CancellationToken& listener_closed() const;
  const std::shared_ptr<api::ServerState>& state() const;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace qarno::hap::proto::tcp
