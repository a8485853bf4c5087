/*
 * Sends one HTTP/1.1 request per connection with Boost.Beast coroutines. send checks the URL
 * through parse_target and checks the headers and method. It then builds a request that asks the
 * server to close, resolves, connects, optionally runs a TLS handshake, and hands the stream to
 * exchange for the write and the read. One absolute deadline, fixed when sending starts, bounds
 * every stage. io_error gives time-outs and oversized bodies their own kinds. Every request reuses
 * the client's one TLS context held in Tls.
 */
#include "qarno-core/src/http/client.hpp"

#include "qarno-common/src/tls.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/url/parse.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <cctype>

namespace qarno::core::http::client {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
using tcp = asio::ip::tcp;
using Kind = HttpError::Kind;
// Makes each awaited operation return its error code alongside its results instead of throwing.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

struct Target {
  bool tls = false;
  std::string host;  // without IPv6 brackets
  std::string port;
  std::string host_header;
  std::string path_and_query;
};

// CR, LF or NUL could break a request line or header apart, so any one of them rejects the text.
bool has_control(std::string_view s) {
  return std::any_of(s.begin(), s.end(), [](char c) { return c == '\r' || c == '\n' || c == '\0'; });
}

tl::expected<Target, HttpError> parse_target(std::string_view url) {
  if (has_control(url)) return tl::unexpected(HttpError(Kind::InvalidUrl, "invalid URL: control character"));
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) return tl::unexpected(HttpError(Kind::InvalidUrl, "invalid URL: " + parsed.error().message()));
  const auto& u = *parsed;
  Target t;
  std::string scheme(u.scheme());
  std::transform(scheme.begin(), scheme.end(), scheme.begin(), [](unsigned char c) { return std::tolower(c); });
  if (scheme == "https") {
    t.tls = true;
  } else if (scheme != "http") {
    return tl::unexpected(HttpError(Kind::InvalidUrl, "invalid URL: unsupported scheme " + scheme));
  }
  if (!u.has_authority() || u.host().empty())
    return tl::unexpected(HttpError(Kind::InvalidUrl, "invalid URL: no host"));
  if (u.has_userinfo()) return tl::unexpected(HttpError(Kind::InvalidUrl, "invalid URL: user info is not supported"));
  // An IPv6 literal is resolved without its brackets, while the Host header keeps them through the
  // encoded form.
  t.host = u.host_type() == boost::urls::host_type::ipv6 ? std::string(u.host_address()) : std::string(u.host());
  std::string default_port = t.tls ? "443" : "80";
  t.port = u.has_port() && !u.port().empty() ? std::string(u.port()) : default_port;
  t.host_header = std::string(u.encoded_host_and_port());
  if (t.port == default_port && u.has_port()) t.host_header = std::string(u.encoded_host());
  t.path_and_query = std::string(u.encoded_path());
  if (t.path_and_query.empty()) t.path_and_query = "/";
  if (u.has_query()) t.path_and_query += "?" + std::string(u.encoded_query());
  return t;
}

// A stream expiry and a cancelled operation both count as a time-out and report the configured
// span, not the time that elapsed. A body over the limit is BodyTooLarge, and anything else keeps
// the caller's kind with a "what: message" text.
HttpError io_error(Kind kind, std::string_view what, const boost::system::error_code& ec,
                   std::chrono::milliseconds timeout) {
  if (ec == beast::error::timeout || ec == asio::error::operation_aborted)
    return HttpError(Kind::Timeout, fmt::format("timed out after {} ms", timeout.count()));
  if (ec == bhttp::error::body_limit) return HttpError(Kind::BodyTooLarge, "response body too large");
  return HttpError(kind, fmt::format("{}: {}", what, ec.message()));
}

template <class Stream>
asio::awaitable<tl::expected<Response, HttpError>> exchange(Stream& stream, bhttp::request<bhttp::string_body>& req,
                                                            const ClientOptions& options,
                                                            std::chrono::steady_clock::time_point deadline) {
  beast::get_lowest_layer(stream).expires_at(deadline);
  auto [wec, wn] = co_await bhttp::async_write(stream, req, kTuple);
  (void)wn;
  if (wec) co_return tl::unexpected(io_error(Kind::Io, "send", wec, options.timeout));

  beast::flat_buffer buffer;
  bhttp::response_parser<bhttp::string_body> parser;
  // Both parser limits make the read fail instead of buffering an oversized header block or body.
  parser.body_limit(options.max_body_bytes);
  parser.header_limit(64 * 1024);
  // The deadline is absolute, so arming it again before the read grants no fresh span; the
  // exchange still ends by the one request deadline.
  beast::get_lowest_layer(stream).expires_at(deadline);
  auto [rec, rn] = co_await bhttp::async_read(stream, buffer, parser, kTuple);
  (void)rn;
  if (rec) co_return tl::unexpected(io_error(Kind::Io, "receive", rec, options.timeout));

  auto msg = parser.release();
  Response resp;
  resp.status = msg.result_int();
  for (const auto& field : msg) resp.headers.push_back({std::string(field.name_string()), std::string(field.value())});
  resp.body = std::move(msg.body());
  co_return resp;
}

}  // namespace

struct HttpClient::Tls {
  std::shared_ptr<asio::ssl::context> ctx;
};

HttpClient::HttpClient(ClientOptions options, std::unique_ptr<Tls> tls)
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

// The TLS context is built once from the extra CA file and the verify_peer choice. The client is
// returned as a shared pointer, which send needs for shared_from_this.
tl::expected<std::shared_ptr<HttpClient>, HttpError> HttpClient::create(ClientOptions options) {
  auto ctx = qarno::common::tls::make_client_context({options.extra_ca_file, options.verify_peer});
  if (!ctx) return tl::unexpected(HttpError(Kind::Build, ctx.error()));
  auto tls = std::make_unique<Tls>();
  tls->ctx = std::move(*ctx);
  return std::shared_ptr<HttpClient>(new HttpClient(std::move(options), std::move(tls)));
}

asio::awaitable<tl::expected<Response, HttpError>> HttpClient::send(Request request) const {
  // Keeps the TLS context alive while the request runs.
  auto self = shared_from_this();
  auto target = parse_target(request.url);
  if (!target) co_return tl::unexpected(target.error());
  // All of these checks run before any network work. Header names may not be empty or hold a
  // colon, space or tab, and neither names nor values may hold CR, LF or NUL. The method must be
  // non-empty and contain no space.
  for (const auto& h : request.headers) {
    if (h.name.empty() || has_control(h.name) || has_control(h.value) ||
        h.name.find_first_of(": \t") != std::string::npos)
      co_return tl::unexpected(HttpError(Kind::InvalidHeader, "invalid header " + (has_control(h.name) ? std::string("name") : h.name)));
  }
  if (request.method.empty() || has_control(request.method) || request.method.find(' ') != std::string::npos)
    co_return tl::unexpected(HttpError(Kind::InvalidHeader, "invalid method"));

  bhttp::request<bhttp::string_body> req;
  req.method_string(request.method);
  req.target(target->path_and_query);
  req.version(11);
  // A Host header from the caller, matched without regard to case, suppresses the default Host
  // built from the URL.
  bool host_given = std::any_of(request.headers.begin(), request.headers.end(), [](const Header& h) {
    return h.name.size() == 4 && std::equal(h.name.begin(), h.name.end(), "host", [](char a, char b) {
             return std::tolower(static_cast<unsigned char>(a)) == b;
           });
  });
  if (!host_given) req.set(bhttp::field::host, target->host_header);
  for (const auto& h : request.headers) req.insert(h.name, h.value);
  // This is set after the caller's headers, so it replaces any Connection header they gave.
  req.set(bhttp::field::connection, "close");
  req.body() = std::move(request.body);
  // POST, PUT and PATCH always carry a length, so an empty POST sends Content-Length: 0; other
  // methods carry one only when there is a body.
  bool with_length = !req.body().empty() || request.method == "POST" || request.method == "PUT" ||
                     request.method == "PATCH";
  if (with_length) req.content_length(req.body().size());

  auto executor = co_await asio::this_coro::executor;
  const auto deadline = std::chrono::steady_clock::now() + options_.timeout;

  // Name resolution has no stream to carry the deadline, so it races a timer.
  tcp::resolver resolver(executor);
  asio::steady_timer timer(executor, deadline);
  using namespace asio::experimental::awaitable_operators;
  // Whichever finishes first cancels the other. Index 1 means the timer won, and that is reported
  // as a time-out.
  auto raced = co_await (resolver.async_resolve(target->host, target->port, kTuple) ||
                         timer.async_wait(kTuple));
  if (raced.index() == 1) co_return tl::unexpected(io_error(Kind::Resolve, "resolve", asio::error::operation_aborted, options_.timeout));
  auto [rerr, endpoints] = std::get<0>(std::move(raced));
  if (rerr) co_return tl::unexpected(io_error(Kind::Resolve, "resolve " + target->host, rerr, options_.timeout));

  beast::tcp_stream tcp_stream(executor);
  tcp_stream.expires_at(deadline);
  // Tries each resolved address in turn until one connects or the deadline passes.
  auto [cerr, ep] = co_await tcp_stream.async_connect(endpoints, kTuple);
  (void)ep;
  if (cerr) co_return tl::unexpected(io_error(Kind::Connect, "connect", cerr, options_.timeout));

  // For plain HTTP the socket is shut down after the exchange, with any error ignored, and the
  // exchange result is returned whether it succeeded or failed.
  if (!target->tls) {
    auto result = co_await exchange(tcp_stream, req, options_, deadline);
    boost::system::error_code ignored;
    tcp_stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
    co_return result;
  }

  beast::ssl_stream<beast::tcp_stream> tls_stream(std::move(tcp_stream), *tls_->ctx);
  // The host and the verify_peer setting are applied to the native SSL handle before the
  // handshake.
  auto prepared =
      qarno::common::tls::prepare_client_connection(tls_stream.native_handle(), target->host, options_.verify_peer);
  if (!prepared) co_return tl::unexpected(HttpError(Kind::Tls, prepared.error()));
  beast::get_lowest_layer(tls_stream).expires_at(deadline);
  auto [herr] = co_await tls_stream.async_handshake(asio::ssl::stream_base::client, kTuple);
  if (herr) co_return tl::unexpected(io_error(Kind::Tls, "TLS handshake", herr, options_.timeout));
  auto result = co_await exchange(tls_stream, req, options_, deadline);
  // The connection is not reused, so no close_notify exchange is awaited.
  boost::system::error_code ignored;
  beast::get_lowest_layer(tls_stream).socket().shutdown(tcp::socket::shutdown_both, ignored);
  co_return result;
}

}  // namespace qarno::core::http::client
