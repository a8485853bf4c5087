/*
 * Runs a small HTTP/1.1 server on its own io_context thread. The constructor binds an ephemeral
 * loopback port, spawns the accept loop and starts the thread. Each accepted socket gets a
 * detached session coroutine: it does the TLS handshake when a context is set, then reads one
 * request, records it under the mutex, asks the handler for a response, waits out any delay,
 * writes the response with Connection: close and shuts the connection down. requests() copies the
 * record list under the same mutex, so the test thread can read it while the server thread
 * appends.
 */
#include "tests/support/http_test_server.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <thread>

namespace qarno::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
using tcp = asio::ip::tcp;
namespace fs = std::filesystem;

// Lowercases both names for each header, so the first match in received order wins; returns
// nullopt when no header matches.
std::optional<std::string> RecordedRequest::header(const std::string& name) const {
  auto lower = [](std::string s) {
    // The cast to unsigned char keeps std::tolower defined for bytes above 127.
    for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
  };
  for (const auto& [k, v] : headers)
    if (lower(k) == lower(name)) return v;
  return std::nullopt;
}

struct HttpTestServer::Impl {
  Handler handler;
  std::optional<asio::ssl::context> tls;
  asio::io_context io;
  tcp::acceptor acceptor{io};
  std::thread thread;
  mutable std::mutex mutex;
  std::vector<RecordedRequest> seen;

  template <class Stream>
  asio::awaitable<void> serve(Stream& stream) {
    beast::flat_buffer buffer;
    bhttp::request<bhttp::string_body> req;
    auto [ec, n] = co_await bhttp::async_read(stream, buffer, req, asio::as_tuple(asio::use_awaitable));
    (void)n;
    // A failed or truncated read ends the session without recording anything.
    if (ec) co_return;
    RecordedRequest rec{std::string(req.method_string()), std::string(req.target()), {}, req.body()};
    for (const auto& f : req) rec.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
    {
      // seen is appended here on the server thread and copied by requests() on the test thread, so
      // both sides take this lock.
      std::lock_guard lock(mutex);
      seen.push_back(rec);
    }
    // The handler runs on the server thread, after the request is already recorded.
    CannedResponse canned = handler(rec);
    if (canned.delay_ms > 0) {
      // The timer suspends only this coroutine, so other connections are still served during the
      // delay.
      asio::steady_timer t(io, std::chrono::milliseconds(canned.delay_ms));
      co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
    }
    // 11 is Beast's encoding of HTTP/1.1 (10 × major + minor).
    bhttp::response<bhttp::string_body> resp{static_cast<bhttp::status>(canned.status), 11};
    for (const auto& [k, v] : canned.headers) resp.insert(k, v);
    resp.body() = canned.body;
    // Sets Content-Length from the body.
    resp.prepare_payload();
    // Each connection carries exactly one request, so a client must open a new connection for each
    // request.
    resp.keep_alive(false);
    co_await bhttp::async_write(stream, resp, asio::as_tuple(asio::use_awaitable));
  }

  asio::awaitable<void> session(tcp::socket socket) {
    if (!tls) {
      beast::tcp_stream stream(std::move(socket));
      co_await serve(stream);
      boost::system::error_code ignored;
      stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
      co_return;
    }
    beast::ssl_stream<beast::tcp_stream> stream(std::move(socket), *tls);
    // A failed handshake drops the connection before any request is read or recorded.
    auto [ec] = co_await stream.async_handshake(asio::ssl::stream_base::server, asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    co_await serve(stream);
    co_await stream.async_shutdown(asio::as_tuple(asio::use_awaitable));
  }

  asio::awaitable<void> accept_loop() {
    while (true) {
      auto [ec, socket] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
      // Any accept error ends the loop for good; no later connection is accepted.
      if (ec) co_return;
      // Detached, so sessions run concurrently with the loop and with each other.
      asio::co_spawn(io, session(std::move(socket)), asio::detached);
    }
  }
};

HttpTestServer::HttpTestServer(Handler handler, std::optional<TestPki> pki) : impl_(std::make_unique<Impl>()) {
  impl_->handler = std::move(handler);
  if (pki) {
    impl_->tls.emplace(asio::ssl::context::tls_server);
    impl_->tls->use_certificate_chain_file(pki->server_cert.string());
    impl_->tls->use_private_key_file(pki->server_key.string(), asio::ssl::context::pem);
  }
  // Port 0 lets the system pick a free port; port() reads back the bound one.
  tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
  impl_->acceptor.open(ep.protocol());
  impl_->acceptor.set_option(tcp::acceptor::reuse_address(true));
  impl_->acceptor.bind(ep);
  impl_->acceptor.listen();
  // Spawned before the thread starts, so io.run() has work and does not return at once.
  asio::co_spawn(impl_->io, impl_->accept_loop(), asio::detached);
  impl_->thread = std::thread([this] { impl_->io.run(); });
}

HttpTestServer::~HttpTestServer() {
  // Stopping abandons any sessions still pending; the join must come before impl_ is destroyed,
  // because the thread uses impl_.
  impl_->io.stop();
  impl_->thread.join();
}

int HttpTestServer::port() const { return impl_->acceptor.local_endpoint().port(); }

std::string HttpTestServer::base_url() const {
  return (impl_->tls ? "https://localhost:" : "http://127.0.0.1:") + std::to_string(port());
}

std::vector<RecordedRequest> HttpTestServer::requests() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->seen;
}

}  // namespace qarno::testing
