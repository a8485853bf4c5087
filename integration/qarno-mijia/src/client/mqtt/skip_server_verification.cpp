#include "integration/qarno-mijia/src/client/mqtt/skip_server_verification.hpp"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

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
  return "";
}

SkipServerVerification::SkipServerVerification()
    : schemes_{SignatureScheme::EcdsaSecp384r1Sha384, SignatureScheme::EcdsaSecp256r1Sha256,
               SignatureScheme::EcdsaSecp521r1Sha512, SignatureScheme::Ed25519,
               SignatureScheme::RsaPssRsaeSha512,     SignatureScheme::RsaPssRsaeSha384,
               SignatureScheme::RsaPssRsaeSha256,     SignatureScheme::RsaPkcs1Sha512,
               SignatureScheme::RsaPkcs1Sha384,       SignatureScheme::RsaPkcs1Sha256} {}

std::shared_ptr<const SkipServerVerification> SkipServerVerification::create() {
  return std::shared_ptr<const SkipServerVerification>(new SkipServerVerification());
}

bool SkipServerVerification::verify_server_cert(x509_store_ctx_st*) const { return true; }

const std::vector<SignatureScheme>& SkipServerVerification::supported_verify_schemes() const { return schemes_; }

tl::expected<void, std::string> SkipServerVerification::install(ssl_ctx_st* ctx) const {
  std::string list;
  for (auto s : schemes_) {
    if (!list.empty()) list += ':';
    list += scheme_name(s);
  }
  ERR_clear_error();
  if (SSL_CTX_set1_sigalgs_list(ctx, list.c_str()) != 1) {
    ERR_clear_error();
    return tl::unexpected(std::string("signature schemes refused"));
  }
  // SSL_VERIFY_PEER makes libssl ask for and check the server's
  // certificate; the callback takes the place of the chain check.
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  SSL_CTX_set_cert_verify_callback(
      ctx,
      [](X509_STORE_CTX* chain, void* arg) -> int {
        return static_cast<const SkipServerVerification*>(arg)->verify_server_cert(chain) ? 1 : 0;
      },
      const_cast<SkipServerVerification*>(this));
  return {};
}

std::string SkipServerVerification::debug_string() const {
  std::string schemes;
  for (auto s : schemes_) schemes += (schemes.empty() ? "" : ", ") + std::string(scheme_name(s));
  return "SkipServerVerification { provider: CryptoProvider { signature_schemes: [" + schemes + "] } }";
}

}  // namespace qarno::mijia::client::mqtt::skip_server_verification
