#include "integration/qarno-mijia/src/client/mqtt/mqtt_client.hpp"

#include "integration/qarno-mijia/src/cert/openssl_util.hpp"
#include "qarno-common/src/dial.hpp"
#include "qarno-common/src/utils/text.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <mosquitto.h>
#include <mqtt_protocol.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <sys/socket.h>
#include <mutex>
#include <unistd.h>
#include <unordered_map>

namespace qarno::mijia::client::mqtt::mqtt_client {

namespace asio = boost::asio;
using qarno::common::utils::debug_quoted;
using Clock = std::chrono::steady_clock;

namespace {

// MQTT's limit on a PUBLISH payload (the remaining-length field).
constexpr std::size_t kMaxPayload = 268435455;
// How often libmosquitto's housekeeping (keep-alive pings, their time-out)
// runs; the keep-alives used are whole seconds.
constexpr auto kMiscInterval = std::chrono::milliseconds(500);

const char* qos_name(QoS q) {
  switch (q) {
    case QoS::AtMostOnce: return "AtMostOnce";
    case QoS::AtLeastOnce: return "AtLeastOnce";
    case QoS::ExactlyOnce: return "ExactlyOnce";
  }
  return "?";
}

void lib_init_once() {
  static std::once_flag once;
  std::call_once(once, [] { mosquitto_lib_init(); });
}

}  // namespace

std::string debug_string(const Packet& packet) {
  return std::visit(
      [](const auto& p) -> std::string {
        using T = std::decay_t<decltype(p)>;
        if constexpr (std::is_same_v<T, ConnAck>) {
          return "ConnAck(ConnAck { code: " + std::to_string(p.reason_code) + " })";
        } else if constexpr (std::is_same_v<T, Publish>) {
          return "Publish(Topic = " + qarno::common::utils::lossy_utf8(p.topic) + ", Qos = " + qos_name(p.qos) +
                 ", Retain = " + (p.retain ? "true" : "false") +
                 ", Payload Size = " + std::to_string(p.payload.size()) + ")";
        } else if constexpr (std::is_same_v<T, PubAck>) {
          return "PubAck(PubAck { pkid: " + std::to_string(p.pkid) + ", reason: " + std::to_string(p.reason_code) +
                 " })";
        } else if constexpr (std::is_same_v<T, PubComp>) {
          return "PubComp(PubComp { pkid: " + std::to_string(p.pkid) + ", reason: " + std::to_string(p.reason_code) +
                 " })";
        } else if constexpr (std::is_same_v<T, SubAck>) {
          std::string codes;
          for (int c : p.return_codes) codes += (codes.empty() ? "" : ", ") + std::to_string(c);
          return "SubAck(SubAck { pkid: " + std::to_string(p.pkid) + ", return_codes: [" + codes + "] })";
        } else {
          return "Disconnect(Disconnect { reason_code: " + std::to_string(p.reason_code) + " })";
        }
      },
      packet);
}

std::string ConnectionError::debug_string() const {
  static constexpr const char* kKinds[] = {"Io",       "Resolve",          "Tls",       "ConnectionRefused",
                                           "Protocol", "ServerDisconnect", "Keepalive", "ConnectTimeout",
                                           "Closed"};
  return std::string(kKinds[static_cast<int>(kind_)]) + "(" + debug_quoted(message_) + ")";
}

namespace detail {

struct Request {
  Outgoing::Kind kind = Outgoing::Kind::Publish;
  std::string topic;  // publish topic or subscribe filter
  std::string payload;
  QoS qos = QoS::AtMostOnce;
  bool retain = false;
};

using RequestChannel = asio::experimental::concurrent_channel<void(boost::system::error_code, Request)>;
using Doorbell = asio::experimental::concurrent_channel<void(boost::system::error_code)>;

// Shared by the client handles and the event loop. The loop takes requests
// only with try_receive (never a waiting receive that a cancellation could
// interrupt after it took an item); senders ring the doorbell after each
// request so the loop wakes.
struct RequestQueue {
  RequestQueue(asio::any_io_executor ex, std::size_t capacity)
      : channel(ex, std::max<std::size_t>(capacity, 1)), doorbell(ex, 1) {}
  RequestChannel channel;
  Doorbell doorbell;
  std::atomic<bool> closed{false};
  std::atomic<std::size_t> queued{0};
};

}  // namespace detail

namespace {

asio::awaitable<tl::expected<void, MqttError>> enqueue(std::shared_ptr<detail::RequestQueue> q, detail::Request r) {
  if (q->closed.load()) co_return tl::unexpected(MqttError(MqttError::Kind::QueueClosed, "request queue closed"));
  const boost::system::error_code no_error;
  // With room in the queue the request goes in without a suspension (a
  // refused try takes nothing from `r`).
  if (q->channel.try_send(no_error, std::move(r))) {
    q->queued.fetch_add(1);
    q->doorbell.try_send(boost::system::error_code{});
    co_return tl::expected<void, MqttError>{};
  }
  auto [ec] = co_await q->channel.async_send(no_error, std::move(r), asio::as_tuple(asio::use_awaitable));
  if (ec) {
    if (q->closed.load() || ec == asio::experimental::error::channel_closed)
      co_return tl::unexpected(MqttError(MqttError::Kind::QueueClosed, "request queue closed"));
    co_return tl::unexpected(
        MqttError(MqttError::Kind::ConnectionLost, "connection lost while the request waited for the queue"));
  }
  q->queued.fetch_add(1);
  q->doorbell.try_send(boost::system::error_code{});
  co_return tl::expected<void, MqttError>{};
}

bool valid_utf8(const std::string& s) {
  return mosquitto_validate_utf8(s.data(), static_cast<int>(std::min<std::size_t>(s.size(), 65536))) ==
         MOSQ_ERR_SUCCESS;
}

}  // namespace

asio::awaitable<tl::expected<void, MqttError>> AsyncClient::publish(std::string topic, QoS qos, bool retain,
                                                                    std::string payload) const {
  if (topic.empty() || topic.size() > 65535 || topic.find('\0') != std::string::npos || !valid_utf8(topic) ||
      mosquitto_pub_topic_check2(topic.data(), topic.size()) != MOSQ_ERR_SUCCESS)
    co_return tl::unexpected(
        MqttError(MqttError::Kind::InvalidTopic, "invalid topic: " + qarno::common::utils::lossy_utf8(topic)));
  if (payload.size() > kMaxPayload)
    co_return tl::unexpected(MqttError(MqttError::Kind::PayloadTooLarge,
                                       "payload of " + std::to_string(payload.size()) + " bytes is too large"));
  detail::Request r;
  r.kind = Outgoing::Kind::Publish;
  r.topic = std::move(topic);
  r.payload = std::move(payload);
  r.qos = qos;
  r.retain = retain;
  co_return co_await enqueue(queue_, std::move(r));
}

asio::awaitable<tl::expected<void, MqttError>> AsyncClient::subscribe(std::string filter, QoS qos) const {
  if (filter.empty() || filter.size() > 65535 || filter.find('\0') != std::string::npos || !valid_utf8(filter) ||
      mosquitto_sub_topic_check2(filter.data(), filter.size()) != MOSQ_ERR_SUCCESS)
    co_return tl::unexpected(
        MqttError(MqttError::Kind::InvalidFilter, "invalid filter: " + qarno::common::utils::lossy_utf8(filter)));
  detail::Request r;
  r.kind = Outgoing::Kind::Subscribe;
  r.topic = std::move(filter);
  r.qos = qos;
  co_return co_await enqueue(queue_, std::move(r));
}

tl::expected<void, MqttError> AsyncClient::try_disconnect() const {
  if (queue_->closed.load()) return tl::unexpected(MqttError(MqttError::Kind::QueueClosed, "request queue closed"));
  detail::Request r;
  r.kind = Outgoing::Kind::Disconnect;
  if (!queue_->channel.try_send(boost::system::error_code{}, std::move(r)))
    return tl::unexpected(MqttError(MqttError::Kind::QueueClosed, "request queue full or closed"));
  queue_->queued.fetch_add(1);
  queue_->doorbell.try_send(boost::system::error_code{});
  return {};
}

std::size_t AsyncClient::queued() const { return queue_->queued.load(); }

namespace detail {

// libmosquitto's socket as the reactor sees it: a duplicate of its
// descriptor, so the reactor's registration never outlives or confuses a
// descriptor number that libmosquitto closes and the kernel hands out again.
struct Socket {
  Socket(asio::any_io_executor ex, int mosq_fd, int own_fd) : fd(ex, own_fd), mosq_fd(mosq_fd) {}
  asio::posix::stream_descriptor fd;
  int mosq_fd;
  bool read_armed = false;
  bool write_armed = false;
};

// The event loop's state. Touched only on the loop's strand (polls and the
// completion handlers of its waits); the libmosquitto callbacks run inside
// the libmosquitto calls made there.
struct LoopState : std::enable_shared_from_this<LoopState> {
  enum class Phase { Fresh, Connecting, Active, Failed, Closed };

  MqttOptions options;
  std::shared_ptr<RequestQueue> queue;
  mosquitto* mosq = nullptr;
  Phase phase = Phase::Fresh;
  std::deque<Event> events;
  std::optional<ConnectionError> pending_error;

  // Bound at the first poll.
  std::optional<asio::any_io_executor> ex;
  std::shared_ptr<Socket> socket;
  // The poll's sleep: a wait on this one-slot channel, which wake_up() fills
  // from the completion of a socket wait, the doorbell or the tick (all on
  // the loop's executor, so the channel needs no lock). A wake-up while
  // nobody sleeps stays in the slot, so none is lost.
  std::unique_ptr<asio::experimental::channel<void(boost::system::error_code)>> waker;
  std::unique_ptr<asio::steady_timer> tick;
  bool tick_armed = false;
  bool doorbell_armed = false;
  bool readable = false;
  bool writable = false;
  bool tick_due = false;
  bool requests_ready = false;
  Clock::time_point connect_deadline{};

  // Filled by the callbacks during one libmosquitto call.
  std::optional<int> refused_reason;     // CONNACK with a failure code
  std::optional<int> server_disconnect;  // the broker's DISCONNECT reason
  std::unordered_map<int, QoS> inflight;  // our publishes awaiting their ack

  bool shut = false;

  ~LoopState() { shutdown(); }

  void shutdown() {
    if (shut) return;
    shut = true;
    drop_socket();
    if (mosq) {
      // A graceful end once the broker has accepted us; the outcome does
      // not matter. Before the CONNACK the socket is just closed: with a
      // clean start and no will nothing is left on the broker, and waiting
      // for the CONNACK would hold up the stop.
      if (phase == Phase::Active) mosquitto_disconnect_v5(mosq, MQTT_RC_NORMAL_DISCONNECTION, nullptr);
      mosquitto_destroy(mosq);
      mosq = nullptr;
      ERR_clear_error();
    }
    queue->closed.store(true);
    queue->channel.cancel();
    queue->channel.close();
    queue->doorbell.close();
    if (tick) tick->cancel();
    if (waker) waker->close();
  }

  // --- libmosquitto callbacks -------------------------------------------

  static LoopState* of(void* obj) { return static_cast<LoopState*>(obj); }

  static void on_connect(mosquitto*, void* obj, int rc, int, const mosquitto_property*) {
    auto* s = of(obj);
    s->events.push_back(Incoming{ConnAck{rc}});
    if (rc == 0) {
      s->phase = Phase::Active;
      s->requests_ready = true;
    } else {
      s->refused_reason = rc;
    }
  }

  static void on_disconnect(mosquitto*, void* obj, int rc, const mosquitto_property*) {
    // Reason codes of a broker's DISCONNECT are 0x80 and above, libmosquitto's
    // own error numbers far below.
    if (rc >= 0x80) {
      of(obj)->server_disconnect = rc;
      of(obj)->events.push_back(Incoming{Disconnect{rc}});
    }
  }

  static void on_message(mosquitto*, void* obj, const mosquitto_message* m, const mosquitto_property*) {
    Publish p;
    p.topic = m->topic ? std::string(m->topic) : std::string();
    p.payload.assign(static_cast<const char*>(m->payload), static_cast<std::size_t>(std::max(m->payloadlen, 0)));
    p.qos = static_cast<QoS>(std::clamp(m->qos, 0, 2));
    p.retain = m->retain;
    of(obj)->events.push_back(Incoming{std::move(p)});
  }

  static void on_publish(mosquitto*, void* obj, int mid, int rc, const mosquitto_property*) {
    auto* s = of(obj);
    auto it = s->inflight.find(mid);
    if (it == s->inflight.end()) return;  // QoS 0: nothing comes back
    const QoS q = it->second;
    s->inflight.erase(it);
    if (q == QoS::ExactlyOnce) s->events.push_back(Incoming{PubComp{mid, rc}});
    else s->events.push_back(Incoming{PubAck{mid, rc}});
  }

  static void on_subscribe(mosquitto*, void* obj, int mid, int count, const int* granted, const mosquitto_property*) {
    SubAck a;
    a.pkid = mid;
    a.return_codes.assign(granted, granted + std::max(count, 0));
    of(obj)->events.push_back(Incoming{std::move(a)});
  }

  // --- set-up -------------------------------------------------------------

  tl::expected<void, ConnectionError> create_handle() {
    lib_init_once();
    mosq = mosquitto_new(options.client_id.c_str(), options.clean_start, this);
    if (!mosq) return tl::unexpected(ConnectionError(ConnectionError::Kind::Io, "cannot create the MQTT client"));
    mosquitto_int_option(mosq, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V5);
    mosquitto_int_option(mosq, MOSQ_OPT_TCP_NODELAY, 1);
    mosquitto_connect_v5_callback_set(mosq, &on_connect);
    mosquitto_disconnect_v5_callback_set(mosq, &on_disconnect);
    mosquitto_message_v5_callback_set(mosq, &on_message);
    mosquitto_publish_v5_callback_set(mosq, &on_publish);
    mosquitto_subscribe_v5_callback_set(mosq, &on_subscribe);
    if (options.credentials &&
        mosquitto_username_pw_set(mosq, options.credentials->username.c_str(),
                                  options.credentials->password.c_str()) != MOSQ_ERR_SUCCESS)
      return tl::unexpected(ConnectionError(ConnectionError::Kind::Io, "credentials refused"));
    if (options.tls) {
      // The context is used as built: no defaults applied, no host-name check
      // of libmosquitto's own (the context carries what is wanted).
      if (mosquitto_void_option(mosq, MOSQ_OPT_SSL_CTX, options.tls.get()) != MOSQ_ERR_SUCCESS ||
          mosquitto_int_option(mosq, MOSQ_OPT_SSL_CTX_WITH_DEFAULTS, 0) != MOSQ_ERR_SUCCESS)
        return tl::unexpected(ConnectionError(ConnectionError::Kind::Tls, "TLS context refused"));
    }
    return {};
  }

  // --- errors --------------------------------------------------------------

  ConnectionError error_from(int rc, int saved_errno) {
    using K = ConnectionError::Kind;
    // libmosquitto leaves its TLS errors in the thread's OpenSSL queue.
    std::string ssl = cert::openssl_util::take_error_text("");
    if (refused_reason) {
      const int code = *refused_reason;
      refused_reason.reset();
      return ConnectionError(K::ConnectionRefused,
                             "connection refused: " + std::string(mosquitto_reason_string(code)) + " (" +
                                 std::to_string(code) + ")");
    }
    if (server_disconnect) {
      const int code = *server_disconnect;
      server_disconnect.reset();
      return ConnectionError(K::ServerDisconnect, "disconnected by the broker: " +
                                                      std::string(mosquitto_reason_string(code)) + " (" +
                                                      std::to_string(code) + ")");
    }
    switch (rc) {
      case MOSQ_ERR_TLS:
      case MOSQ_ERR_TLS_HANDSHAKE:
        return ConnectionError(K::Tls, "TLS: " + (ssl.empty() ? std::string(mosquitto_strerror(rc)) : ssl));
      case MOSQ_ERR_ERRNO:
        if (saved_errno == EPROTO && !ssl.empty()) return ConnectionError(K::Tls, "TLS: " + ssl);
        return ConnectionError(K::Io, std::strerror(saved_errno));
      case MOSQ_ERR_KEEPALIVE: return ConnectionError(K::Keepalive, "no answer within the keep-alive");
      case MOSQ_ERR_PROTOCOL:
      case MOSQ_ERR_MALFORMED_PACKET:
      case MOSQ_ERR_MALFORMED_UTF8:
      case MOSQ_ERR_DUPLICATE_PROPERTY:
        return ConnectionError(K::Protocol, mosquitto_strerror(rc));
      default:
        if (!ssl.empty()) return ConnectionError(K::Tls, "TLS: " + ssl);
        if (saved_errno == EPROTO) return ConnectionError(K::Tls, "TLS: connection failed");
        if (saved_errno != 0 && saved_errno != EAGAIN)
          return ConnectionError(K::Io, std::string(mosquitto_strerror(rc)) + ": " + std::strerror(saved_errno));
        return ConnectionError(K::Io, mosquitto_strerror(rc));
    }
  }

  void fail(ConnectionError e) {
    if (phase == Phase::Closed) e = ConnectionError(ConnectionError::Kind::Closed, "disconnected on request");
    phase = Phase::Failed;
    drop_socket();
    inflight.clear();
    refused_reason.reset();
    server_disconnect.reset();
    if (!pending_error) pending_error = std::move(e);
    // Requests that wait for room would wait for a connection that may
    // never come; queued ones stay for this loop's next connection.
    queue->channel.cancel();
  }

  // After a libmosquitto call: an error code, or a socket it closed, ends the
  // connection.
  void check(int rc, int saved_errno) {
    if (rc == MOSQ_ERR_SUCCESS && mosquitto_socket(mosq) >= 0) {
      ERR_clear_error();
      return;
    }
    if (phase == Phase::Failed) return;
    fail(error_from(rc == MOSQ_ERR_SUCCESS ? MOSQ_ERR_CONN_LOST : rc, saved_errno));
  }

  // --- the socket -----------------------------------------------------------

  void drop_socket() {
    if (!socket) return;
    boost::system::error_code ignored;
    socket->fd.close(ignored);  // our duplicate; cancels its waits
    socket.reset();
    readable = writable = false;
  }

  // Follows libmosquitto's descriptor after a call that may have opened one.
  void adopt_socket() {
    const int fd = mosquitto_socket(mosq);
    if (socket && socket->mosq_fd == fd) return;
    drop_socket();
    if (fd < 0) return;
    const int own = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (own < 0) {
      fail(ConnectionError(ConnectionError::Kind::Io, std::string("dup: ") + std::strerror(errno)));
      return;
    }
    socket = std::make_shared<Socket>(*ex, fd, own);
  }

  // --- connecting -------------------------------------------------------------

  // Every attempt connects afresh to `address` with the same options.
  void start_connect(const std::string& address) {
    drop_socket();  // before libmosquitto closes and reopens its descriptor
    ERR_clear_error();
    if (phase == Phase::Fresh) {
      if (auto made = create_handle(); !made) {
        phase = Phase::Failed;
        pending_error = std::move(made.error());
        return;
      }
    }
    errno = 0;
    const int rc = mosquitto_connect_bind_async(mosq, address.c_str(), options.port,
                                                static_cast<int>(options.keep_alive.count()), nullptr);
    const int saved = errno;
    phase = Phase::Connecting;
    connect_deadline = Clock::now() + options.connect_timeout;
    if (rc != MOSQ_ERR_SUCCESS || mosquitto_socket(mosq) < 0) {
      fail(error_from(rc == MOSQ_ERR_SUCCESS ? MOSQ_ERR_NO_CONN : rc, saved));
      return;
    }
    ERR_clear_error();
    adopt_socket();
  }

  // The address of this attempt: the override, the literal, or the first
  // address the name resolves to within the connect time-out.
  asio::awaitable<tl::expected<std::string, ConnectionError>> resolve() {
    if (options.connect_address) co_return *options.connect_address;
    // See the g++ 12 rule in docs/architecture.md.
    auto resolving = qarno::common::net::resolve(options.host, Clock::now() + options.connect_timeout);
    auto addresses = co_await std::move(resolving);
    if (!addresses) co_return tl::unexpected(ConnectionError(ConnectionError::Kind::Resolve, addresses.error().message()));
    co_return addresses->front().to_string();
  }

  // --- requests ---------------------------------------------------------------

  void hand_over(Request& r) {
    int mid = 0;
    int rc = MOSQ_ERR_SUCCESS;
    errno = 0;
    switch (r.kind) {
      case Outgoing::Kind::Publish:
        rc = mosquitto_publish_v5(mosq, &mid, r.topic.c_str(), static_cast<int>(r.payload.size()), r.payload.data(),
                                  static_cast<int>(r.qos), r.retain, nullptr);
        if (rc == MOSQ_ERR_SUCCESS && r.qos != QoS::AtMostOnce) inflight[mid] = r.qos;
        break;
      case Outgoing::Kind::Subscribe:
        // Options 0: no-local and retain-as-published off, retain handling 0.
        rc = mosquitto_subscribe_v5(mosq, &mid, r.topic.c_str(), static_cast<int>(r.qos), 0, nullptr);
        break;
      case Outgoing::Kind::Disconnect:
        rc = mosquitto_disconnect_v5(mosq, MQTT_RC_NORMAL_DISCONNECTION, nullptr);
        phase = Phase::Closed;
        break;
    }
    const int saved = errno;
    events.push_back(Outgoing{r.kind, mid});
    if (r.kind == Outgoing::Kind::Disconnect) {
      fail(ConnectionError(ConnectionError::Kind::Closed, "disconnected on request"));
      return;
    }
    // Requests were checked when queued; what libmosquitto still refuses is
    // a broken connection.
    check(rc, saved);
  }

  void take_requests() {
    requests_ready = false;
    while (phase == Phase::Active) {
      std::optional<Request> r;
      queue->channel.try_receive([&](boost::system::error_code ec, Request req) {
        if (!ec) r = std::move(req);
      });
      if (!r) break;
      queue->queued.fetch_sub(1);
      hand_over(*r);
    }
  }

  // --- waiting ------------------------------------------------------------------

  void wake_up() {
    if (waker) waker->try_send(boost::system::error_code{});
  }

  // Waits for the socket to be readable or writable; the completion notes it
  // (unless the socket has been replaced since) and wakes the poll.
  void arm_socket(asio::posix::stream_descriptor::wait_type type) {
    const bool read = type == asio::posix::stream_descriptor::wait_read;
    (read ? socket->read_armed : socket->write_armed) = true;
    socket->fd.async_wait(type, asio::bind_executor(*ex, [self = shared_from_this(), sock = socket,
                                                           read](boost::system::error_code ec) {
      (read ? sock->read_armed : sock->write_armed) = false;
      if (ec || self->socket != sock) return;
      (read ? self->readable : self->writable) = true;
      self->wake_up();
    }));
  }

  void arm() {
    auto self = shared_from_this();
    if (socket && !socket->read_armed) arm_socket(asio::posix::stream_descriptor::wait_read);
    if (socket && !socket->write_armed && mosquitto_want_write(mosq))
      arm_socket(asio::posix::stream_descriptor::wait_write);
    if (phase == Phase::Active && !doorbell_armed && queue->channel.is_open()) {
      doorbell_armed = true;
      queue->doorbell.async_receive(asio::bind_executor(*ex, [self](boost::system::error_code ec) {
        self->doorbell_armed = false;
        if (ec) return;
        self->requests_ready = true;
        self->wake_up();
      }));
    }
    if (!tick_armed) {
      tick_armed = true;
      auto at = Clock::now() + kMiscInterval;
      if (phase == Phase::Connecting) at = std::min(at, connect_deadline);
      tick->expires_at(at);
      tick->async_wait(asio::bind_executor(*ex, [self](boost::system::error_code ec) {
        self->tick_armed = false;
        if (ec || !self->mosq) return;
        self->tick_due = true;
        self->wake_up();
      }));
    }
  }

  // libmosquitto retries a TLS handshake whose socket failed (a refused
  // connect, a broker that closed) as if it were still in progress, and
  // reports success each time the socket is readable: the socket's own state
  // says whether the attempt is over.
  void check_handshake_socket() {
    const int fd = socket->fd.native_handle();
    int so_error = 0;
    socklen_t len = sizeof so_error;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &so_error, &len) == 0 && so_error != 0) {
      fail(ConnectionError(ConnectionError::Kind::Io, std::strerror(so_error)));
      return;
    }
    char byte;
    const ssize_t n = ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n > 0 || (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))) return;
    if (n == 0) fail(ConnectionError(ConnectionError::Kind::Io, "connection closed during the TLS handshake"));
    else fail(ConnectionError(ConnectionError::Kind::Io, std::strerror(errno)));
  }

  // One round of input and output on what the waits reported.
  void do_io() {
    if (writable && socket && mosq) {
      writable = false;
      errno = 0;
      const int rc = mosquitto_loop_write(mosq, 1);
      check(rc, errno);
    }
    if (readable && socket && mosq) {
      readable = false;
      // Reads until nothing more is there, or TLS holds no more decrypted
      // bytes; a bound keeps one busy connection from starving the strand.
      for (int i = 0; i < 64 && socket; ++i) {
        const std::size_t before = events.size();
        errno = 0;
        const int rc = mosquitto_loop_read(mosq, 1);
        const int saved = errno;
        check(rc, saved);
        if (!socket) break;
        auto* ssl = static_cast<SSL*>(mosquitto_ssl_get(mosq));
        const bool pending_tls = ssl && SSL_pending(ssl) > 0;
        if (!pending_tls && (events.size() == before || saved == EAGAIN)) break;
      }
      if (socket && phase == Phase::Connecting) check_handshake_socket();
      if (socket && phase != Phase::Failed) adopt_socket();
    }
    if (tick_due && mosq) {
      tick_due = false;
      if (phase == Phase::Connecting && Clock::now() >= connect_deadline) {
        fail(ConnectionError(ConnectionError::Kind::ConnectTimeout,
                             "no CONNACK within " + std::to_string(options.connect_timeout.count()) + " ms"));
      } else if (socket) {
        errno = 0;
        const int rc = mosquitto_loop_misc(mosq);
        check(rc == MOSQ_ERR_NO_CONN ? MOSQ_ERR_KEEPALIVE : rc, errno);
      }
    }
    if (requests_ready && phase == Phase::Active) take_requests();
  }
};

}  // namespace detail

namespace {

// Ends a loop whose handle is gone. Once a poll has bound the loop to its
// executor, the completion handlers of its waits run there and read the
// state, so the end runs there too: at once when the caller is already on
// it (as the reconnect task is), after the handler that runs now otherwise.
void retire(std::shared_ptr<detail::LoopState> state) {
  if (!state) return;
  if (!state->ex) {
    state->shutdown();
    return;
  }
  const auto executor = *state->ex;
  asio::dispatch(executor, [state = std::move(state)] { state->shutdown(); });
}

}  // namespace

EventLoop::EventLoop(std::shared_ptr<detail::LoopState> state) : state_(std::move(state)) {}
EventLoop::EventLoop(EventLoop&&) noexcept = default;
EventLoop& EventLoop::operator=(EventLoop&& other) noexcept {
  if (this != &other) {
    retire(std::move(state_));
    state_ = std::move(other.state_);
  }
  return *this;
}
EventLoop::~EventLoop() { retire(std::move(state_)); }

const MqttOptions& EventLoop::options() const { return state_->options; }

asio::awaitable<tl::expected<Event, ConnectionError>> EventLoop::poll() {
  auto s = state_;
  using Phase = detail::LoopState::Phase;
  if (!s->ex) {
    s->ex = co_await asio::this_coro::executor;
    s->waker = std::make_unique<asio::experimental::channel<void(boost::system::error_code)>>(*s->ex, 1);
    s->tick = std::make_unique<asio::steady_timer>(*s->ex);
  }
  for (;;) {
    if (!s->events.empty()) {
      Event e = std::move(s->events.front());
      s->events.pop_front();
      co_return e;
    }
    if (s->pending_error) {
      auto e = std::move(*s->pending_error);
      s->pending_error.reset();
      co_return tl::unexpected(std::move(e));
    }
    if (s->phase == Phase::Fresh || s->phase == Phase::Failed) {
      auto address = co_await s->resolve();
      auto cs = co_await asio::this_coro::cancellation_state;
      if (cs.cancelled() != asio::cancellation_type::none)
        co_return tl::unexpected(ConnectionError(ConnectionError::Kind::Closed, "poll cancelled"));
      if (!address) {
        s->fail(std::move(address.error()));
        continue;
      }
      s->start_connect(*address);
      continue;
    }
    s->do_io();
    if (!s->events.empty() || s->pending_error) continue;

    s->arm();
    if (s->readable || s->writable || s->tick_due || (s->requests_ready && s->phase == Phase::Active)) continue;
    // See the g++ 12 rule in docs/architecture.md.
    auto nap = s->waker->async_receive(asio::as_tuple(asio::use_awaitable));
    (void)co_await std::move(nap);
    if (s->shut) co_return tl::unexpected(ConnectionError(ConnectionError::Kind::Closed, "event loop closed"));
    auto cs = co_await asio::this_coro::cancellation_state;
    if (cs.cancelled() != asio::cancellation_type::none)
      co_return tl::unexpected(ConnectionError(ConnectionError::Kind::Closed, "poll cancelled"));
  }
}

std::pair<AsyncClient, EventLoop> make_client(MqttOptions options, asio::any_io_executor executor) {
  auto queue = std::make_shared<detail::RequestQueue>(executor, options.request_capacity);
  auto state = std::make_shared<detail::LoopState>();
  state->options = std::move(options);
  state->queue = queue;
  return {AsyncClient(queue), EventLoop(state)};
}

}  // namespace qarno::mijia::client::mqtt::mqtt_client
