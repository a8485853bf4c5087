#pragma once
// The server-certificate verifier of the local central gateway's TLS
// connection: the gateway presents a certificate of the vendor's device PKI,
// which cannot be checked here, so every certificate is accepted for every
// name, at any time. The handshake itself stays checked: libssl verifies
// the server's TLS 1.2 and TLS 1.3 handshake signatures with the key of the
// certificate presented, and only with the signature schemes listed here; a
// wrong signature, or a scheme outside the list, fails the handshake.

#include <tl/expected.hpp>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

struct ssl_ctx_st;
struct x509_store_ctx_st;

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

  // Accepts every chain, for every server name, with any OCSP answer, at
  // any time.
  bool verify_server_cert(x509_store_ctx_st* chain) const;
  // The schemes whose handshake signatures are accepted, in this order.
  const std::vector<SignatureScheme>& supported_verify_schemes() const;

  // Makes `ctx` use this verifier: chain verification replaced by
  // `verify_server_cert`, signature algorithms limited to
  // `supported_verify_schemes`. The verifier must outlive the context's
  // connections (the context keeps no reference; callers keep both).
  tl::expected<void, std::string> install(ssl_ctx_st* ctx) const;

  // SkipServerVerification { provider: .. }.
  std::string debug_string() const;

 private:
  SkipServerVerification();
  std::vector<SignatureScheme> schemes_;
};

}  // namespace qarno::mijia::client::mqtt::skip_server_verification
