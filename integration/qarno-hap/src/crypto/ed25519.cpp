/*
 * Builds Ed25519 key pairs from a 32-byte seed or from fresh random bytes, and signs with them. It
 * also checks raw public keys and signatures, all through OpenSSL's raw-key EVP functions.
 */
#include "integration/qarno-hap/src/crypto/ed25519.hpp"

#include "integration/qarno-hap/src/crypto/openssl_util.hpp"

namespace qarno::hap::crypto {

tl::expected<Ed25519KeyPair, CryptoError> Ed25519KeyPair::from_seed(ByteView seed) {
  Ed25519KeyPair kp;
  // The shared helper checks the 32-byte length, creates the key and writes its public half
  // straight into the pair.
  auto key = detail::raw_key_pair("ED25519", seed, kp.public_key_);
  if (!key) return tl::unexpected(key.error());
  kp.key_ = std::move(*key);
  return kp;
}

tl::expected<Ed25519KeyPair, CryptoError> Ed25519KeyPair::generate(RandomSource& random) {
  // The seed sits in a wiped array, so it is cleared once `from_seed` has handed it to OpenSSL.
  SecretArray<32> seed;
  if (auto r = random.fill(seed.span()); !r) return tl::unexpected(r.error());
  return from_seed(seed.span());
}

SecretArray<32> Ed25519KeyPair::seed() const {
  SecretArray<32> out;
  std::size_t len = out.size();
  // For Ed25519 the raw private key is the 32-byte seed, so this round-trips with `from_seed`.
  EVP_PKEY_get_raw_private_key(key_.get(), out.data(), &len);
  return out;
}

tl::expected<Ed25519Signature, CryptoError> Ed25519KeyPair::sign(ByteView message) const {
  detail::MdCtxPtr ctx(EVP_MD_CTX_new());
  // Ed25519 takes no separate digest, hence the null digest name and the one-shot `EVP_DigestSign`
  // over the whole message.
  if (!ctx || EVP_DigestSignInit_ex(ctx.get(), nullptr, nullptr, nullptr, nullptr, key_.get(), nullptr) != 1) {
    return tl::unexpected(CryptoError::Internal);
  }
  Ed25519Signature sig{};
  std::size_t len = sig.size();
  if (EVP_DigestSign(ctx.get(), sig.data(), &len, message.data(), message.size()) != 1 || len != sig.size()) {
    return tl::unexpected(CryptoError::Internal);
  }
  return sig;
}

bool ed25519_public_key_valid(ByteView public_key) {
  if (public_key.size() != kEd25519PublicKeySize) return false;
  detail::PkeyPtr key(
      EVP_PKEY_new_raw_public_key_ex(nullptr, "ED25519", nullptr, public_key.data(), public_key.size()));
  return key != nullptr;
}

tl::expected<void, CryptoError> ed25519_verify(ByteView public_key, ByteView message, ByteView signature) {
  if (public_key.size() != kEd25519PublicKeySize) return tl::unexpected(CryptoError::InvalidKey);
  if (signature.size() != kEd25519SignatureSize) return tl::unexpected(CryptoError::InvalidSignature);
  detail::PkeyPtr key(
      EVP_PKEY_new_raw_public_key_ex(nullptr, "ED25519", nullptr, public_key.data(), public_key.size()));
  if (!key) return tl::unexpected(CryptoError::InvalidKey);
  detail::MdCtxPtr ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestVerifyInit_ex(ctx.get(), nullptr, nullptr, nullptr, nullptr, key.get(), nullptr) != 1) {
    return tl::unexpected(CryptoError::Internal);
  }
  // Any non-1 result, an internal error included, is reported as a mismatch.
  if (EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), message.data(), message.size()) != 1) {
    return tl::unexpected(CryptoError::SignatureMismatch);
  }
  return {};
}

}  // namespace qarno::hap::crypto
