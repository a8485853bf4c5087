#include "integration/qarno-hap/src/proto/tcp/tcp_server.hpp"

#include "integration/qarno-hap/src/proto/tcp/framed/hap_codec.hpp"
#include "qarno-common/src/log.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/asio/basic_waitable_timer.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <exception>
#include <mutex>
#include <optional>
#include <system_error>

namespace qarno::hap::proto::tcp {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using Strand = asio::strand<asio::any_io_executor>;
using Clock = std::chrono::steady_clock;
using Loop = common::IoLoops::Executor;
using Socket = asio::basic_stream_socket<tcp, Loop>;
using Timer = asio::basic_waitable_timer<Clock, asio::wait_traits<Clock>, Loop>;
using Message = std::shared_ptr<const codec::http::HttpResponse>;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

constexpr std::string_view kLogTarget = "qarno_hap::proto::tcp::tcp_server";

// Bytes asked of the socket per read; the codec bounds what a request may
// hold.
constexpr std::size_t kReadChunk = 4096;
// Encoded bytes the socket has not taken beyond which the reader waits
// before it handles the next request (a controller that sends requests
// without reading the replies is not served ahead of itself).
constexpr std::size_t kReplyBacklog = 64 * 1024;
// Bytes the socket has not taken beyond which a notification closes the
// connection instead of waiting: some 7,000 notifications of one value
// (about 150 bytes each), far more than a burst of changes on a bridge, so
// only a controller that has stopped reading, or cannot keep up with the
// bridge at all, gets there. A burst larger than this, queued faster than
// the controller takes it, closes even a reading controller.
constexpr std::size_t kEventBacklog = 1024 * 1024;

std::atomic<std::uint64_t> g_next_connection_id{1};

std::string error_text(const boost::system::error_code& ec) { return ec.message(); }

// Accept errors that come and go (a peer that reset before we took it, no
// descriptors or buffers left for a moment): the server goes on.
bool transient_accept_error(const boost::system::error_code& ec) {
  namespace errc = boost::system::errc;
  return ec == asio::error::connection_aborted || ec == errc::connection_reset || ec == errc::too_many_files_open ||
         ec == errc::too_many_files_open_in_system || ec == errc::no_buffer_space ||
         ec == errc::not_enough_memory || ec == errc::protocol_error;
}

// One controller connection. Everything but `queue_event`, `is_subscribed`
// and `close_from_anywhere` runs on the connection's loop, so no field but
// the queue of `InOrder` notifications needs a lock.
class Connection final : public accessory::context::ConnectionHandle,
                         public std::enable_shared_from_this<Connection> {
 public:
  Connection(Socket socket, api::PeerAddress peer, const accessory::BridgeContext& bridge,
             std::shared_ptr<api::ServerState> state, std::shared_ptr<const api::Dispatcher> dispatcher)
      : loop_(socket.get_executor()),
        socket_(std::move(socket)),
        deadline_(loop_),
        drained_(loop_, Clock::time_point::max()),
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

  tl::expected<void, std::string> queue_event(Message event, accessory::context::EventDelivery delivery) override {
    if (ended_.load(std::memory_order_acquire)) return tl::unexpected(std::string("connection closed"));
    if (delivery == accessory::context::EventDelivery::InOrder) {
      // Not one post per notification: a post made on the loop's own thread
      // waits in that thread's private queue until the running handler
      // returns, behind what other threads post meanwhile. The order is
      // taken here, as the calls come.
      bool first = false;
      {
        std::lock_guard lock(in_order_mutex_);
        first = in_order_.empty();
        in_order_.push_back(std::move(event));
      }
      if (first) asio::post(loop_, [self = shared_from_this()] { self->deliver_in_order(); });
      return {};
    }
    if (loop_.running_in_this_thread()) {
      deliver(std::move(event));
    } else {
      asio::post(loop_, [self = shared_from_this(), event = std::move(event)]() mutable {
        self->deliver(std::move(event));
      });
    }
    return {};
  }

  // Loop only.
  void deliver_in_order() {
    std::vector<Message> batch;
    {
      std::lock_guard lock(in_order_mutex_);
      batch.swap(in_order_);
    }
    for (auto& event : batch) deliver(std::move(event));
  }

  static asio::awaitable<void> handle_connect(std::shared_ptr<Connection> self) { co_await self->read_loop(); }

  // Closes the connection from any thread, as `when` says.
  static void close_from_anywhere(const std::weak_ptr<Connection>& weak, api::LiveConnections::CloseWhen when) {
    if (auto self = weak.lock()) {
      asio::post(self->loop_, [self, when] {
        if (when == api::LiveConnections::CloseWhen::Now) {
          self->close_now();
        } else {
          self->close_when_answered();
        }
      });
    }
  }

 private:
  std::string peer_text() const { return ctx_->peer().to_string(); }

  asio::awaitable<void> read_loop() {
    const std::string peer = peer_text();
    QLOG_INFO(kLogTarget, "Handling connection from {}", peer);
    std::weak_ptr<Connection> weak = weak_from_this();
    const auto admission = state_->connections.add(
        ctx_->connection_id(), ctx_,
        [weak](api::LiveConnections::CloseWhen when) { close_from_anywhere(weak, when); },
        state_->limits.max_connections, &state_->pair_setup);
    if (!admission.admitted) {
      QLOG_WARN(kLogTarget, "client {} refused: {} connections already open", peer, state_->limits.max_connections);
      ended_.store(true, std::memory_order_release);
      close_now();
      co_return;
    }
    if (admission.evicted) {
      QLOG_INFO(kLogTarget, "client {} closed to make room: not verified", admission.evicted->to_string());
    }
    boost::system::error_code ignored;
    // Replies are written whole, directly: without the option a reply and
    // a notification right behind it could wait for the peer's ack.
    socket_.set_option(tcp::no_delay(true), ignored);
    socket_.non_blocking(true, ignored);
    ctx_->set_handle(weak_from_this());
    // An entry of the same address is replaced (its connection goes on).
    registry_->insert(peer, shared_from_this());
    QLOG_INFO(kLogTarget, "client {} tcp connect total:{}", peer, registry_->size());
    last_request_ = Clock::now();
    arm_deadline();
    // Listed after the stopping bridge closed its table's connections (or
    // accepted as it stopped): this one ends before its first request.
    if (ctx_->bridge().token.is_cancelled()) finishing_ = true;

    bool orderly = false;
    for (;;) {
      auto served = serve_buffered();
      if (!co_await std::move(served)) break;
      auto span = rx_.prepare(kReadChunk);
      auto [ec, n] = co_await socket_.async_read_some(asio::buffer(span.data(), span.size()), kTuple);
      if (ec == asio::error::eof) {
        QLOG_INFO(kLogTarget, "client {} tcp disconnect", peer);
        orderly = true;
        break;
      }
      if (ec) {
        if (!closed_) QLOG_ERROR(kLogTarget, "hap frame err:{}", framed::HapCodecError::io(ec).debug_string());
        break;
      }
      rx_.commit(n);
    }
    ended_.store(true, std::memory_order_release);
    state_->connections.remove(ctx_->connection_id());
    registry_->remove(peer, this);
    QLOG_INFO(kLogTarget, "client {} tcp disconnect total:{}", peer, registry_->size());
    if ((orderly || finishing_) && !closed_) {
      // The controller stopped sending, or the bridge stopped; what was
      // asked for still goes out.
      close_after_flush_ = true;
      if (!writing_ && pending_.empty()) close_now();
    } else {
      close_now();
    }
  }

  // Handles every complete request buffered so far, one after the other;
  // false when the connection must end.
  asio::awaitable<bool> serve_buffered() {
    for (;;) {
      if (closed_ || finishing_) co_return false;
      auto decoded = codec_.decode(rx_);
      if (!decoded) {
        QLOG_ERROR(kLogTarget, "hap frame err:{}", decoded.error().debug_string());
        co_return false;
      }
      if (!*decoded) co_return true;
      codec::http::HttpFrame frame = std::move(**decoded);
      QLOG_DEBUG(kLogTarget, "hap frame :{},body len:{}", frame.header.debug_string(), frame.body.size());
      last_request_ = Clock::now();
      auto answered = answer(std::move(frame));
      co_await std::move(answered);
      if (pending_.size() > kReplyBacklog) {
        auto drained = wait_drained();
        co_await std::move(drained);
      }
    }
  }

  // Dispatches one request and sends its reply, then the notifications
  // that arrived meanwhile.
  asio::awaitable<void> answer(codec::http::HttpFrame frame) {
    in_request_ = true;
    std::optional<codec::http::HttpResponse> reply;
    try {
      auto dispatched = dispatcher_->dispatch(ctx_, std::move(frame));
      auto result = co_await std::move(dispatched);
      if (result) {
        reply = std::move(*result);
      } else {
        QLOG_ERROR(kLogTarget, "hap 处理错误:{}", result.error().debug_string());
      }
    } catch (const std::exception& e) {
      QLOG_ERROR(kLogTarget, "hap 处理错误:{}", e.what());
    }
    in_request_ = false;
    // Every request is answered: the controller waits for its reply.
    send_reply(reply ? *reply : api::bad_request());
  }

  // Sends a reply and then the notifications held while it was prepared.
  // They are encoded behind it before anything is written, so a close asked
  // for during the request (the bridge stopped) lets them out with the
  // reply rather than cut them off. A reply that ends the connection takes
  // none with it: its controller is being turned away.
  void send_reply(const codec::http::HttpResponse& reply) {
    auto held = std::exchange(held_, {});
    if (!encode(reply)) return;
    if (!reply.closes_connection()) {
      for (const auto& event : held) {
        if (!encode(*event)) return;
      }
    }
    flush();
    if (!closed_) QLOG_DEBUG(kLogTarget, "Response send successfully");
  }

  // Waits until the socket has taken the backlog.
  asio::awaitable<void> wait_drained() {
    while (!closed_ && (writing_ || !pending_.empty())) {
      reader_waits_ = true;
      drained_.expires_at(Clock::time_point::max());
      (void)co_await drained_.async_wait(kTuple);
      reader_waits_ = false;
    }
  }

  void deliver(Message event) {
    if (closed_) return;
    if (in_request_) {
      held_.push_back(std::move(event));
      return;
    }
    // What the pending write holds counts too: the socket has not taken it.
    if (pending_.size() + inflight_.size() > kEventBacklog) {
      QLOG_WARN(kLogTarget, "client {} does not take its replies; closing", peer_text());
      close_now();
      return;
    }
    send(*event);
  }

  // Encodes `message` behind what is pending and writes what the socket
  // takes now.
  void send(const codec::http::HttpResponse& message) {
    if (!encode(message)) return;
    flush();
    if (!closed_) QLOG_DEBUG(kLogTarget, "Response send successfully");
  }

  // Encodes `message` behind what is pending, writing nothing; false (and
  // the connection closed) when it cannot go out.
  bool encode(const codec::http::HttpResponse& message) {
    if (closed_) return false;
    auto encoded = codec_.encode(message, pending_);
    if (!encoded) {
      QLOG_ERROR(kLogTarget, "Failed to send response: {}", encoded.error().debug_string());
      close_now();
      return false;
    }
    if (message.closes_connection()) close_after_flush_ = true;
    return true;
  }

  void flush() {
    if (writing_ || pending_.empty() || closed_) return;
    boost::system::error_code ec;
    std::size_t n = socket_.write_some(asio::buffer(pending_), ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) {
      ec = {};
      n = 0;
    }
    if (ec) {
      QLOG_ERROR(kLogTarget, "Failed to send response: {}", framed::HapCodecError::io(ec).debug_string());
      close_now();
      return;
    }
    if (n == pending_.size()) {
      pending_.clear();
      if (close_after_flush_) close_now();
      return;
    }
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(n));
    // The rest when the socket has room; what is sent meanwhile waits
    // behind it in `pending_`.
    std::swap(pending_, inflight_);
    writing_ = true;
    write_started_ = Clock::now();
    arm_deadline();
    asio::async_write(socket_, asio::buffer(inflight_),
                      [self = shared_from_this()](boost::system::error_code wec, std::size_t) { self->written(wec); });
  }

  void written(const boost::system::error_code& ec) {
    writing_ = false;
    write_started_.reset();
    inflight_.clear();
    if (closed_) return;
    if (ec) {
      QLOG_ERROR(kLogTarget, "Failed to send response: {}", framed::HapCodecError::io(ec).debug_string());
      close_now();
      return;
    }
    if (!pending_.empty()) {
      flush();
    } else if (close_after_flush_) {
      close_now();
    }
    if (reader_waits_ && !writing_) drained_.cancel();
  }

  // One timer for the two deadlines of a connection: an unverified
  // connection's next request, and the write the socket has not taken. It
  // is armed only when one of them applies and moved only to an earlier
  // time; a request does not touch it (the expiry looks at the time of the
  // last request and arms again).
  void arm_deadline() {
    std::optional<Clock::time_point> when;
    const auto& limits = state_->limits;
    if (!ctx_->verified()) when = last_request_ + limits.unverified_idle;
    if (write_started_) {
      const auto write_deadline = *write_started_ + limits.write_timeout;
      when = when ? std::min(*when, write_deadline) : write_deadline;
    }
    if (!when || closed_) return;
    if (deadline_armed_ && deadline_at_ <= *when) return;
    deadline_armed_ = true;
    deadline_at_ = *when;
    deadline_.expires_at(*when);
    deadline_.async_wait([self = shared_from_this(), generation = ++deadline_generation_](
                             const boost::system::error_code&) { self->deadline_passed(generation); });
  }

  void deadline_passed(std::uint64_t generation) {
    if (generation != deadline_generation_) return;  // moved meanwhile
    deadline_armed_ = false;
    if (closed_) return;
    const auto now = Clock::now();
    const auto& limits = state_->limits;
    if (write_started_ && now - *write_started_ >= limits.write_timeout) {
      QLOG_WARN(kLogTarget, "client {} does not take its replies; closing", peer_text());
      close_now();
    } else if (!ctx_->verified() && now - last_request_ >= limits.unverified_idle) {
      QLOG_INFO(kLogTarget, "client {} idle without pair-verify; closing", peer_text());
      close_now();
    } else {
      arm_deadline();
    }
  }

  // Ends the connection once what it owes the controller has gone out: the
  // reply to the request being handled (and the notifications held for
  // after it) and whatever waits to be written. The reader takes no further
  // request. Loop only.
  void close_when_answered() {
    if (closed_) return;
    finishing_ = true;
    if (!in_request_ && !writing_ && pending_.empty()) {
      close_now();
      return;
    }
    close_after_flush_ = true;
  }

  // Ends the connection at once: the socket (cutting the pending read and
  // write) and every wait. Loop only.
  void close_now() {
    if (closed_) return;
    closed_ = true;
    boost::system::error_code ignored;
    socket_.shutdown(tcp::socket::shutdown_both, ignored);
    socket_.close(ignored);
    ++deadline_generation_;
    deadline_.cancel();
    drained_.cancel();
    held_.clear();
  }

  Loop loop_;
  Socket socket_;
  Timer deadline_;
  Timer drained_;  // wakes the reader waiting for the backlog
  std::shared_ptr<api::SessionSlot> session_slot_;
  framed::HapCodec codec_;
  framed::ByteBuffer rx_;
  Bytes pending_;   // encoded, not yet handed to the socket
  Bytes inflight_;  // owned by the pending asynchronous write
  std::vector<Message> held_;  // notifications that arrived during a request
  std::shared_ptr<api::ServerState> state_;
  std::shared_ptr<const api::Dispatcher> dispatcher_;
  std::shared_ptr<accessory::context::ConnectionRegistry> registry_;
  std::shared_ptr<api::TcpConnectContext> ctx_;
  Clock::time_point last_request_{};
  std::optional<Clock::time_point> write_started_;
  Clock::time_point deadline_at_{};
  std::uint64_t deadline_generation_ = 0;
  bool deadline_armed_ = false;
  bool in_request_ = false;
  bool writing_ = false;
  bool reader_waits_ = false;
  bool close_after_flush_ = false;
  bool finishing_ = false;  // the bridge stopped: no further request is taken
  bool closed_ = false;
  std::atomic<bool> ended_{false};  // the reader has ended: no more notifications
  std::mutex in_order_mutex_;
  std::vector<Message> in_order_;  // guarded by in_order_mutex_: `InOrder` notifications not yet delivered
};

}  // namespace

struct TcpServer::Impl {
  std::shared_ptr<const storage::config::Config> config;
  accessory::BridgeContext bridge;
  std::shared_ptr<const api::Dispatcher> dispatcher;
  std::shared_ptr<api::ServerState> state;
  std::shared_ptr<common::IoLoops> loops;
  std::optional<Strand> strand;
  std::optional<tcp::acceptor> acceptor;
  std::uint16_t bound_port = 0;
  common::CancellationToken listener_closed;

  void close_acceptor() {
    boost::system::error_code ignored;
    if (acceptor) acceptor->close(ignored);
  }

  static asio::awaitable<void> accept_loop(std::shared_ptr<Impl> self) {
    auto& acceptor = *self->acceptor;
    for (;;) {
      const Loop loop = self->loops->next();
      auto [ec, socket] = co_await acceptor.async_accept(loop, kTuple);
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
      auto connection =
          std::make_shared<Connection>(std::move(socket), std::move(peer), self->bridge, self->state, self->dispatcher);
      asio::co_spawn(loop, Connection::handle_connect(std::move(connection)), asio::detached);
    }
    QLOG_INFO(kLogTarget, "hap tcp server stopped");
    self->bridge.running->store(false, std::memory_order_release);
    self->close_acceptor();
    // The token's callback stays: a loop ended by an accept error leaves its
    // connections served, and the bridge's stop must still close them.
    self->listener_closed.cancel();
  }
};

TcpServer::TcpServer(std::shared_ptr<const storage::config::Config> config, accessory::BridgeContext bridge,
                     api::ServerLimits limits)
    : TcpServer(config, bridge, std::make_shared<const api::Dispatcher>(api::Handlers::create(bridge)), limits) {}

TcpServer::TcpServer(std::shared_ptr<const storage::config::Config> config, accessory::BridgeContext bridge,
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

tl::expected<void, HapError> TcpServer::serve(boost::asio::any_io_executor executor,
                                              std::shared_ptr<common::IoLoops> loops) {
  const tcp::endpoint endpoint(impl_->config->host, impl_->config->port);
  if (impl_->bridge.token.is_cancelled()) {
    // Stopped before it was served: its port may be its successor's by now.
    impl_->listener_closed.cancel();
    return tl::unexpected(HapError::io(std::make_error_code(std::errc::operation_canceled)));
  }
  impl_->loops = loops ? std::move(loops) : common::IoLoops::process();
  impl_->state->blocking = executor;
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
  // Kept for the server's whole life, whatever ends the accept loop.
  impl_->bridge.token.on_cancel([weak] {
    auto impl = weak.lock();
    if (!impl) return;
    asio::post(*impl->strand, [impl] { impl->close_acceptor(); });
    // A stopped bridge serves no one: a controller must reconnect to the
    // bridge that serves now and verify against its pairings.
    impl->state->connections.close_all();
  });
  asio::co_spawn(*impl_->strand, Impl::accept_loop(impl_), asio::detached);
  return {};
}

std::uint16_t TcpServer::local_port() const { return impl_->bound_port; }

const std::shared_ptr<api::ServerState>& TcpServer::state() const { return impl_->state; }

const common::CancellationToken& TcpServer::listener_closed() const { return impl_->listener_closed; }

}  // namespace qarno::hap::proto::tcp
