/*
 * Checks parse_endpoint, which turns a URL string into an Endpoint for either the Http or the
 * WebSocket scheme family. The accepted cases compare every field of the result: lowercased
 * scheme, TLS flag, host, default or given port, Host header text and request target. The refused
 * cases compare exact error texts, which state the reason without echoing the URL. Inputs that are
 * not URLs at all must still be refused with the "invalid URL: " prefix.
 */
#include "qarno-common/src/endpoint.hpp"

#include <gtest/gtest.h>

namespace qarno::common::net {
namespace {

// One accepted URL and what each Endpoint field must hold. host is the address to connect to,
// while host_header is the text for a Host header, which keeps brackets, percent escapes and a
// non-default port.
struct Accepted {
  const char* url;
  SchemeFamily family;
  const char* scheme;
  bool tls;
  const char* host;
  int port;
  const char* host_header;
  const char* target;
};

TEST(Endpoint, SchemesDefaultPortsIpv6AndTargets) {
  const Accepted cases[] = {
      {"http://api.example.com/a/b?x=1&y=%20", SchemeFamily::Http, "http", false, "api.example.com", 80,
       "api.example.com", "/a/b?x=1&y=%20"},
      {"https://api.example.com", SchemeFamily::Http, "https", true, "api.example.com", 443, "api.example.com", "/"},
      {"HTTPS://Api.Example.com:8443?q", SchemeFamily::Http, "https", true, "Api.Example.com", 8443,
       "Api.Example.com:8443", "/?q"},
      {"https://h:443/p", SchemeFamily::Http, "https", true, "h", 443, "h", "/p"},
      {"http://h:/p#fragment", SchemeFamily::Http, "http", false, "h", 80, "h", "/p"},
      {"ws://127.0.0.1:9/mcp?token=t", SchemeFamily::WebSocket, "ws", false, "127.0.0.1", 9, "127.0.0.1:9",
       "/mcp?token=t"},
      {"wss://[::1]/mcp", SchemeFamily::WebSocket, "wss", true, "::1", 443, "[::1]", "/mcp"},
      {"ws://[2001:db8::1]:8080", SchemeFamily::WebSocket, "ws", false, "2001:db8::1", 8080, "[2001:db8::1]:8080",
       "/"},
      {"wss://h%2Dx.example/", SchemeFamily::WebSocket, "wss", true, "h-x.example", 443, "h%2Dx.example", "/"},
  };
  for (const auto& c : cases) {
    auto e = parse_endpoint(c.url, c.family);
    ASSERT_TRUE(e.has_value()) << c.url << ": " << e.error();
    EXPECT_EQ(e->scheme, c.scheme) << c.url;
    EXPECT_EQ(e->tls, c.tls) << c.url;
    EXPECT_EQ(e->host, c.host) << c.url;
    EXPECT_EQ(e->port, c.port) << c.url;
    EXPECT_EQ(e->host_header, c.host_header) << c.url;
    EXPECT_EQ(e->target, c.target) << c.url;
  }
  EXPECT_EQ(parse_endpoint("wss://[::1]:8443/", SchemeFamily::WebSocket)->authority(), "[::1]:8443");
  EXPECT_EQ(parse_endpoint("http://h/", SchemeFamily::Http)->authority(), "h:80");
}

TEST(Endpoint, RefusalsNameTheReasonAndNeverTheUrl) {
  const std::tuple<std::string, SchemeFamily, std::string> cases[] = {
      {"https://user:secret@h/", SchemeFamily::Http, "invalid URL: user info is not supported"},
      {"wss://token@h/mcp", SchemeFamily::WebSocket, "invalid URL: user info is not supported"},
      {"ws://@h/", SchemeFamily::WebSocket, "invalid URL: user info is not supported"},
      {"http://h/a\r\nX-Injected: 1", SchemeFamily::Http, "invalid URL: control character"},
      {"ws://h/a\tb", SchemeFamily::WebSocket, "invalid URL: control character"},
      {std::string("http://h/\0x", 10), SchemeFamily::Http, "invalid URL: control character"},
      {"http://h/\x7f", SchemeFamily::Http, "invalid URL: control character"},
      {"https://h%0D%0AX-Injected:%201.example/", SchemeFamily::Http, "invalid URL: control character"},
      {"wss://h%00.example/", SchemeFamily::WebSocket, "invalid URL: control character"},
      {"ftp://h/", SchemeFamily::Http, "unsupported URL scheme: ftp"},
      {"ws://h/", SchemeFamily::Http, "unsupported URL scheme: ws"},
      {"HTTP://h/", SchemeFamily::WebSocket, "unsupported URL scheme: http"},
      {"http:///nohost", SchemeFamily::Http, "invalid URL: no host"},
      {"ws:relative", SchemeFamily::WebSocket, "invalid URL: no host"},
      {"http://h:0/", SchemeFamily::Http, "invalid URL: bad port"},
      {"http://h:65536/", SchemeFamily::Http, "invalid URL: bad port"},
      {"wss://h:99999999999999999999/", SchemeFamily::WebSocket, "invalid URL: bad port"},
      {"http://[v7.x]/", SchemeFamily::Http, "invalid URL: unsupported host"},
  };
  for (const auto& [url, family, reason] : cases) {
    auto e = parse_endpoint(url, family);
    ASSERT_FALSE(e.has_value()) << url;
    EXPECT_EQ(e.error(), reason) << url;
  }
  // Not URLs at all: the parser's own reason.
  for (const char* url : {"", "not a url", "//h/x", "http://h/ x", "http://h\xc3\xa9/"}) {
    auto e = parse_endpoint(url, SchemeFamily::Http);
    ASSERT_FALSE(e.has_value()) << url;
    // rfind at position 0 can only match at the start, so this checks that the error begins with
    // "invalid URL: " while the rest comes from the parser.
    EXPECT_EQ(e.error().rfind("invalid URL: ", 0), 0u) << url << ": " << e.error();
  }
}

}  // namespace
}  // namespace qarno::common::net
