/*
 * Opens a TCP connection, with TLS when the endpoint asks for it, under one absolute deadline.
 * dial moves the work onto an executor that runs one handler at a time and awaits dial_serially
 * there. That coroutine resolves the host, connects to the resulting addresses, and for TLS builds
 * a stream from the caller's context and performs the client handshake. A literal address skips
 * the resolver; otherwise the resolver runs detached and races the deadline through a channel.
 * Failures come back as DialError of kind Timeout, Resolve, Connect or Tls, and a stream's expiry
 * is cleared before it is handed over in a Connection.
 */
#include "qarno-common/src/dial_stream.hpp"

#include "qarno-common/src/exception.hpp"
#include "qarno-common/src/io_loops.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/error.hpp>
#include <openssl/ssl.h>

namespace qarno::common::net {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;
using Kind = DialError::Kind;
// Completion token under which awaited operations return their error code in a tuple instead of
// throwing.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// Beast's stream reports its expiry as `timeout`; the TLS layer above it
// passes it on as an aborted operation.
bool timed_out(const boost::system::error_code& ec, std::chrono::steady_clock::time_point deadline) {
  // An abort counts as a timeout only once the deadline has passed, so an earlier cancellation is
  // reported by its own message.
  return ec == beast::error::timeout ||
         (ec == asio::error::operation_aborted && std::chrono::steady_clock::now() >= deadline);
}

std::string reason(const boost::system::error_code& ec, std::chrono::steady_clock::time_point deadline) {
  return timed_out(ec, deadline) ? "timed out" : ec.message();
}

}  // namespace

// Keeps the caller's executor when it already runs one handler at a time: an io_context executor
// whose context IoLoops::is_loop accepts, or an existing strand. Any other executor is wrapped in
// a new strand.
asio::any_io_executor serial_executor(const asio::any_io_executor& caller) {
  if (const auto* loop = caller.target<asio::io_context::executor_type>();
      loop != nullptr && IoLoops::is_loop(loop->context()))
    return caller;
  if (caller.target<asio::strand<asio::any_io_executor>>() ||
      caller.target<asio::strand<asio::io_context::executor_type>>())
    return caller;
  return asio::make_strand(caller);
}

asio::any_io_executor Connection::executor() const {
  // Whichever stream the variant holds, the executor comes from its lowest, TCP layer.
  return std::visit([](auto& s) { return beast::get_lowest_layer(s).get_executor(); }, streams_->stream);
}

Connection::Connection(std::unique_ptr<Streams> streams) : streams_(std::move(streams)) {}
Connection::Connection(Connection&&) noexcept = default;
Connection& Connection::operator=(Connection&&) noexcept = default;
Connection::~Connection() = default;

bool Connection::tls() const { return std::holds_alternative<TlsStream>(streams_->stream); }

// Resolves with an empty service name and keeps every returned address; failure yields the error
// code's message.
asio::awaitable<tl::expected<Addresses, std::string>> system_resolve(std::string host) {
  tcp::resolver resolver(co_await asio::this_coro::executor);
  auto [ec, results] = co_await resolver.async_resolve(host, "", kTuple);
  if (ec) co_return tl::unexpected(ec.message());
  Addresses addresses;
  for (const auto& entry : results) addresses.push_back(entry.endpoint().address());
  co_return addresses;
}

asio::awaitable<tl::expected<Addresses, DialError>> resolve(std::string host,
                                                            std::chrono::steady_clock::time_point deadline,
                                                            Resolver resolver) {
  boost::system::error_code literal_error;
  const auto literal = asio::ip::make_address(host, literal_error);
  if (!literal_error) co_return Addresses{literal};

  // The resolution runs detached and hands its answer over a channel: a
  // race against the deadline that awaited the resolver itself would, when
  // the deadline won, still wait for the resolver (whose operation ignores
  // cancellation) before completing.
  auto executor = co_await asio::this_coro::executor;
  using Answer = tl::expected<Addresses, std::string>;
  using Channel = asio::experimental::concurrent_channel<void(boost::system::error_code, Answer)>;
  // Capacity one lets the completion handler's try_send succeed without a waiting receiver, so a
  // late answer after a timeout is simply buffered and released with the channel.
  auto answer = std::make_shared<Channel>(executor, 1);
  // Kept alive until the resolution ends: a stub may be a capturing lambda.
  auto keep = std::make_shared<Resolver>(resolver ? std::move(resolver) : Resolver(&system_resolve));
  auto resolving = (*keep)(host);
  asio::co_spawn(executor, std::move(resolving), [answer, keep](std::exception_ptr failure, Answer got) {
    // An exception from the resolver is turned into the text "resolver failed".
    if (failure) got = tl::unexpected(std::string("resolver failed"));
    answer->try_send(boost::system::error_code{}, std::move(got));
  });

  asio::steady_timer timer(executor, deadline);
  using namespace asio::experimental::awaitable_operators;
  auto receiving = answer->async_receive(kTuple);
  auto waiting = timer.async_wait(kTuple);
  // Index 0 is the channel's answer and index 1 the timer; the operator cancels whichever loses.
  auto raced = co_await (std::move(receiving) || std::move(waiting));
  if (raced.index() == 1) co_return tl::unexpected(DialError(Kind::Timeout, "resolve " + host + ": timed out"));
  auto [ec, got] = std::get<0>(std::move(raced));
  // Checked in order: a channel error, a resolver error, then an empty address list, each prefixed
  // with the host.
  if (ec) co_return tl::unexpected(DialError(Kind::Resolve, "resolve " + host + ": " + ec.message()));
  if (!got) co_return tl::unexpected(DialError(Kind::Resolve, "resolve " + host + ": " + got.error()));
  if (got->empty()) co_return tl::unexpected(DialError(Kind::Resolve, "resolve " + host + ": no address"));
  co_return std::move(*got);
}

namespace {

// The dial's own steps on an executor that runs one handler at a time, so
// that a stream's timeout handler never runs beside the step that uses or
// destroys the stream. An optional result: co_spawn needs a default value.
asio::awaitable<std::optional<tl::expected<Connection, DialError>>> dial_serially(Endpoint endpoint,
                                                                                DialOptions options) {
  // A TLS endpoint without a client context fails before any resolution or connection.
  if (endpoint.tls && !options.tls)
    co_return tl::unexpected(DialError(Kind::Tls, "TLS: no client context"));
  // See the g++ 12 rule in docs/architecture.md.
  auto resolving = resolve(endpoint.host, options.deadline, std::move(options.resolve));
  auto addresses = co_await std::move(resolving);
  if (!addresses) co_return tl::unexpected(std::move(addresses.error()));

  auto executor = co_await asio::this_coro::executor;
  std::vector<tcp::endpoint> peers;
  // Every address is paired with the endpoint's port, and the range connect tries them in turn
  // until one succeeds.
  for (const auto& address : *addresses) peers.emplace_back(address, endpoint.port);
  PlainStream stream(executor);
  // One expiry covers the whole connect across all addresses; a timeout there maps to
  // Kind::Timeout, any other error to Kind::Connect.
  stream.expires_at(options.deadline);
  auto [connect_error, peer] = co_await stream.async_connect(peers, kTuple);
  (void)peer;
  if (connect_error)
    co_return tl::unexpected(DialError(timed_out(connect_error, options.deadline) ? Kind::Timeout : Kind::Connect,
                                       "connect " + endpoint.authority() + ": " + reason(connect_error, options.deadline)));

  if (!endpoint.tls) {
    // The deadline is lifted so it cannot close the connection later while the caller uses it.
    stream.expires_never();
    co_return Connection(std::make_unique<Connection::Streams>(Connection::Streams{std::move(stream)}));
  }

  // The stream takes its own reference to the context; the Asio wrapper is
  // only needed to build it.
  SSL_CTX_up_ref(options.tls->native());
  // An Asio context built from a native handle takes that reference and frees it when destroyed,
  // so the up-ref keeps options.tls's own reference intact.
  asio::ssl::context wrapper(options.tls->native());
  TlsStream tls_stream(std::move(stream), wrapper);
  // An error from prepare becomes a Tls error carrying prepare's text.
  auto prepared = options.tls->prepare(tls_stream.native_handle(), endpoint.host);
  if (!prepared) co_return tl::unexpected(DialError(Kind::Tls, std::move(prepared.error())));
  // The same absolute deadline is set again, so time spent resolving and connecting counts against
  // the handshake.
  beast::get_lowest_layer(tls_stream).expires_at(options.deadline);
  auto [handshake_error] = co_await tls_stream.async_handshake(asio::ssl::stream_base::client, kTuple);
  if (handshake_error)
    co_return tl::unexpected(DialError(timed_out(handshake_error, options.deadline) ? Kind::Timeout : Kind::Tls,
                                       "TLS handshake: " + reason(handshake_error, options.deadline)));
  beast::get_lowest_layer(tls_stream).expires_never();
  co_return Connection(std::make_unique<Connection::Streams>(
      Connection::Streams{std::variant<PlainStream, TlsStream>(std::in_place_type<TlsStream>, std::move(tls_stream))}));
}

}  // namespace

asio::awaitable<tl::expected<Connection, DialError>> dial(Endpoint endpoint, DialOptions options) {
  const auto serial = serial_executor(co_await asio::this_coro::executor);
  const std::string authority = endpoint.authority();
  // Runs the steps on the serial executor; the tuple token returns any exception as an
  // exception_ptr beside the optional result.
  auto dialling = asio::co_spawn(serial, dial_serially(std::move(endpoint), std::move(options)), kTuple);
  auto [failure, dialled] = co_await std::move(dialling);
  // An exception or an empty optional is reported as a Connect error naming the authority, saved
  // before endpoint was moved.
  if (failure || !dialled)
    co_return tl::unexpected(DialError(Kind::Connect, "connect " + authority + ": " +
                                                          (failure ? exception_text(failure) : "no result")));
  co_return std::move(*dialled);
}

}  // namespace qarno::common::net
