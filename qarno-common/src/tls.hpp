#pragma once
// The TLS client policy of the hub, in one place: the HTTP client, the voice
// assistant's WebSocket and both Mi Home MQTT connections build their
// contexts here, and nowhere else.
//
// ServerCheck::Verify, the policy of every connection but one:
// - Trust: the system store plus an optional extra CA file. The system store
//   is OpenSSL's default file and directory, or what SSL_CERT_FILE and
//   SSL_CERT_DIR name. A store that is there (or named) but cannot be loaded
//   fails the set-up: a client that silently trusts less would only fail
//   later, at a handshake, with a vaguer error.
// - The chain is checked the ordinary way, validity dates included; TLS 1.2
//   or later.
// - The name: a host name against the certificate's DNS names, a wildcard
//   only as a whole left-most label ("*.example.com"; partial ones such as
//   "f*.example.com", which RFC 6125 merely tolerates, are refused); an IP
//   literal against the certificate's IP addresses only, never against a DNS
//   name that reads like one.
//
// ServerCheck::AcceptAnyCertificate is for the one peer whose certificate
// cannot be checked (see mijia's SkipServerVerification, its only user).
//
// Only .cpp files include OpenSSL's headers; this one stays cheap.

#include <tl/expected.hpp>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

typedef struct ssl_st SSL;
typedef struct ssl_ctx_st SSL_CTX;

namespace qarno::common::tls {

enum class ServerCheck {
  Verify,
  // Any certificate chain, for any name, at any time. The handshake itself
  // stays checked: libssl verifies the server's handshake signature with the
  // key of the certificate presented, limited to `signature_schemes`.
  AcceptAnyCertificate,
};

struct ClientCertificate {
  std::string cert_pem;  // the first certificate is sent
  std::string key_pem;   // its private key, PKCS#8 or traditional PEM
};

struct TlsClientOptions {
  // Trusted besides the system store (PEM, one or more certificates).
  std::optional<std::filesystem::path> extra_ca_file{};
  ServerCheck server_check = ServerCheck::Verify;
  // Names of the TLS SignatureScheme registry ("ecdsa_secp256r1_sha256",
  // ...) the server may sign its handshake with, in the order offered;
  // empty: libssl's defaults.
  std::vector<std::string> signature_schemes{};
  std::optional<ClientCertificate> client_certificate{};
};

// A client context. Copies share it; every connection made from it shares
// its trust and settings.
class ClientContext {
 public:
  SSL_CTX* native() const { return ctx_.get(); }
  // For libraries that keep the context themselves (libmosquitto).
  const std::shared_ptr<SSL_CTX>& shared() const { return ctx_; }
  ServerCheck server_check() const { return check_; }

  // Prepares one connection to `host` (a name, or an IP literal without
  // brackets) before its handshake: the server name for SNI (names only)
  // and, with Verify, the name the certificate must carry.
  tl::expected<void, std::string> prepare(SSL* ssl, const std::string& host) const;

  // The same for every connection made from this context, for libraries
  // that open the connections themselves and only see an address
  // (libmosquitto): the SNI they would send is replaced by `host`'s at the
  // start of each handshake. Call before the first connection.
  tl::expected<void, std::string> pin_host(const std::string& host);

 private:
  friend tl::expected<ClientContext, std::string> make_client_context(const TlsClientOptions& options);
  ClientContext(std::shared_ptr<SSL_CTX> ctx, ServerCheck check) : ctx_(std::move(ctx)), check_(check) {}
  std::shared_ptr<SSL_CTX> ctx_;
  ServerCheck check_;
};

// Fails with a text when a trust store, the client certificate or its key
// cannot be loaded, or libssl refuses a setting.
tl::expected<ClientContext, std::string> make_client_context(const TlsClientOptions& options);

}  // namespace qarno::common::tls
