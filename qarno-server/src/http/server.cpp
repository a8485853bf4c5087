#include "qarno-server/src/http/server.hpp"

#include "qarno-server/src/http/h2.hpp"

#include "qarno-common/src/config.hpp"
#include "qarno-common/src/exception.hpp"
#include "qarno-common/src/io_loops.hpp"
#include "qarno-common/src/log.hpp"
#include "qarno-common/src/process.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <ctime>
#include <functional>
#include <mutex>
#include <span>
#include <thread>
#include <unordered_map>
#include <utility>

namespace qarno::server::http {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
using tcp = asio::ip::tcp;
using qarno::core::http::Method;
using qarno::core::http::Request;
using qarno::core::http::Response;

constexpr std::string_view kLogTarget = "qarno_server::http";
constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);

std::string endpoint_text(const tcp::endpoint& ep) {
  const auto addr = ep.address();
  std::string out = addr.is_v6() ? "[" + addr.to_string() + "]" : addr.to_string();
  return out + ":" + std::to_string(ep.port());
}

// The Date header, formatted at most once a second per thread.
std::string_view http_date() {
  thread_local std::time_t cached_second = 0;
  thread_local char text[40] = {};
  const std::time_t now = std::time(nullptr);
  if (now != cached_second) {
    std::tm tm{};
    ::gmtime_r(&now, &tm);
    std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    cached_second = now;
  }
  return text;
}

Method to_method(bhttp::verb verb) {
  switch (verb) {
    case bhttp::verb::get: return Method::Get;
    case bhttp::verb::head: return Method::Head;
    case bhttp::verb::post: return Method::Post;
    case bhttp::verb::put: return Method::Put;
    case bhttp::verb::delete_: return Method::Delete;
    case bhttp::verb::patch: return Method::Patch;
    case bhttp::verb::options: return Method::Options;
    default: return Method::Other;
  }
}

std::optional<std::uint16_t> parse_port(std::string_view text) {
  unsigned value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || value > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

std::string strip_brackets(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return std::string(host);
}

// Connection shared between its session coroutine and the server's accept
// loop and shut-down.
using Executor = asio::io_context::executor_type;
using Socket = asio::basic_stream_socket<tcp, Executor>;
using Stream = beast::basic_stream<tcp, Executor>;

struct Connection : std::enable_shared_from_this<Connection> {
  explicit Connection(Socket socket) : stream(std::move(socket)) {}
  Stream stream;
  bool idle = false;  // the connection's thread only
  // Guarded by ServerShared::mutex.
  Connection* older = nullptr;  // neighbours in the queue of unearned connections
  Connection* newer = nullptr;
  bool unearned = false;  // in that queue
  bool evicted = false;   // closed to make room for a newcomer; its slot is given away
};

// The connections that have not yet earned their slot, oldest first; linked
// through the connections themselves, so every step is O(1). The caller
// holds ServerShared::mutex.
class UnearnedQueue {
 public:
  Connection* oldest() const { return oldest_; }
  void push(Connection& c) {
    c.older = newest_;
    c.newer = nullptr;
    (newest_ ? newest_->newer : oldest_) = &c;
    newest_ = &c;
    c.unearned = true;
  }
  void remove(Connection& c) {
    if (!c.unearned) return;
    (c.older ? c.older->newer : oldest_) = c.newer;
    (c.newer ? c.newer->older : newest_) = c.older;
    c.older = c.newer = nullptr;
    c.unearned = false;
  }

 private:
  Connection* oldest_ = nullptr;
  Connection* newest_ = nullptr;
};

struct ServerShared : std::enable_shared_from_this<ServerShared> {
  ServerShared(std::shared_ptr<const qarno::core::http::Router> r, ServerLimits l, std::shared_ptr<ServerCounters> c)
      : router(std::move(r)), limits(l), counters(c ? std::move(c) : std::make_shared<ServerCounters>()) {}
  std::shared_ptr<const qarno::core::http::Router> router;
  ServerLimits limits;
  std::shared_ptr<ServerCounters> counters;
  std::atomic<bool> stopping{false};
  // Guards the fields below and the queue fields of every connection; held
  // for a few pointer steps, never across a wait.
  std::mutex mutex;
  std::unordered_map<Connection*, std::weak_ptr<Connection>> connections;  // every open one
  // Accepted, and the first request not yet read whole (over HTTP/1.1 or
  // HTTP/2 alike).
  UnearnedQueue unearned;
  std::size_t slots_taken = 0;  // open connections not evicted
  // Called (outside the mutex) once an evicted connection has ended, so an
  // accept loop waiting for one of them to go looks again. Set before the
  // first connection is accepted, never changed afterwards.
  std::function<void()> evicted_ended;
};

// Called on the connection's thread once it has earned its slot; false when
// it was evicted meanwhile (its closing is on the way).
bool earn_slot(ServerShared& shared, Connection& c) {
  std::lock_guard lock(shared.mutex);
  shared.unearned.remove(c);
  return !c.evicted;
}

template <class Body>
void apply_headers(bhttp::response<Body>& res, const Response& response, bool keep_alive) {
  for (const auto& h : response.headers) res.insert(h.name, h.value);
  res.set(bhttp::field::date, http_date());
  res.keep_alive(keep_alive);
}

// The body of a file answer, in chunks read anew for each write (see
// ServedFile): no descriptor stays open while the socket cannot take data.
// A file that changed since its length was announced ends the connection
// (the client sees a short body, never a body of the wrong file).
asio::awaitable<beast::error_code> write_file_body(Connection& c, const qarno::core::http::ServedFile& file) {
  std::vector<char> chunk(static_cast<std::size_t>(std::min<std::uint64_t>(file.size(), kServedFileChunk)));
  for (std::uint64_t offset = 0; offset < file.size();) {
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(file.size() - offset, chunk.size()));
    auto got = file.read(offset, std::span(chunk).first(want));
    if (!got || *got != want) {
      QLOG_DEBUG(kLogTarget, "{} changed or became unreadable while being sent; closing", file.path());
      co_return beast::error_code(boost::system::errc::io_error, boost::system::generic_category());
    }
    auto [ec, n] = co_await asio::async_write(c.stream, asio::buffer(chunk.data(), want), kNoThrow);
    if (ec) co_return ec;
    offset += want;
  }
  co_return beast::error_code{};
}

// The write time-out covers the whole answer, a file's body included.
asio::awaitable<beast::error_code> write_response(Connection& c, Response response, unsigned version,
                                                  bool head, bool keep_alive, std::chrono::milliseconds timeout) {
  c.stream.expires_after(timeout);
  const auto status = static_cast<bhttp::status>(response.status);
  if (head || response.file) {
    bhttp::response<bhttp::empty_body> res{status, version};
    apply_headers(res, response, keep_alive);
    const bool bodiless = response.status < 200 || response.status == 204 || response.status == 304;
    if (!bodiless) res.content_length(response.file ? response.file->size() : response.body.size());
    auto [ec, n] = co_await bhttp::async_write(c.stream, res, kNoThrow);
    if (ec || head || bodiless) co_return ec;
    co_return co_await write_file_body(c, *response.file);
  }
  bhttp::response<bhttp::string_body> res{status, version};
  apply_headers(res, response, keep_alive);
  res.body() = std::move(response.body);
  res.prepare_payload();
  auto [ec, n] = co_await bhttp::async_write(c.stream, res, kNoThrow);
  co_return ec;
}

// A request body kept in a string, whose growth failing (out of memory)
// fails the read with `not_enough_memory`: the body is grown inside Beast's
// read operation, where an exception would leave the event loop (and end
// the process) rather than reach the connection's coroutine.
struct RequestBody {
  using value_type = std::string;

  class reader {
   public:
    template <bool isRequest, class Fields>
    reader(bhttp::header<isRequest, Fields>& head, value_type& body) : inner_(head, body) {}
    void init(const boost::optional<std::uint64_t>& length, beast::error_code& ec) {
      try {
        inner_.init(length, ec);
      } catch (...) {
        ec = make_error_code(boost::system::errc::not_enough_memory);
      }
    }
    template <class ConstBufferSequence>
    std::size_t put(const ConstBufferSequence& buffers, beast::error_code& ec) {
      try {
        return inner_.put(buffers, ec);
      } catch (...) {
        ec = make_error_code(boost::system::errc::not_enough_memory);
        return 0;
      }
    }
    void finish(beast::error_code& ec) { inner_.finish(ec); }

   private:
    bhttp::string_body::reader inner_;
  };
};

// A request's header fields, names in lower case.
template <class Fields>
std::vector<qarno::core::http::Header> header_section(const Fields& fields) {
  std::vector<qarno::core::http::Header> out;
  out.reserve(8);
  for (const auto& field : fields) {
    std::string name(field.name_string());
    for (auto& ch : name)
      if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch + 32);
    out.push_back({std::move(name), std::string(field.value())});
  }
  return out;
}

// The answer to a request that could not be read; the connection then closes.
Response read_failure(const beast::error_code& ec) {
  if (ec == bhttp::error::header_limit) return Response::text(431, "Request header fields too large");
  if (ec == bhttp::error::body_limit) return Response::text(413, "Request body too large");
  return Response::text(400, "Bad request");
}

// Whether a failed read is a request the parser refused (answered, then the
// connection closes) rather than a stream that ended, broke or timed out
// (closed without another read or write).
bool unreadable_request(const beast::error_code& ec) {
  static const auto& parser_errors = bhttp::make_error_code(bhttp::error::bad_version).category();
  return ec.category() == parser_errors && ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message;
}

// The hooks of an HTTP/2 connection, whose owner keeps the connection (its
// socket) and the server's shared state (router, limits) alive as long as
// the HTTP/2 side exists.
h2::Hooks h2_hooks(ServerShared& shared, Connection& c) {
  auto owner = std::make_shared<std::pair<std::shared_ptr<ServerShared>, std::shared_ptr<Connection>>>(
      shared.shared_from_this(), c.shared_from_this());
  return h2::Hooks{[&c](bool idle) { c.idle = idle; }, [&shared] { return shared.stopping.load(); },
                   [&shared, &c] { return earn_slot(shared, c); }, std::move(owner)};
}

std::string buffered_text(const beast::flat_buffer& buffer) {
  const auto data = buffer.data();
  return std::string(static_cast<const char*>(data.data()), data.size());
}

enum class Opening { Http2, Http1, Ended };

// Reads the first bytes of a connection while they could still be the
// HTTP/2 client preface. A stream that ended (or failed) here is not read
// again: the event loop reports the end of a stream once, and a read after
// a read that returned nothing waits for a readiness it has already
// consumed, that is, until the read time-out.
asio::awaitable<Opening> read_opening(Connection& c, beast::flat_buffer& buffer, const ServerLimits& limits) {
  c.stream.expires_after(limits.read_timeout);
  for (;;) {
    const std::string_view seen(static_cast<const char*>(buffer.data().data()), buffer.size());
    if (seen.size() >= h2::kClientPreface.size()) {
      co_return seen.starts_with(h2::kClientPreface) ? Opening::Http2 : Opening::Http1;
    }
    if (!h2::kClientPreface.starts_with(seen)) co_return Opening::Http1;
    auto [ec, n] = co_await c.stream.async_read_some(buffer.prepare(1024), kNoThrow);
    if (ec) co_return Opening::Ended;
    buffer.commit(n);
  }
}

asio::awaitable<void> session_loop(ServerShared& shared, Connection& c, std::string peer) {
  beast::flat_buffer buffer;
  const auto& limits = shared.limits;
  c.idle = true;
  const Opening opening = co_await read_opening(c, buffer, limits);
  if (opening == Opening::Ended) co_return;
  if (opening == Opening::Http2) {
    // The connection earns its slot with its first complete request (see
    // h2::Hooks::earn); until then it may be evicted, which closes the
    // socket under the HTTP/2 reader.
    c.stream.expires_never();
    // See the g++ 12 rule in docs/architecture.md.
    std::string received = buffered_text(buffer);
    h2::Hooks hooks = h2_hooks(shared, c);
    co_await h2::serve(c.stream.socket(), std::move(received), *shared.router, limits, std::nullopt,
                       std::move(hooks));
    co_return;
  }
  bool earned = false;
  for (;;) {
    bhttp::request_parser<RequestBody> parser;
    parser.header_limit(static_cast<std::uint32_t>(limits.header_limit));
    parser.body_limit(limits.body_limit);

    c.idle = buffer.size() == 0;
    if (shared.stopping.load()) co_return;
    c.stream.expires_after(limits.read_timeout);
    auto [ec, n] = co_await bhttp::async_read_header(c.stream, buffer, parser, kNoThrow);
    c.idle = false;
    // The header section as it came. Beast adds the trailers a chunked
    // body ends with to the same fields; they must not change how the
    // request is handled (a content-type, an Upgrade or a Connection
    // arriving after the body), so they are left out.
    std::vector<qarno::core::http::Header> headers;
    bool keep_alive_asked = false;
    if (!ec) {
      headers = header_section(parser.get());
      keep_alive_asked = parser.get().keep_alive();
    }
    if (!ec && !parser.is_done()) {
      const auto& head = parser.get();
      if (auto expect = head.find(bhttp::field::expect);
          expect != head.end() && beast::iequals(expect->value(), "100-continue")) {
        bhttp::response<bhttp::empty_body> cont{bhttp::status::continue_, head.version()};
        c.stream.expires_after(limits.write_timeout);
        auto [wec, wn] = co_await bhttp::async_write(c.stream, cont, kNoThrow);
        if (wec) co_return;
      }
      c.stream.expires_after(limits.read_timeout);
      std::tie(ec, n) = co_await bhttp::async_read(c.stream, buffer, parser, kNoThrow);
    }
    if (ec) {
      if (ec == boost::system::errc::not_enough_memory) {
        QLOG_ERROR(kLogTarget, "connection failed: a request body could not be kept ({})", ec.message());
      }
      if (!unreadable_request(ec)) co_return;
      const unsigned version = parser.is_header_done() ? parser.get().version() : 11;
      Response refusal = read_failure(ec);
      co_await write_response(c, std::move(refusal), version, false, false, limits.write_timeout);
      // Closing with unread input would reset the connection and could take
      // the answer with it; read a bounded amount first.
      beast::error_code ignored;
      c.stream.socket().shutdown(Socket::shutdown_send, ignored);
      c.stream.expires_after(std::chrono::seconds(1));
      char sink[4096];
      for (std::size_t drained = 0; drained < 64 * 1024;) {
        auto [rec, got] = co_await c.stream.async_read_some(asio::buffer(sink), kNoThrow);
        if (rec) break;
        drained += got;
      }
      co_return;
    }
    if (!earned && !earn_slot(shared, c)) co_return;
    earned = true;

    auto message = parser.release();
    Request request;
    request.method = to_method(message.method());
    request.target = std::string(message.target());
    request.headers = std::move(headers);
    request.body = std::move(message.body());
    request.peer = peer;

    if (message.version() == 11 && !shared.stopping.load()) {
      if (auto settings = h2::upgrade_settings(request)) {
        c.stream.expires_after(limits.write_timeout);
        auto [uec, un] = co_await asio::async_write(c.stream, asio::buffer(h2::kSwitchingProtocols), kNoThrow);
        if (uec) co_return;
        c.stream.expires_never();
        std::string received = buffered_text(buffer);
        std::optional<h2::Upgrade> upgrade(h2::Upgrade{std::move(request), std::move(*settings)});
        h2::Hooks hooks = h2_hooks(shared, c);
        co_await h2::serve(c.stream.socket(), std::move(received), *shared.router, limits, std::move(upgrade),
                           std::move(hooks));
        co_return;
      }
    }

    Response response = co_await shared.router->handle(request);
    const bool keep_alive = keep_alive_asked && !shared.stopping.load();
    auto wec = co_await write_response(c, std::move(response), message.version(), request.method == Method::Head, keep_alive,
                                       limits.write_timeout);
    if (wec || !keep_alive) {
      beast::error_code ignored;
      c.stream.socket().shutdown(Socket::shutdown_send, ignored);
      co_return;
    }
  }
}

asio::awaitable<void> session(std::shared_ptr<ServerShared> shared, std::shared_ptr<Connection> c) {
  std::string peer;
  {
    beast::error_code ec;
    auto ep = c->stream.socket().remote_endpoint(ec);
    if (!ec) peer = endpoint_text(ep);
  }
  try {
    co_await session_loop(*shared, *c, std::move(peer));
  } catch (...) {
    // Whatever failed, the connection leaves the table below; the line
    // itself may fail (out of memory) without stopping that.
    try {
      QLOG_ERROR(kLogTarget, "connection failed: {}", qarno::common::exception_text(std::current_exception()));
    } catch (...) {
    }
  }
  beast::error_code ignored;
  c->stream.socket().close(ignored);
  bool evicted = false;
  {
    std::lock_guard lock(shared->mutex);
    shared->connections.erase(c.get());
    shared->unearned.remove(*c);
    evicted = c->evicted;
    if (!evicted) --shared->slots_taken;
  }
  shared->counters->open.fetch_sub(1);
  if (evicted && shared->evicted_ended) shared->evicted_ended();
}

}  // namespace

struct Listener::Impl {
  explicit Impl(tcp::acceptor a) : acceptor(std::move(a)) {}
  tcp::acceptor acceptor;
};

Listener::Listener() = default;
Listener::Listener(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Listener::Listener(Listener&&) noexcept = default;
Listener& Listener::operator=(Listener&&) noexcept = default;
Listener::~Listener() = default;

std::uint16_t Listener::port() const {
  if (!impl_) return 0;
  beast::error_code ec;
  auto ep = impl_->acceptor.local_endpoint(ec);
  return ec ? 0 : ep.port();
}

std::string Listener::local_address() const {
  if (!impl_) return {};
  beast::error_code ec;
  auto ep = impl_->acceptor.local_endpoint(ec);
  return ec ? std::string() : endpoint_text(ep);
}

asio::awaitable<tl::expected<Listener, BindError>> bind_listener(std::string listen) {
  auto executor = co_await asio::this_coro::executor;
  std::vector<tcp::endpoint> endpoints;
  const auto colon = listen.rfind(':');
  if (colon == std::string::npos) co_return tl::unexpected(BindError(BindError::Kind::InvalidInput, "invalid socket address"));
  const std::string_view host_part = std::string_view(listen).substr(0, colon);
  const auto port = parse_port(std::string_view(listen).substr(colon + 1));
  if (!port) co_return tl::unexpected(BindError(BindError::Kind::InvalidInput, "invalid port value"));

  beast::error_code ec;
  const bool bracketed = host_part.starts_with('[');
  auto literal = asio::ip::make_address(strip_brackets(host_part), ec);
  if (!ec && (bracketed == literal.is_v6())) {
    endpoints.emplace_back(literal, *port);
  } else if (bracketed) {
    co_return tl::unexpected(BindError(BindError::Kind::InvalidInput, "invalid socket address"));
  } else {
    tcp::resolver resolver(executor);
    auto [rec, results] = co_await resolver.async_resolve(std::string(host_part), std::to_string(*port),
                                                          tcp::resolver::numeric_service, kNoThrow);
    if (rec) co_return tl::unexpected(BindError(BindError::Kind::Resolve, rec.message()));
    for (const auto& r : results) endpoints.push_back(r.endpoint());
  }
  if (endpoints.empty()) {
    co_return tl::unexpected(BindError(BindError::Kind::InvalidInput, "could not resolve to any address"));
  }

  beast::error_code last;
  for (const auto& ep : endpoints) {
    tcp::acceptor acceptor(executor);
    beast::error_code bec;
    acceptor.open(ep.protocol(), bec);
    if (!bec) acceptor.set_option(asio::socket_base::reuse_address(true), bec);
    if (!bec) acceptor.bind(ep, bec);
    if (!bec) acceptor.listen(asio::socket_base::max_listen_connections, bec);
    if (!bec) co_return Listener(std::make_unique<Listener::Impl>(std::move(acceptor)));
    last = bec;
  }
  co_return tl::unexpected(BindError(BindError::Kind::Io, last.message()));
}

namespace {

// The acceptor and its retry timer, used only on the accept strand; shared
// with the shut-down callback, which may run after serving ended.
struct AcceptState {
  AcceptState(tcp::acceptor a, asio::strand<asio::any_io_executor> s, std::shared_ptr<qarno::common::IoLoops> l)
      : acceptor(std::move(a)), strand(s), pause(s), room(s), loops(std::move(l)) {}
  tcp::acceptor acceptor;
  asio::strand<asio::any_io_executor> strand;
  asio::steady_timer pause;
  asio::steady_timer room;  // a newcomer waits on it for an evicted connection to end
  std::shared_ptr<qarno::common::IoLoops> loops;
};

enum class Admission { Admitted, Refused, WaitForRoom };

// Takes `connection` into the table, evicting the oldest unearned
// connection when the table is full (`evicted` is set to it). Refused when
// every slot is earned. Waits when evicting would leave more than twice the
// cap of sockets open: as many evicted connections as the cap are still
// closing. The caller holds shared.mutex.
Admission admit(ServerShared& shared, const std::shared_ptr<Connection>& connection,
                std::shared_ptr<Connection>& evicted) {
  const std::size_t cap = shared.limits.max_connections;
  if (shared.slots_taken >= cap) {
    Connection* oldest = shared.unearned.oldest();
    if (!oldest) return Admission::Refused;
    if (shared.connections.size() >= 2 * cap) return Admission::WaitForRoom;
    shared.unearned.remove(*oldest);
    oldest->evicted = true;
    --shared.slots_taken;
    evicted = oldest->shared_from_this();
  }
  ++shared.slots_taken;
  shared.connections.emplace(connection.get(), connection);
  shared.unearned.push(*connection);
  shared.counters->open.fetch_add(1);
  return Admission::Admitted;
}

asio::awaitable<void> accept_loop(std::shared_ptr<ServerShared> shared, std::shared_ptr<AcceptState> state) {
  while (!shared->stopping.load()) {
    auto [ec, socket] = co_await state->acceptor.async_accept(state->loops->next(), kNoThrow);
    if (shared->stopping.load()) break;
    if (ec) {
      QLOG_ERROR(kLogTarget, "accept error: {}", ec.message());
      state->pause.expires_after(std::chrono::seconds(1));
      co_await state->pause.async_wait(kNoThrow);
      continue;
    }
    shared->counters->accepted.fetch_add(1);
    socket.set_option(tcp::no_delay(true), ec);
    auto connection = std::make_shared<Connection>(std::move(socket));
    std::shared_ptr<Connection> evicted;
    Admission admission = Admission::WaitForRoom;
    // The table is full: the oldest connection that has not yet earned its
    // slot makes room. Evicted ones close on their own loops; while as many
    // as the cap are still closing, the newcomer waits for one of them to
    // go (a burst of evictions on a busy machine is a matter of
    // milliseconds; turning the newcomer away would fail a client for
    // them), so open sockets never exceed twice the cap. Newer connections
    // wait in the listen queue meanwhile. The wait re-checks every second
    // whatever wakes it.
    while (!shared->stopping.load()) {
      {
        std::lock_guard lock(shared->mutex);
        admission = admit(*shared, connection, evicted);
      }
      if (admission != Admission::WaitForRoom) break;
      state->room.expires_after(std::chrono::seconds(1));
      co_await state->room.async_wait(kNoThrow);
    }
    if (admission == Admission::WaitForRoom) break;  // stopping; the newcomer's socket closes with it
    if (evicted) {
      shared->counters->evicted.fetch_add(1);
      QLOG_DEBUG(kLogTarget, "connection table full: closing the oldest connection without a request");
      asio::post(evicted->stream.get_executor(), [evicted] { evicted->stream.close(); });
    }
    if (admission == Admission::Refused) {
      shared->counters->refused.fetch_add(1);
      QLOG_DEBUG(kLogTarget, "connection table full: refusing a new connection");
      beast::error_code ignored;
      connection->stream.socket().close(ignored);
      continue;
    }
    auto conn_executor = connection->stream.get_executor();
    asio::co_spawn(conn_executor, session(shared, std::move(connection)), asio::detached);
  }
  beast::error_code ignored;
  state->acceptor.close(ignored);
}

}  // namespace

asio::awaitable<void> serve(Listener listener, std::shared_ptr<const qarno::core::http::Router> router,
                            qarno::common::CancellationToken shutdown, ServerLimits limits,
                            std::shared_ptr<ServerCounters> counters) {
  auto executor = co_await asio::this_coro::executor;
  auto shared = std::make_shared<ServerShared>(std::move(router), limits, std::move(counters));
  // The process's I/O loops, or loops of this server's own when the limits
  // ask for a number (joined once every connection has ended).
  auto loops = limits.threads == 0 ? qarno::common::IoLoops::process()
                                   : std::make_shared<qarno::common::IoLoops>(limits.threads);
  auto state = std::make_shared<AcceptState>(std::move(listener.impl().acceptor), asio::make_strand(executor), loops);
  // Runs on the ending connection's thread; the accept loop looks again on
  // its strand (a wake-up while it is not waiting is harmless: it looks
  // under the mutex before every wait).
  shared->evicted_ended = [weak = std::weak_ptr<AcceptState>(state)] {
    if (auto s = weak.lock()) asio::post(s->strand, [s] { s->room.cancel(); });
  };

  // Runs on the cancelling thread: the flag first, so a connection about to
  // wait for a request sees it; then the waits are cut on their strands.
  const auto callback_id = shutdown.on_cancel([shared, state] {
    shared->stopping.store(true);
    asio::post(state->strand, [state] {
      beast::error_code ignored;
      state->acceptor.cancel(ignored);
      state->pause.cancel();
      state->room.cancel();
    });
    std::lock_guard lock(shared->mutex);
    for (auto& [raw, weak] : shared->connections) {
      if (auto c = weak.lock()) {
        asio::post(c->stream.get_executor(), [c] {
          if (c->idle) c->stream.cancel();
        });
      }
    }
  });

  co_await asio::co_spawn(state->strand, accept_loop(shared, state), asio::use_awaitable);
  shutdown.remove_callback(callback_id);
  // Connections that were answering a request finish it and close.
  asio::steady_timer wait(executor);
  while (shared->counters->open.load() > 0) {
    wait.expires_after(std::chrono::milliseconds(10));
    co_await wait.async_wait(kNoThrow);
  }
}

std::size_t fit_connection_cap(std::size_t wanted, const DescriptorBudget& budget) {
  if (budget.limit == 0) return wanted;  // unknown
  const std::uint64_t taken = std::uint64_t{budget.in_use} + budget.other_servers + budget.reserve;
  const std::uint64_t room = budget.limit > taken ? (budget.limit - taken) / 2 : 0;
  if (room >= wanted) return wanted;
  return std::max<std::size_t>(static_cast<std::size_t>(room), std::min(wanted, kMinConnectionCap));
}

asio::awaitable<tl::expected<void, BindError>> start(qarno::core::context::CoreContext ctx,
                                                     std::vector<qarno::core::http::RouteFactory> factories,
                                                     std::size_t other_servers) {
  // The sending end of the graceful shut-down: held here until serving ends,
  // so nothing fires it while the process runs.
  qarno::common::CancellationToken shutdown;
  const std::string& listen = qarno::common::config::cfg().server.listen;
  auto listener = co_await bind_listener(listen);
  if (!listener) co_return tl::unexpected(listener.error());
  // Before the lines that say the server is up, so whoever waits for them
  // has this one too.
  ServerLimits limits;
  const DescriptorBudget budget{.limit = qarno::common::open_files_limit(),
                                .in_use = qarno::common::open_descriptors(),
                                .other_servers = other_servers};
  const std::size_t wanted = limits.max_connections;
  limits.max_connections = fit_connection_cap(wanted, budget);
  if (limits.max_connections < wanted) {
    QLOG_WARN(kLogTarget,
              "management API connection cap lowered from {} to {} to fit the open files limit of {} "
              "(twice {} for the API, {} open now, {} for the HomeKit bridges, {} in reserve)",
              wanted, limits.max_connections, budget.limit, limits.max_connections, budget.in_use,
              budget.other_servers, budget.reserve);
  }
  QLOG_INFO(kLogTarget, "binding HTTP listener on {}", listen);
  // The configured text may name port 0 or a host name; this line gives the
  // socket's own address, so whoever started the process (a supervisor, a
  // test) can reach it without guessing a free port first.
  QLOG_INFO(kLogTarget, "HTTP listener bound to {}", listener->local_address());
  auto state = std::make_shared<const qarno::core::http::GlobalHttpState>(
      qarno::core::http::GlobalHttpState{std::move(ctx)});
  auto router = std::make_shared<const qarno::core::http::Router>(
      qarno::core::http::get_merged_routes(std::move(state), factories));
  co_await serve(std::move(*listener), std::move(router), shutdown, limits);
  co_return tl::expected<void, BindError>{};
}

}  // namespace qarno::server::http
