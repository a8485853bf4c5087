/*
 * Wraps OpenSSL X25519 keys: `from_bytes` or `generate` builds the secret key and fills its public
 * half, and `diffie_hellman` derives a 32-byte secret against a peer's raw public key. Each
 * OpenSSL failure becomes a `CryptoError`.
 */
#include "integration/qarno-hap/src/crypto/x25519.hpp"

#include "integration/qarno-hap/src/crypto/openssl_util.hpp"

namespace qarno::hap::crypto {

tl::expected<X25519Secret, CryptoError> X25519Secret::from_bytes(ByteView secret) {
  X25519Secret s;
  auto key = detail::raw_key_pair("X25519", secret, s.public_key_);
  if (!key) return tl::unexpected(key.error());
  s.key_ = std::move(*key);
  return s;
}

tl::expected<X25519Secret, CryptoError> X25519Secret::generate(RandomSource& random) {
  SecretArray<32> bytes;
  // A failure of the random source is passed on before any key is built.
  if (auto r = random.fill(bytes.span()); !r) return tl::unexpected(r.error());
  return from_bytes(bytes.span());
}

tl::expected<SharedSecret, CryptoError> X25519Secret::diffie_hellman(ByteView peer_public) const {
  // The length is checked before OpenSSL sees the bytes, so a wrong length is always `InvalidKey`.
  if (peer_public.size() != 32) return tl::unexpected(CryptoError::InvalidKey);
  detail::PkeyPtr peer(
      EVP_PKEY_new_raw_public_key_ex(nullptr, "X25519", nullptr, peer_public.data(), peer_public.size()));
  if (!peer) return tl::unexpected(CryptoError::InvalidKey);
  detail::PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key_.get(), nullptr));
  // Failing to build or initialise the context is `Internal`, while problems with the peer key
  // below are `InvalidKey`.
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1) return tl::unexpected(CryptoError::Internal);
  if (EVP_PKEY_derive_set_peer(ctx.get(), peer.get()) != 1) return tl::unexpected(CryptoError::InvalidKey);
  SharedSecret out;
  std::size_t len = out.size();
  // OpenSSL refuses a derivation that yields the all-zero value.
  if (EVP_PKEY_derive(ctx.get(), out.data(), &len) != 1 || len != out.size()) {
    return tl::unexpected(CryptoError::InvalidKey);
  }
  return out;
}

}  // namespace qarno::hap::crypto
