#include "package/wrenkit/wrenfold/src/transport/websocket.hpp"

#include "package/wrenkit/wrenfold/src/queue.hpp"
#include "qarno-common/src/dial_stream.hpp"
#include "qarno-common/src/exception.hpp"
#include "qarno-common/src/log.hpp"
#include "qarno-common/src/time.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <fmt/format.h>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <mutex>
#include <optional>
#include <variant>

namespace wrenfold::transport::websocket {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace ws = beast::websocket;
namespace net = qarno::common::net;
using tcp = asio::ip::tcp;
using core::error::MCPError;
using core::protocol::JsonRpcMessage;
using core::protocol::JsonRpcNotification;
using core::protocol::JsonRpcRequest;
using core::protocol::JsonRpcResponse;
using qarno::common::time::debug_duration;

namespace {

constexpr std::string_view kLogTarget = "wrenfold::transport::websocket";
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

using PlainWs = ws::stream<beast::tcp_stream>;
using TlsWs = ws::stream<beast::ssl_stream<beast::tcp_stream>>;
using Connection = std::variant<std::unique_ptr<PlainWs>, std::unique_ptr<TlsWs>>;

// Tags: the number of the connection a message came in on. Responses carry
// the number of their request's connection; 0 lets a message go out on any.
struct Inbound {
  std::uint64_t connection = 0;
  JsonRpcMessage message;
};
struct Outbound {
  std::uint64_t connection = 0;
  JsonRpcMessage message;
};

// The one-shot answer of the first connection attempt. The task's end of it
// answers "cancelled" when it goes without having answered.
struct ReadyState {
  explicit ReadyState(const asio::any_io_executor& executor) : wake(executor) {}
  std::mutex mutex;
  std::optional<Result<void>> value;  // guarded by mutex
  queue::WakeSignal wake;

  asio::awaitable<Result<void>> wait() {
    for (;;) {
      {
        std::lock_guard lock(mutex);
        if (value) co_return std::move(*value);
      }
      co_await wake.wait();
    }
  }
};

class ReadySender {
 public:
  explicit ReadySender(std::shared_ptr<ReadyState> state) : state_(std::move(state)) {}
  ReadySender(ReadySender&& other) noexcept : state_(std::move(other.state_)) {}
  ReadySender& operator=(ReadySender&&) = delete;
  ~ReadySender() {
    if (state_) send(tl::unexpected(MCPError::transport_error("WebSocket transport task cancelled")));
  }

  void send(Result<void> result) {
    auto state = std::move(state_);
    {
      std::lock_guard lock(state->mutex);
      state->value = std::move(result);
    }
    state->wake.notify();
  }

 private:
  std::shared_ptr<ReadyState> state_;
};

std::string failure(std::string_view what, const boost::system::error_code& ec) {
  if (ec == beast::error::timeout) return fmt::format("{}: timed out", what);
  return fmt::format("{}: {}", what, ec.message());
}

// Lets the operating system notice a peer that vanished without a word (a
// network loss) within about 90 s; no WebSocket frame is sent. Keep-alive
// covers an idle connection, but Linux sends no probe while data of ours
// waits for its ACK (an answer written just before the path died), and
// then only the retransmission limit, about 15 minutes, would end the
// connection. The user time-out ends it once data has gone unacknowledged
// that long. It governs keep-alive too (the connection ends at the first
// probe past it, not after the probe count), so it equals idle + count *
// interval and the idle case keeps its 90 s.
void enable_tcp_keepalive(tcp::socket& socket) {
  boost::system::error_code ignored;
  socket.set_option(tcp::socket::keep_alive(true), ignored);
  const int fd = socket.native_handle();
  const int idle = 60, interval = 10, count = 3;
  const unsigned user_timeout_ms = (idle + count * interval) * 1000;
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count);
  ::setsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &user_timeout_ms, sizeof user_timeout_ms);
}

// Everything the connection task owns.
struct Task {
  std::string url;
  std::string shown_url;
  WebSocketOptions options;
  queue::Sender<Inbound> inbound;
  queue::Receiver<Outbound> outbound;
  std::optional<ReadySender> ready;
  std::optional<qarno::common::tls::ClientContext> tls;  // made at the first wss:// attempt
  // Read from a connection that broke before the inbound queue had room;
  // delivered first on the next connection.
  std::optional<Inbound> pending;
  std::uint64_t connection = 0;  // number of the current (or last) connection
  std::size_t stale = 0;         // responses of lost connections dropped, not yet logged
};

// The opening handshake; the deadline covers it (Beast's own timer, since
// the TCP stream's must be off while a WebSocket runs over it).
template <class Ws>
asio::awaitable<tl::expected<void, std::string>> handshake(Ws& socket, const net::Endpoint& endpoint,
                                                           std::chrono::steady_clock::time_point deadline) {
  beast::get_lowest_layer(socket).expires_never();
  ws::stream_base::timeout timeouts{};
  timeouts.handshake_timeout = std::max(deadline - std::chrono::steady_clock::now(),
                                        std::chrono::steady_clock::duration(std::chrono::milliseconds(1)));
  timeouts.idle_timeout = ws::stream_base::none();
  timeouts.keep_alive_pings = false;
  socket.set_option(timeouts);
  auto [ec] = co_await socket.async_handshake(endpoint.host_header, endpoint.target, kTuple);
  if (ec) co_return tl::unexpected(failure("WebSocket handshake", ec));
  co_return tl::expected<void, std::string>{};
}

asio::awaitable<tl::expected<Connection, std::string>> connect(Task& task) {
  auto endpoint = net::parse_endpoint(task.url, net::SchemeFamily::WebSocket);
  if (!endpoint) co_return tl::unexpected(endpoint.error());
  const auto deadline = std::chrono::steady_clock::now() + task.options.connect_timeout;

  net::DialOptions dial_options;
  dial_options.deadline = deadline;
  dial_options.resolve = task.options.resolve;
  if (endpoint->tls) {
    if (!task.tls) {
      auto made = qarno::common::tls::make_client_context(task.options.tls);
      if (!made) co_return tl::unexpected(made.error());
      task.tls = std::move(*made);
    }
    dial_options.tls = task.tls;
  }
  // See the g++ 12 rule in docs/architecture.md.
  auto dialling = net::dial(*endpoint, std::move(dial_options));
  auto dialled = co_await std::move(dialling);
  if (!dialled) co_return tl::unexpected(dialled.error().message());

  auto& stream = dialled->streams().stream;
  auto& tcp_stream = std::visit([](auto& s) -> beast::tcp_stream& { return beast::get_lowest_layer(s); }, stream);
  enable_tcp_keepalive(tcp_stream.socket());
  // Requests and answers are single small frames; Nagle's algorithm would
  // hold the tail of a larger answer until the peer's delayed ACK.
  boost::system::error_code ignored;
  tcp_stream.socket().set_option(tcp::no_delay(true), ignored);

  if (auto* plain = std::get_if<net::PlainStream>(&stream)) {
    auto socket = std::make_unique<PlainWs>(std::move(*plain));
    auto shaken = co_await handshake(*socket, *endpoint, deadline);
    if (!shaken) co_return tl::unexpected(shaken.error());
    co_return Connection(std::move(socket));
  }
  auto socket = std::make_unique<TlsWs>(std::move(std::get<net::TlsStream>(stream)));
  auto shaken = co_await handshake(*socket, *endpoint, deadline);
  if (!shaken) co_return tl::unexpected(shaken.error());
  co_return Connection(std::move(socket));
}

void answer_ready(Task& task, Result<void> result) {
  task.ready->send(std::move(result));
  task.ready.reset();
}

enum class End { Reconnect, TransportGone };

// What the reader and the writer of one connection share (both run on the
// task's strand, so plain fields suffice).
template <class Ws>
struct Link {
  Ws& socket;
  bool stopping = false;  // one side has ended the connection

  // Ends the connection under both sides: pending reads and writes fail.
  void stop() {
    if (stopping) return;
    stopping = true;
    boost::system::error_code ignored;
    beast::get_lowest_layer(socket).socket().close(ignored);
  }
};

// Puts the pending message into the inbound queue, waiting for room;
// false when the transport is gone. Abandoned while waiting, the message
// stays pending.
asio::awaitable<bool> deliver(Task& task) {
  co_await task.inbound.wait_for_space();
  if (task.inbound.receiver_gone()) co_return false;
  task.inbound.send(std::move(*task.pending));
  task.pending.reset();
  co_return true;
}

bool stream_ended(const boost::system::error_code& ec) {
  return ec == asio::error::eof || ec == beast::http::error::end_of_stream ||
         ec == asio::ssl::error::stream_truncated;
}

template <class Ws>
asio::awaitable<End> read_side(Task& task, Link<Ws>& link) {
  if (task.pending && !co_await deliver(task)) {
    QLOG_INFO(kLogTarget, "WebSocket transport receiver dropped");
    link.stop();
    co_return End::TransportGone;
  }
  beast::flat_buffer buffer;
  for (;;) {
    buffer.clear();
    auto [ec, n] = co_await link.socket.async_read(buffer, kTuple);
    (void)n;
    if (link.stopping) co_return End::Reconnect;
    if (ec) {
      if (ec == ws::error::closed)
        QLOG_INFO(kLogTarget, "WebSocket closed by peer, reconnecting");
      else if (stream_ended(ec))
        QLOG_INFO(kLogTarget, "WebSocket read stream ended, reconnecting");
      else
        QLOG_WARN(kLogTarget, "WebSocket read error: {}, reconnecting", ec.message());
      link.stop();
      co_return End::Reconnect;
    }
    if (!link.socket.got_text()) {
      QLOG_WARN(kLogTarget, "ignoring WebSocket binary frame");
      continue;
    }
    if (task.options.on_frame) task.options.on_frame(FrameEvent::TextRead);
    const auto data = buffer.data();
    auto message =
        core::protocol::read_message(std::string_view(static_cast<const char*>(data.data()), data.size()));
    if (!message) {
      QLOG_WARN(kLogTarget, "parse inbound JSON-RPC: {}", message.error().text);
      continue;
    }
    task.pending = Inbound{task.connection, std::move(*message)};
    if (!co_await deliver(task)) {
      QLOG_INFO(kLogTarget, "WebSocket transport receiver dropped");
      link.stop();
      co_return End::TransportGone;
    }
  }
}

// Writes one frame; a write that has not finished when the timer fires is
// broken off by closing the connection.
template <class Ws>
asio::awaitable<boost::system::error_code> write_frame(Link<Ws>& link, const std::string& text) {
  link.socket.text(true);
  auto [ec, n] = co_await link.socket.async_write(asio::buffer(text), kTuple);
  (void)n;
  co_return ec;
}

// Cancelled (the write finished first) it ends without throwing: this
// runs once per frame.
template <class Ws>
asio::awaitable<void> expire_write(Link<Ws>& link, asio::steady_timer& timer, bool& expired) {
  auto [ec] = co_await timer.async_wait(kTuple);
  if (ec) co_return;
  expired = true;
  link.stop();
}

void log_stale(Task& task) {
  if (task.stale == 0) return;
  QLOG_WARN(kLogTarget, "dropped {} response(s) queued for a lost WebSocket connection", task.stale);
  task.stale = 0;
}

template <class Ws>
asio::awaitable<End> write_side(Task& task, Link<Ws>& link) {
  auto executor = co_await asio::this_coro::executor;
  for (;;) {
    std::optional<Outbound> next = task.outbound.try_receive();
    if (!next) {
      log_stale(task);
      next = co_await task.outbound.receive();
      if (!next) {
        QLOG_INFO(kLogTarget, "WebSocket transport outbound closed");
        link.stop();
        co_return End::TransportGone;
      }
    }
    if (next->connection != 0 && next->connection != task.connection) {
      ++task.stale;
      continue;
    }
    log_stale(task);
    const std::string text = core::protocol::write_message(next->message);
    if (task.options.on_frame) task.options.on_frame(FrameEvent::Writing);
    asio::steady_timer timer(executor, task.options.write_timeout);
    bool expired = false;
    using namespace asio::experimental::awaitable_operators;
    auto raced = co_await (write_frame(link, text) || expire_write(link, timer, expired));
    if (expired) {
      QLOG_WARN(kLogTarget, "WebSocket send failed: {}, reconnecting",
                fmt::format("timed out after {} ms", task.options.write_timeout.count()));
      co_return End::Reconnect;
    }
    if (link.stopping) co_return End::Reconnect;
    const auto ec = std::get<0>(raced);
    if (ec) {
      QLOG_WARN(kLogTarget, "WebSocket send failed: {}, reconnecting", ec.message());
      link.stop();
      co_return End::Reconnect;
    }
  }
}

// Serves one connection until either side ends it.
template <class Ws>
asio::awaitable<End> serve(Task& task, Ws& socket) {
  socket.read_message_max(task.options.max_message_bytes);
  // A client masks what it sends through this buffer; at Beast's default
  // (4 KiB) an answer of a few KiB left in several fragments and writes.
  socket.write_buffer_bytes(64 * 1024);
  Link<Ws> link{socket};
  auto executor = co_await asio::this_coro::executor;
  // Both sides run until the first ends; that one has stopped the link, the
  // other is cancelled and awaited, so both references stay valid.
  auto [order, read_failure, read_end, write_failure, write_end] =
      co_await asio::experimental::make_parallel_group(
          asio::co_spawn(executor, read_side(task, link), asio::deferred),
          asio::co_spawn(executor, write_side(task, link), asio::deferred))
          .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  link.stop();
  const std::exception_ptr first_failure = order[0] == 0 ? read_failure : write_failure;
  if (first_failure)
    QLOG_ERROR(kLogTarget, "WebSocket connection task failed: {}", qarno::common::exception_text(first_failure));
  if ((!read_failure && read_end == End::TransportGone) || (!write_failure && write_end == End::TransportGone))
    co_return End::TransportGone;
  co_return End::Reconnect;
}

asio::awaitable<void> run_io_loop(Task task) {
  auto backoff = task.options.initial_backoff;
  const auto grow = [&] { backoff = std::min(backoff * 2, task.options.max_backoff); };
  for (;;) {
    auto connected = co_await connect(task);
    if (!connected) {
      if (task.ready) {
        answer_ready(task, tl::unexpected(MCPError::transport_error(connected.error())));
        co_return;
      }
      if (task.inbound.receiver_gone()) {
        QLOG_INFO(kLogTarget, "WebSocket transport receiver dropped");
        co_return;
      }
      QLOG_WARN(kLogTarget, "WebSocket connect to {} failed: {}, retry in {}", task.shown_url, connected.error(),
                debug_duration(backoff));
      co_await task.options.sleep(backoff);
      grow();
      continue;
    }
    QLOG_INFO(kLogTarget, "WebSocket connected to {}", task.shown_url);
    if (task.ready) answer_ready(task, Result<void>{});
    backoff = task.options.initial_backoff;
    ++task.connection;
    const End end = co_await std::visit([&task](auto& socket) { return serve(task, *socket); }, *connected);
    if (end == End::TransportGone) co_return;
    connected->emplace<0>();  // the broken connection goes before the wait
    QLOG_INFO(kLogTarget, "waiting {} before reconnect to {}", debug_duration(backoff), task.shown_url);
    co_await task.options.sleep(backoff);
    grow();
  }
}

}  // namespace

asio::awaitable<void> steady_sleep(std::chrono::nanoseconds span) {
  asio::steady_timer timer(co_await asio::this_coro::executor, span);
  co_await timer.async_wait(asio::use_awaitable);
}

std::string url_for_log(std::string_view url) {
  std::string out;
  std::size_t authority = url.find("://");
  authority = authority == std::string_view::npos ? 0 : authority + 3;
  const std::size_t authority_end = std::min(url.find_first_of("/?#", authority), url.size());
  const std::size_t at = url.substr(0, authority_end).rfind('@');
  if (at != std::string_view::npos && at >= authority) {
    out.append(url.substr(0, authority)).append("***");
    out.append(url.substr(at, authority_end - at));
  } else {
    out.append(url.substr(0, authority_end));
  }
  const std::size_t path_end = std::min(url.find_first_of("?#", authority_end), url.size());
  out.append(url.substr(authority_end, path_end - authority_end));
  const std::size_t hash = url.find('#', path_end);
  if (path_end < url.size() && url[path_end] == '?') out.append("?***");
  if (hash != std::string_view::npos) out.append("#***");
  return out;
}

struct WebSocketTransport::Queues {
  queue::Receiver<Inbound> inbound;
  queue::Sender<Outbound> outbound;
};

WebSocketTransport::WebSocketTransport(std::unique_ptr<Queues> queues) : queues_(std::move(queues)) {}

WebSocketTransport::~WebSocketTransport() = default;

asio::awaitable<Result<std::unique_ptr<WebSocketTransport>>> WebSocketTransport::create(std::string url,
                                                                                         WebSocketOptions options) {
  auto executor = co_await asio::this_coro::executor;
  auto [inbound_sender, inbound_receiver] = queue::make_bounded_queue<Inbound>(executor, options.queue_capacity);
  auto [outbound_sender, outbound_receiver] =
      queue::make_bounded_queue<Outbound>(executor, options.queue_capacity);
  auto ready = std::make_shared<ReadyState>(executor);

  std::string shown = url_for_log(url);
  Task task{std::move(url),        std::move(shown), std::move(options), std::move(inbound_sender),
            std::move(outbound_receiver), ReadySender(ready), std::nullopt,  std::nullopt,
            0,                     0};
  // The reader and the writer need one strand; a caller on an I/O loop (one
  // thread) or on a strand lends its own.
  asio::co_spawn(qarno::common::net::serial_executor(executor), run_io_loop(std::move(task)), [](std::exception_ptr e) {
    if (e) QLOG_ERROR(kLogTarget, "WebSocket connection task failed: {}", qarno::common::exception_text(e));
  });

  auto connected = co_await ready->wait();
  if (!connected) co_return tl::unexpected(std::move(connected.error()));
  co_return std::unique_ptr<WebSocketTransport>(new WebSocketTransport(
      std::make_unique<Queues>(Queues{std::move(inbound_receiver), std::move(outbound_sender)})));
}

asio::awaitable<Result<void>> WebSocketTransport::send_response(JsonRpcResponse response) {
  auto& outbound = queues_->outbound;
  co_await outbound.wait_for_space();
  if (!outbound.send(Outbound{last_request_connection_, JsonRpcMessage(std::move(response))}))
    co_return tl::unexpected(MCPError::transport_error("channel closed"));
  co_return Result<void>{};
}

asio::awaitable<Result<void>> WebSocketTransport::send_notification(JsonRpcNotification notification) {
  auto& outbound = queues_->outbound;
  co_await outbound.wait_for_space();
  if (!outbound.send(Outbound{0, JsonRpcMessage(std::move(notification))}))
    co_return tl::unexpected(MCPError::transport_error("channel closed"));
  co_return Result<void>{};
}

asio::awaitable<Result<void>> WebSocketTransport::close() { co_return Result<void>{}; }

asio::awaitable<Result<JsonRpcMessage>> WebSocketTransport::receive() {
  auto next = co_await queues_->inbound.receive();
  if (!next) co_return tl::unexpected(MCPError::transport_error("Channel closed"));
  if (std::holds_alternative<JsonRpcRequest>(next->message)) last_request_connection_ = next->connection;
  co_return std::move(next->message);
}

bool WebSocketTransport::is_closed() const { return queues_->outbound.receiver_gone(); }

}  // namespace wrenfold::transport::websocket
