#pragma once
// The hub's HTTP(S) client: one request per connection, a time-out over the
// whole request (resolve, connect, TLS, send, receive). Connections are made
// by the shared dial (qarno-common/src/dial.hpp) under the shared TLS policy
// (qarno-common/src/tls.hpp: the system's trust store plus an optional extra
// CA file, host-name or IP checks).
//
// A client is shared (std::shared_ptr) and may send from any task at once;
// each send owns its own connection.

#include "qarno-common/src/dial.hpp"
#include "qarno-core/src/http/client/error.hpp"

#include <boost/asio/awaitable.hpp>
#include <tl/expected.hpp>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qarno::core::http::client {

struct ClientOptions {
  // The longest a whole request may take; its failure is `Timeout`.
  std::chrono::milliseconds timeout = std::chrono::seconds(30);
  // Trusted besides the system store (PEM, one or more certificates).
  std::optional<std::filesystem::path> extra_ca_file;
  // Bodies beyond this are refused (`BodyTooLarge`) rather than buffered.
  std::size_t max_body_bytes = 16 * 1024 * 1024;
  // How host names are resolved; empty: the system's resolver. Tests point
  // names at loopback here.
  qarno::common::net::Resolver resolve{};
};

struct Header {
  std::string name;
  std::string value;
};

struct Request {
  std::string method = "GET";
  std::string url;              // http:// or https://, host, optional port, path and query
  std::vector<Header> headers;  // sent in this order; a Host header here replaces the default
  std::string body;             // sent with a Content-Length when non-empty or the method is POST/PUT/PATCH
};

struct Response {
  unsigned status = 0;
  std::vector<Header> headers;
  std::string body;

  // The first header of that name, compared without regard to case.
  std::optional<std::string_view> header(std::string_view name) const;
};

class HttpClient : public std::enable_shared_from_this<HttpClient> {
 public:
  // Fails (`Build`) when the TLS context cannot be set up, e.g. an extra CA
  // file or a system trust store that cannot be loaded.
  static tl::expected<std::shared_ptr<HttpClient>, HttpError> create(ClientOptions options = {});

  // Sends one request on the caller's executor. Never throws; the URL
  // (qarno-common/src/endpoint.hpp) and the header values (no CR, LF or
  // NUL) are checked before anything is sent.
  boost::asio::awaitable<tl::expected<Response, HttpError>> send(Request request) const;

  const ClientOptions& options() const { return options_; }

  ~HttpClient();

 private:
  HttpClient(ClientOptions options, qarno::common::tls::ClientContext tls);
  ClientOptions options_;
  qarno::common::tls::ClientContext tls_;
};

}  // namespace qarno::core::http::client
