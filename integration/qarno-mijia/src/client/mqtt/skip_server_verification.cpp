/*
 * Names the ten signature schemes of the gateway connection and turns them into TLS client options
 * that accept any server certificate. The order of `schemes_` is the order in which the names go
 * into the options and into the debug text, so a change there changes what the handshake offers.
 * Each name comes from `scheme_name`, which maps one enumerator to its registry name.
 */
#include "integration/qarno-mijia/src/client/mqtt/skip_server_verification.hpp"

namespace qarno::mijia::client::mqtt::skip_server_verification {

std::string_view scheme_name(SignatureScheme scheme) {
  switch (scheme) {
    case SignatureScheme::EcdsaSecp384r1Sha384: return "ecdsa_secp384r1_sha384";
    case SignatureScheme::EcdsaSecp256r1Sha256: return "ecdsa_secp256r1_sha256";
    case SignatureScheme::EcdsaSecp521r1Sha512: return "ecdsa_secp521r1_sha512";
    case SignatureScheme::Ed25519: return "ed25519";
    case SignatureScheme::RsaPssRsaeSha512: return "rsa_pss_rsae_sha512";
    case SignatureScheme::RsaPssRsaeSha384: return "rsa_pss_rsae_sha384";
    case SignatureScheme::RsaPssRsaeSha256: return "rsa_pss_rsae_sha256";
    case SignatureScheme::RsaPkcs1Sha512: return "rsa_pkcs1_sha512";
    case SignatureScheme::RsaPkcs1Sha384: return "rsa_pkcs1_sha384";
    case SignatureScheme::RsaPkcs1Sha256: return "rsa_pkcs1_sha256";
  }
  // A value outside the enumerators falls through the switch and gets an empty name.
  return "";
}

// Lists every enumerator once, in declaration order, so the enum order is also the order offered.
SkipServerVerification::SkipServerVerification()
    : schemes_{SignatureScheme::EcdsaSecp384r1Sha384, SignatureScheme::EcdsaSecp256r1Sha256,
               SignatureScheme::EcdsaSecp521r1Sha512, SignatureScheme::Ed25519,
               SignatureScheme::RsaPssRsaeSha512,     SignatureScheme::RsaPssRsaeSha384,
               SignatureScheme::RsaPssRsaeSha256,     SignatureScheme::RsaPkcs1Sha512,
               SignatureScheme::RsaPkcs1Sha384,       SignatureScheme::RsaPkcs1Sha256} {}

std::shared_ptr<const SkipServerVerification> SkipServerVerification::create() {
  // Built with `new` because the constructor is private, which `std::make_shared` could not reach.
  return std::shared_ptr<const SkipServerVerification>(new SkipServerVerification());
}

const std::vector<SignatureScheme>& SkipServerVerification::supported_verify_schemes() const { return schemes_; }

qarno::common::tls::TlsClientOptions SkipServerVerification::tls_options() const {
  qarno::common::tls::TlsClientOptions options;
  options.server_check = qarno::common::tls::ServerCheck::AcceptAnyCertificate;
  // Names are appended in `schemes_` order: the first entry becomes the first offered scheme.
  for (auto s : schemes_) options.signature_schemes.emplace_back(scheme_name(s));
  return options;
}

std::string SkipServerVerification::debug_string() const {
  std::string schemes;
  // The separator goes only before names after the first, giving e.g. "ecdsa_secp384r1_sha384,
  // ecdsa_secp256r1_sha256".
  for (auto s : schemes_) schemes += (schemes.empty() ? "" : ", ") + std::string(scheme_name(s));
  return "SkipServerVerification { provider: CryptoProvider { signature_schemes: [" + schemes + "] } }";
}

}  // namespace qarno::mijia::client::mqtt::skip_server_verification
