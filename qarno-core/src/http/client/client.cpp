/*
 * Sends one HTTP/1.1 request per connection, leaving URL parsing to net::parse_endpoint and
 * resolution, connection and TLS to net::dial. send checks the headers and method, builds a
 * request that asks the server to close, and dials under one deadline. It then spawns exchange_on
 * on the connection's own executor to write the request and read the reply. dial_error and
 * io_error turn dial and stream failures into HttpError kinds, and time-outs report the configured
 * span.
 */
#include "qarno-core/src/http/client/client.hpp"

#include "qarno-common/src/dial_stream.hpp"
#include "qarno-common/src/exception.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <cctype>

namespace qarno::core::http::client {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
namespace net = qarno::common::net;
using tcp = asio::ip::tcp;
using Kind = HttpError::Kind;
// Awaited operations return their error code alongside their results instead of throwing.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

bool has_control(std::string_view s) {
  return std::any_of(s.begin(), s.end(), [](char c) { return c == '\r' || c == '\n' || c == '\0'; });
}

HttpError timeout_error(std::chrono::milliseconds timeout) {
  return HttpError(Kind::Timeout, fmt::format("timed out after {} ms", timeout.count()));
}

HttpError io_error(Kind kind, std::string_view what, const boost::system::error_code& ec,
                   std::chrono::milliseconds timeout) {
  // A stream expiry or a cancelled operation is a time-out, and a body over max_body_bytes is
  // BodyTooLarge. Other errors keep the given kind with a "what: message" text.
  if (ec == beast::error::timeout || ec == asio::error::operation_aborted) return timeout_error(timeout);
  if (ec == bhttp::error::body_limit) return HttpError(Kind::BodyTooLarge, "response body too large");
  return HttpError(kind, fmt::format("{}: {}", what, ec.message()));
}

// Resolve, connect and TLS failures keep their message and map kind for kind. A dial time-out
// drops its message and reports the configured span instead.
HttpError dial_error(const net::DialError& e, std::chrono::milliseconds timeout) {
  switch (e.kind()) {
    case net::DialError::Kind::Resolve: return HttpError(Kind::Resolve, e.message());
    case net::DialError::Kind::Connect: return HttpError(Kind::Connect, e.message());
    case net::DialError::Kind::Tls: return HttpError(Kind::Tls, e.message());
    case net::DialError::Kind::Timeout: break;
  }
  return timeout_error(timeout);
}

template <class Stream>
asio::awaitable<tl::expected<Response, HttpError>> exchange(Stream& stream, bhttp::request<bhttp::string_body>& req,
                                                            const ClientOptions& options,
                                                            std::chrono::steady_clock::time_point deadline) {
  // The same absolute deadline is armed before the write and again before the read, so the
  // exchange gets only what remains of the request's span.
  beast::get_lowest_layer(stream).expires_at(deadline);
  auto [wec, wn] = co_await bhttp::async_write(stream, req, kTuple);
  (void)wn;
  if (wec) co_return tl::unexpected(io_error(Kind::Io, "send", wec, options.timeout));

  beast::flat_buffer buffer;
  bhttp::response_parser<bhttp::string_body> parser;
  // While reading, the parser refuses bodies over max_body_bytes and header blocks over 64 KiB.
  parser.body_limit(options.max_body_bytes);
  parser.header_limit(64 * 1024);
  beast::get_lowest_layer(stream).expires_at(deadline);
  auto [rec, rn] = co_await bhttp::async_read(stream, buffer, parser, kTuple);
  (void)rn;
  if (rec) co_return tl::unexpected(io_error(Kind::Io, "receive", rec, options.timeout));

  auto msg = parser.release();
  Response resp;
  resp.status = msg.result_int();
  for (const auto& field : msg) resp.headers.push_back({std::string(field.name_string()), std::string(field.value())});
  resp.body = std::move(msg.body());
  // The connection is not reused, so no close_notify exchange is awaited.
  boost::system::error_code ignored;
  // This shutdown is reached only after a reply has been parsed; error paths return before it.
  beast::get_lowest_layer(stream).socket().shutdown(tcp::socket::shutdown_both, ignored);
  co_return resp;
}

// The exchange runs on the connection's executor and the connection ends
// there too (see Connection in dial.hpp).
asio::awaitable<tl::expected<Response, HttpError>> exchange_on(net::Connection connection,
                                                               bhttp::request<bhttp::string_body> req,
                                                               ClientOptions options,
                                                               std::chrono::steady_clock::time_point deadline) {
  // The connection is taken by value so the coroutine owns it for the whole exchange. A stream
  // that is not plain is taken as TLS.
  auto& stream = connection.streams().stream;
  if (auto* plain = std::get_if<net::PlainStream>(&stream)) co_return co_await exchange(*plain, req, options, deadline);
  co_return co_await exchange(std::get<net::TlsStream>(stream), req, options, deadline);
}

}  // namespace

HttpClient::HttpClient(ClientOptions options, qarno::common::tls::ClientContext tls)
    : options_(std::move(options)), tls_(std::move(tls)) {}

HttpClient::~HttpClient() = default;

std::optional<std::string_view> Response::header(std::string_view name) const {
  for (const auto& h : headers) {
    if (h.name.size() == name.size() &&
        std::equal(h.name.begin(), h.name.end(), name.begin(), [](char a, char b) {
          return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
        }))
      return std::string_view(h.value);
  }
  return std::nullopt;
}

// Only the extra CA file goes into the TLS context options. The client is returned as a shared
// pointer because send calls shared_from_this.
tl::expected<std::shared_ptr<HttpClient>, HttpError> HttpClient::create(ClientOptions options) {
  qarno::common::tls::TlsClientOptions tls;
  tls.extra_ca_file = options.extra_ca_file;
  auto ctx = qarno::common::tls::make_client_context(tls);
  if (!ctx) return tl::unexpected(HttpError(Kind::Build, ctx.error()));
  return std::shared_ptr<HttpClient>(new HttpClient(std::move(options), std::move(*ctx)));
}

asio::awaitable<tl::expected<Response, HttpError>> HttpClient::send(Request request) const {
  // Keeps the options and the TLS context alive while the request runs.
  auto self = shared_from_this();
  auto endpoint = net::parse_endpoint(request.url, net::SchemeFamily::Http);
  if (!endpoint) co_return tl::unexpected(HttpError(Kind::InvalidUrl, std::move(endpoint.error())));
  // These checks run before any dialling. Names must be non-empty and hold no colon, space or tab,
  // no name or value may hold CR, LF or NUL, and the method may be neither empty nor contain a
  // space.
  for (const auto& h : request.headers) {
    if (h.name.empty() || has_control(h.name) || has_control(h.value) ||
        h.name.find_first_of(": \t") != std::string::npos)
      co_return tl::unexpected(HttpError(Kind::InvalidHeader, "invalid header " + (has_control(h.name) ? std::string("name") : h.name)));
  }
  if (request.method.empty() || has_control(request.method) || request.method.find(' ') != std::string::npos)
    co_return tl::unexpected(HttpError(Kind::InvalidHeader, "invalid method"));

  bhttp::request<bhttp::string_body> req;
  req.method_string(request.method);
  req.target(endpoint->target);
  req.version(11);
  // A Host header from the caller, compared without regard to case, stops the default Host taken
  // from the endpoint. The caller's headers follow in their given order.
  bool host_given = std::any_of(request.headers.begin(), request.headers.end(), [](const Header& h) {
    return h.name.size() == 4 && std::equal(h.name.begin(), h.name.end(), "host", [](char a, char b) {
             return std::tolower(static_cast<unsigned char>(a)) == b;
           });
  });
  if (!host_given) req.set(bhttp::field::host, endpoint->host_header);
  for (const auto& h : request.headers) req.insert(h.name, h.value);
  // This overrides any Connection header from the caller, since the connection serves only this
  // request.
  req.set(bhttp::field::connection, "close");
  req.body() = std::move(request.body);
  // An empty POST, PUT or PATCH still sends Content-Length: 0.
  bool with_length = !req.body().empty() || request.method == "POST" || request.method == "PUT" ||
                     request.method == "PATCH";
  if (with_length) req.content_length(req.body().size());

  // One deadline covers dialling and the exchange together. The TLS context is handed to dial only
  // for TLS endpoints.
  const auto deadline = std::chrono::steady_clock::now() + options_.timeout;
  net::DialOptions dial_options;
  dial_options.deadline = deadline;
  if (endpoint->tls) dial_options.tls = tls_;
  dial_options.resolve = options_.resolve;
  // See the g++ 12 rule in docs/architecture.md.
  auto dialling = net::dial(std::move(*endpoint), std::move(dial_options));
  auto connection = co_await std::move(dialling);
  if (!connection) co_return tl::unexpected(dial_error(connection.error(), options_.timeout));

  // The exchange is spawned on the connection's executor and awaited from the caller's. An
  // exception that escapes it arrives as failure and is reported as an Io error with its text.
  const auto executor = connection->executor();
  auto exchanging =
      asio::co_spawn(executor, exchange_on(std::move(*connection), std::move(req), options_, deadline), kTuple);
  auto [failure, response] = co_await std::move(exchanging);
  if (failure) co_return tl::unexpected(HttpError(Kind::Io, "exchange: " + qarno::common::exception_text(failure)));
  co_return std::move(response);
}

}  // namespace qarno::core::http::client
