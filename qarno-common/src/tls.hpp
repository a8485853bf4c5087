#pragma once
// TLS client set-up shared by every outgoing TLS connection of the hub (the
// HTTP client, the voice assistant's WebSocket): one context per client with
// the system's trust store, an optional extra CA file and TLS 1.2 or later,
// and per connection the server name (SNI) and the host-name check.
//
// Only the .cpp files that open connections include Asio's SSL headers; this
// header stays cheap.

#include <tl/expected.hpp>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

typedef struct ssl_st SSL;

namespace boost::asio::ssl {
class context;
}

namespace qarno::common::tls {

struct TlsClientOptions {
  // Trusted besides the system store (PEM, one or more certificates).
  std::optional<std::filesystem::path> extra_ca_file;
  // Off only where a peer is known to present a certificate no store can
  // verify; host names are checked whenever this is on.
  bool verify_peer = true;
};

// A client context: system trust store plus the extra CA file, SSLv2/3 and
// TLS 1.0/1.1 off, peer verification as asked. Fails with a text when the
// store or the CA file cannot be loaded.
tl::expected<std::shared_ptr<boost::asio::ssl::context>, std::string> make_client_context(
    const TlsClientOptions& options);

// Prepares one connection to `host` (a name or an IP literal, IPv6 without
// brackets) before its handshake: the server name for SNI (names only) and,
// with `verify_peer`, the check that the certificate names that host (DNS
// name or IP address).
tl::expected<void, std::string> prepare_client_connection(SSL* ssl, const std::string& host, bool verify_peer);

}  // namespace qarno::common::tls
