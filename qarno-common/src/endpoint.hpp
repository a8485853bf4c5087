#pragma once
// Where an outgoing URL leads: the one reading of http(s):// and ws(s)://
// URLs that the HTTP client and the WebSocket transport dial.
//
// Refused, whoever asks: user information ("user:pw@", even an empty one:
// credentials travel in headers or the query, never where a log line or a
// proxy would show them), control characters (raw or percent-encoded in the
// host), a missing host, a port outside 1..65535, and hosts of the IPvFuture
// form. The texts of the refusals never repeat the URL (it may carry a
// token).

#include <tl/expected.hpp>

#include <cstdint>
#include <string>
#include <string_view>

namespace qarno::common::net {

// The schemes one caller accepts; any other is refused.
enum class SchemeFamily {
  Http,       // http, https
  WebSocket,  // ws, wss
};

struct Endpoint {
  std::string scheme;     // lower case: "http", "https", "ws" or "wss"
  bool tls = false;       // https, wss
  std::string host;       // a name (percent-decoded) or an IP literal, IPv6 without brackets
  std::uint16_t port = 0; // as given, else 80 (http, ws) or 443 (https, wss)
  // The Host header: the host as written (IPv6 in brackets), with ":port"
  // only when the port is not the scheme's default.
  std::string host_header;
  std::string target;  // path and query as written ("/" when the path is empty); no fragment

  // "host:port", IPv6 in brackets; for error texts.
  std::string authority() const;
};

// Reasons are texts such as "invalid URL: user info is not supported" or
// "unsupported URL scheme: ftp".
tl::expected<Endpoint, std::string> parse_endpoint(std::string_view url, SchemeFamily family);

}  // namespace qarno::common::net
