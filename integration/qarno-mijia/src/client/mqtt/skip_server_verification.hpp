#pragma once
// The server-certificate check of the local central gateway's TLS
// connection, which is no check: the gateway presents a certificate of the
// vendor's device PKI, which the hub cannot verify (checking it would lock
// out real gateways), so every certificate is accepted for every name, at
// any time. This is the one connection of the hub that does so; it asks the
// shared TLS policy (qarno-common/src/tls.hpp) for
// ServerCheck::AcceptAnyCertificate here and nowhere else. The handshake
// itself stays checked: libssl verifies the server's TLS 1.2 and TLS 1.3
// handshake signatures with the key of the certificate presented, and only
// with the signature schemes listed here; a wrong signature, or a scheme
// outside the list, fails the handshake.

#include "qarno-common/src/tls.hpp"

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace qarno::mijia::client::mqtt::skip_server_verification {

// The TLS SignatureScheme registry's names, in the order offered.
enum class SignatureScheme {
  EcdsaSecp384r1Sha384,
  EcdsaSecp256r1Sha256,
  EcdsaSecp521r1Sha512,
  Ed25519,
  RsaPssRsaeSha512,
  RsaPssRsaeSha384,
  RsaPssRsaeSha256,
  RsaPkcs1Sha512,
  RsaPkcs1Sha384,
  RsaPkcs1Sha256,
};
// "ecdsa_secp384r1_sha384", ...
std::string_view scheme_name(SignatureScheme scheme);

class SkipServerVerification {
 public:
  // A new verifier (one per connection built; it has no mutable state).
  static std::shared_ptr<const SkipServerVerification> create();

  // The schemes whose handshake signatures are accepted, in this order.
  const std::vector<SignatureScheme>& supported_verify_schemes() const;

  // The TLS options of a connection checked this way (add the client
  // certificate): any certificate accepted, handshake signatures limited to
  // `supported_verify_schemes`.
  qarno::common::tls::TlsClientOptions tls_options() const;

  // SkipServerVerification { provider: .. }.
  std::string debug_string() const;

 private:
  SkipServerVerification();
  std::vector<SignatureScheme> schemes_;
};

}  // namespace qarno::mijia::client::mqtt::skip_server_verification
