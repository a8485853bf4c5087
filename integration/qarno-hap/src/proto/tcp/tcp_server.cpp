#include "integration/qarno-hap/src/proto/tcp/tcp_server.hpp"

#include "integration/qarno-hap/src/proto/tcp/framed/hap_codec.hpp"
#include "qarno-common/src/log.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <exception>
#include <optional>

namespace qarno::hap::proto::tcp {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using Strand = asio::strand<asio::any_io_executor>;
using Clock = std::chrono::steady_clock;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

constexpr std::string_view kLogTarget = "qarno_hap::proto::tcp::tcp_server";

// Entries of the response queue.
constexpr std::size_t kResponseQueueCapacity = 32;
// Bytes asked of the socket per read; the codec bounds what a request may
// hold.
constexpr std::size_t kReadChunk = 4096;

std::atomic<std::uint64_t> g_next_connection_id{1};

// The reply of one request, filled by its task; the writer waits for it in
// request order. Touched only on the connection's strand.
struct PendingReply {
  explicit PendingReply(const Strand& strand) : ready(strand, Clock::time_point::max()) {}
  void fill(http::HttpResponse r) {
    reply = std::move(r);
    ready.cancel();
  }
  std::optional<http::HttpResponse> reply;
  asio::steady_timer ready;
};

struct Outgoing {
  std::shared_ptr<PendingReply> pending;      // a request's reply, in request order
  std::optional<http::HttpResponse> message;  // a notification
  bool end = false;                           // the reader's last entry after an orderly end
};

using ResponseQueue = asio::experimental::concurrent_channel<void(boost::system::error_code, Outgoing)>;

std::string error_text(const boost::system::error_code& ec) { return ec.message(); }

// Accept errors that come and go (a peer that reset before we took it, no
// descriptors or buffers left for a moment): the server goes on.
bool transient_accept_error(const boost::system::error_code& ec) {
  namespace errc = boost::system::errc;
  return ec == asio::error::connection_aborted || ec == errc::connection_reset || ec == errc::too_many_files_open ||
         ec == errc::too_many_files_open_in_system || ec == errc::no_buffer_space ||
         ec == errc::not_enough_memory || ec == errc::protocol_error;
}

class Connection final : public accessory::context::ConnectionHandle,
                         public std::enable_shared_from_this<Connection> {
 public:
  // `socket` does its work on `strand`.
  Connection(Strand strand, tcp::socket socket, api::PeerAddress peer, const accessory::BridgeContext& bridge,
             std::shared_ptr<api::ServerState> state, std::shared_ptr<const api::Dispatcher> dispatcher)
      : strand_(std::move(strand)),
        socket_(std::move(socket)),
        queue_(strand_, kResponseQueueCapacity),
        watchdog_(strand_),
        session_slot_(std::make_shared<api::SessionSlot>()),
        codec_(session_slot_),
        state_(std::move(state)),
        dispatcher_(std::move(dispatcher)),
        registry_(bridge.connections),
        ctx_(std::make_shared<api::TcpConnectContext>(g_next_connection_id.fetch_add(1), session_slot_,
                                                      std::move(peer), bridge, state_,
                                                      std::make_shared<api::SubscriptionSet>())) {}

  bool is_subscribed(std::int64_t aid, std::int64_t iid) const override {
    return ctx_->subscriptions()->contains(aid, iid);
  }

  asio::awaitable<tl::expected<void, std::string>> send_event(http::HttpResponse event) override {
    Outgoing entry{.pending = nullptr, .message = std::move(event), .end = false};
    auto [ec] = co_await queue_.async_send(boost::system::error_code{}, std::move(entry), kTuple);
    if (ec) co_return tl::unexpected(ec.message());
    co_return tl::expected<void, std::string>{};
  }

  static asio::awaitable<void> handle_connect(std::shared_ptr<Connection> self) { co_await self->read_loop(); }

  // Closes the connection from any thread.
  static void close_from_anywhere(const std::weak_ptr<Connection>& weak) {
    if (auto self = weak.lock()) {
      asio::post(self->strand_, [self] { self->close_now(); });
    }
  }

 private:
  std::string peer_text() const { return ctx_->peer().to_string(); }

  asio::awaitable<void> read_loop() {
    const std::string peer = peer_text();
    QLOG_INFO(kLogTarget, "Handling connection from {}", peer);
    std::weak_ptr<Connection> weak = weak_from_this();
    if (!state_->connections.add(ctx_->connection_id(), ctx_, [weak] { close_from_anywhere(weak); },
                                 state_->limits.max_connections)) {
      QLOG_WARN(kLogTarget, "client {} refused: {} connections already open", peer, state_->limits.max_connections);
      close_now();
      co_return;
    }
    // An entry of the same address is replaced (its connection goes on).
    registry_->insert(peer, shared_from_this());
    QLOG_INFO(kLogTarget, "client {} tcp connect total:{}", peer, registry_->size());
    last_request_ = Clock::now();
    asio::co_spawn(strand_, write_loop(shared_from_this()), asio::detached);
    asio::co_spawn(strand_, watch(shared_from_this()), asio::detached);

    bool orderly = false;
    for (;;) {
      if (!co_await dispatch_buffered()) break;
      auto span = rx_.prepare(kReadChunk);
      auto [ec, n] = co_await socket_.async_read_some(asio::buffer(span.data(), span.size()), kTuple);
      if (ec == asio::error::eof) {
        QLOG_INFO(kLogTarget, "client {} tcp disconnect", peer);
        orderly = true;
        break;
      }
      if (ec) {
        if (!closed_) {
          QLOG_ERROR(kLogTarget, "hap frame err:{}", framed::HapCodecError::io(ec).debug_string());
        }
        break;
      }
      rx_.commit(n);
    }
    state_->connections.remove(ctx_->connection_id());
    registry_->remove(peer, this);
    QLOG_INFO(kLogTarget, "client {} tcp disconnect total:{}", peer, registry_->size());
    if (orderly && !closed_) {
      // The controller stopped sending; what it asked for still goes out.
      // Named, not a temporary in the co_await: g++ 12 mishandles the
      // lifetime of temporaries in a co_await operand.
      Outgoing end{.pending = nullptr, .message = std::nullopt, .end = true};
      auto [ec] = co_await queue_.async_send(boost::system::error_code{}, std::move(end), kTuple);
      if (ec) close_now();
    } else {
      close_now();
    }
  }

  // Hands every complete request buffered so far to a task of its own;
  // false when the connection must end.
  asio::awaitable<bool> dispatch_buffered() {
    for (;;) {
      if (closed_) co_return false;
      auto decoded = codec_.decode(rx_);
      if (!decoded) {
        QLOG_ERROR(kLogTarget, "hap frame err:{}", decoded.error().debug_string());
        co_return false;
      }
      if (!*decoded) co_return true;
      http::HttpFrame frame = std::move(**decoded);
      QLOG_DEBUG(kLogTarget, "hap frame :{},body len:{}", frame.header.debug_string(), frame.body.size());
      last_request_ = Clock::now();
      auto pending = std::make_shared<PendingReply>(strand_);
      Outgoing entry{.pending = pending, .message = std::nullopt, .end = false};
      auto [ec] = co_await queue_.async_send(boost::system::error_code{}, std::move(entry), kTuple);
      if (ec) co_return false;
      asio::co_spawn(strand_, run_request(shared_from_this(), std::move(frame), pending), asio::detached);
    }
  }

  static asio::awaitable<void> run_request(std::shared_ptr<Connection> self, http::HttpFrame frame,
                                           std::shared_ptr<PendingReply> pending) {
    std::optional<http::HttpResponse> reply;
    try {
      auto result = co_await self->dispatcher_->dispatch(self->ctx_, std::move(frame));
      if (result) {
        reply = std::move(*result);
      } else {
        QLOG_ERROR(kLogTarget, "hap 处理错误:{}", result.error().debug_string());
      }
    } catch (const std::exception& e) {
      QLOG_ERROR(kLogTarget, "hap 处理错误:{}", e.what());
    }
    // Every request is answered: the controller waits for its reply, and the
    // replies after it wait for their turn.
    pending->fill(reply ? std::move(*reply) : api::bad_request());
  }

  static asio::awaitable<void> write_loop(std::shared_ptr<Connection> self) { co_await self->write_entries(); }

  asio::awaitable<void> write_entries() {
    Bytes tx;
    for (;;) {
      auto [ec, entry] = co_await queue_.async_receive(kTuple);
      if (ec || entry.end) break;
      http::HttpResponse message;
      if (entry.pending) {
        waiting_for_ = entry.pending;
        while (!entry.pending->reply && !closed_) {
          (void)co_await entry.pending->ready.async_wait(kTuple);
        }
        waiting_for_.reset();
        if (closed_) break;
        message = std::move(*entry.pending->reply);
      } else if (entry.message) {
        message = std::move(*entry.message);
      } else {
        continue;
      }
      const bool closes = message.closes_connection();
      tx.clear();
      auto encoded = codec_.encode(std::move(message), tx);
      if (!encoded) {
        QLOG_ERROR(kLogTarget, "Failed to send response: {}", encoded.error().debug_string());
        break;
      }
      write_started_ = Clock::now();
      auto [wec, n] = co_await asio::async_write(socket_, asio::buffer(tx), kTuple);
      write_started_.reset();
      if (wec) {
        if (!closed_) {
          QLOG_ERROR(kLogTarget, "Failed to send response: {}", framed::HapCodecError::io(wec).debug_string());
        }
        break;
      }
      QLOG_DEBUG(kLogTarget, "Response send successfully");
      if (closes) break;
    }
    close_now();
  }

  // Closes unverified connections that sit idle and connections whose
  // controller stopped taking replies.
  static asio::awaitable<void> watch(std::shared_ptr<Connection> self) { co_await self->watch_deadlines(); }

  asio::awaitable<void> watch_deadlines() {
    const auto& limits = state_->limits;
    const auto tick = std::clamp(std::min(limits.unverified_idle, limits.write_timeout) / 4,
                                 std::chrono::milliseconds(10), std::chrono::milliseconds(5000));
    while (!closed_) {
      watchdog_.expires_after(tick);
      (void)co_await watchdog_.async_wait(kTuple);
      if (closed_) break;
      const auto now = Clock::now();
      if (write_started_ && now - *write_started_ > limits.write_timeout) {
        QLOG_WARN(kLogTarget, "client {} does not take its replies; closing", peer_text());
        close_now();
      } else if (!ctx_->verified() && now - last_request_ > limits.unverified_idle) {
        QLOG_INFO(kLogTarget, "client {} idle without pair-verify; closing", peer_text());
        close_now();
      }
    }
  }

  // Ends the connection at once: the socket, the queue (waiting producers
  // fail) and every wait of the writer and the watchdog. Strand only.
  void close_now() {
    if (closed_) return;
    closed_ = true;
    boost::system::error_code ignored;
    socket_.shutdown(tcp::socket::shutdown_both, ignored);
    socket_.close(ignored);
    queue_.close();
    watchdog_.cancel();
    if (waiting_for_) waiting_for_->ready.cancel();
  }

  Strand strand_;
  tcp::socket socket_;
  ResponseQueue queue_;
  asio::steady_timer watchdog_;
  std::shared_ptr<api::SessionSlot> session_slot_;
  framed::HapCodec codec_;  // reader and writer share it on the strand
  framed::ByteBuffer rx_;
  std::shared_ptr<api::ServerState> state_;
  std::shared_ptr<const api::Dispatcher> dispatcher_;
  std::shared_ptr<accessory::context::ConnectionRegistry> registry_;
  std::shared_ptr<api::TcpConnectContext> ctx_;
  Clock::time_point last_request_{};
  std::optional<Clock::time_point> write_started_;
  std::shared_ptr<PendingReply> waiting_for_;
  bool closed_ = false;
};

}  // namespace

struct TcpServer::Impl {
  std::shared_ptr<const types::config::Config> config;
  accessory::BridgeContext bridge;
  std::shared_ptr<const api::Dispatcher> dispatcher;
  std::shared_ptr<api::ServerState> state;
  std::optional<Strand> strand;
  std::optional<tcp::acceptor> acceptor;
  std::uint16_t bound_port = 0;
  std::uint64_t cancel_callback = 0;
  common::CancellationToken listener_closed;

  void close_acceptor() {
    boost::system::error_code ignored;
    if (acceptor) acceptor->close(ignored);
  }

  static asio::awaitable<void> accept_loop(std::shared_ptr<Impl> self) {
    auto& acceptor = *self->acceptor;
    for (;;) {
      auto conn_strand = asio::make_strand(self->strand->get_inner_executor());
      auto [ec, socket] = co_await acceptor.async_accept(conn_strand, kTuple);
      if (self->bridge.token.is_cancelled()) {
        QLOG_INFO(kLogTarget, "hap tcp server cancelled");
        break;
      }
      if (ec == boost::system::errc::interrupted) continue;
      if (ec) {
        QLOG_ERROR(kLogTarget, "accept error: {}", error_text(ec));
        if (!transient_accept_error(ec)) break;
        // Running out of descriptors passes when connections close.
        asio::steady_timer pause(*self->strand, std::chrono::milliseconds(200));
        (void)co_await pause.async_wait(kTuple);
        continue;
      }
      boost::system::error_code peer_ec;
      auto endpoint = socket.remote_endpoint(peer_ec);
      if (peer_ec) {
        QLOG_ERROR(kLogTarget, "peer_addr after accept: {}", error_text(peer_ec));
        socket.close(peer_ec);
        continue;
      }
      api::PeerAddress peer{endpoint.address(), endpoint.port()};
      QLOG_INFO(kLogTarget, "incoming TCP stream from {}", peer.to_string());
      auto connection = std::make_shared<Connection>(conn_strand, tcp::socket(std::move(socket)), std::move(peer),
                                                     self->bridge, self->state, self->dispatcher);
      asio::co_spawn(conn_strand, Connection::handle_connect(std::move(connection)), asio::detached);
    }
    QLOG_INFO(kLogTarget, "hap tcp server stopped");
    self->bridge.running->store(false, std::memory_order_release);
    self->close_acceptor();
    self->bridge.token.remove_callback(self->cancel_callback);
    self->listener_closed.cancel();
  }
};

TcpServer::TcpServer(std::shared_ptr<const types::config::Config> config, accessory::BridgeContext bridge,
                     api::ServerLimits limits)
    : TcpServer(config, bridge, std::make_shared<const api::Dispatcher>(api::Handlers::create(bridge)), limits) {}

TcpServer::TcpServer(std::shared_ptr<const types::config::Config> config, accessory::BridgeContext bridge,
                     std::shared_ptr<const api::Dispatcher> dispatcher, api::ServerLimits limits)
    : impl_(std::make_shared<Impl>(Impl{.config = std::move(config),
                                        .bridge = std::move(bridge),
                                        .dispatcher = std::move(dispatcher),
                                        .state = std::make_shared<api::ServerState>()})) {
  impl_->state->limits = limits;
}

TcpServer::~TcpServer() {
  // A server dropped without its token cancelled stops listening all the same.
  if (impl_->strand) {
    asio::post(*impl_->strand, [impl = impl_] { impl->close_acceptor(); });
  }
}

tl::expected<void, HapError> TcpServer::serve(boost::asio::any_io_executor executor) {
  const tcp::endpoint endpoint(impl_->config->host, impl_->config->port);
  QLOG_INFO(kLogTarget, "binding TCP listener on {}", api::PeerAddress{endpoint.address(), endpoint.port()}.to_string());
  impl_->strand.emplace(asio::make_strand(executor));
  tcp::acceptor acceptor(*impl_->strand);
  boost::system::error_code ec;
  acceptor.open(endpoint.protocol(), ec);
  if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    impl_->listener_closed.cancel();
    return tl::unexpected(HapError::io(ec));
  }
  impl_->bound_port = acceptor.local_endpoint(ec).port();
  impl_->acceptor.emplace(std::move(acceptor));

  impl_->bridge.event_bus.publish(
      accessory::event::TcpServerStarted{accessory::event::ServerInfo{impl_->config->host, impl_->bound_port}});
  impl_->bridge.running->store(true, std::memory_order_release);

  std::weak_ptr<Impl> weak = impl_;
  impl_->cancel_callback = impl_->bridge.token.on_cancel([weak] {
    if (auto impl = weak.lock()) asio::post(*impl->strand, [impl] { impl->close_acceptor(); });
  });
  asio::co_spawn(*impl_->strand, Impl::accept_loop(impl_), asio::detached);
  return {};
}

std::uint16_t TcpServer::local_port() const { return impl_->bound_port; }

const std::shared_ptr<api::ServerState>& TcpServer::state() const { return impl_->state; }

const common::CancellationToken& TcpServer::listener_closed() const { return impl_->listener_closed; }

}  // namespace qarno::hap::proto::tcp
