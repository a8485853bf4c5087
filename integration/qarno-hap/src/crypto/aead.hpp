#pragma once
// ChaCha20-Poly1305 (RFC 8439) with the 12-byte nonces of HAP: four zero
// bytes followed by either a 64-bit little-endian counter (session frames) or
// an 8-byte label such as "PS-Msg05" (pairing messages).

#include "integration/qarno-hap/src/types/bytes.hpp"
#include "integration/qarno-hap/src/crypto/crypto_error.hpp"

#include <tl/expected.hpp>

#include <array>
#include <cstdint>
#include <memory>
#include <string_view>

typedef struct evp_cipher_ctx_st EVP_CIPHER_CTX;

namespace qarno::hap::crypto {

inline constexpr std::size_t kAeadKeySize = 32;
inline constexpr std::size_t kAeadNonceSize = 12;
inline constexpr std::size_t kAeadTagSize = 16;

using Nonce = std::array<std::uint8_t, kAeadNonceSize>;

Nonce nonce_from_counter(std::uint64_t counter);
// `label` must be 8 bytes ("PV-Msg02"); a shorter one is zero-padded.
Nonce nonce_from_label(std::string_view label);

// A keyed cipher: the key schedule is set up once, each call only supplies a
// nonce. Not thread-safe; one owner at a time. The key lives inside the
// OpenSSL context, which wipes it when freed.
class ChaCha20Poly1305 {
 public:
  // `key` must be 32 bytes, else `InvalidKey`.
  static tl::expected<ChaCha20Poly1305, CryptoError> create(ByteView key);

  // Appends the ciphertext followed by the 16-byte tag to `out`.
  tl::expected<void, CryptoError> seal(const Nonce& nonce, ByteView aad, ByteView plaintext, Bytes& out);
  // Appends the plaintext to `out`; on failure `out` is left as it was and
  // the error is `Aead`. `ciphertext` may not overlap `out`'s new tail.
  tl::expected<void, CryptoError> open(const Nonce& nonce, ByteView aad, ByteView ciphertext, ByteView tag, Bytes& out);
  // Decrypts `data` in place after checking `tag`; on failure `data` holds
  // garbage and the error is `Aead`.
  tl::expected<void, CryptoError> open_in_place(const Nonce& nonce, ByteView aad, std::span<std::uint8_t> data,
                                                ByteView tag);

 private:
  struct CtxFree {
    void operator()(EVP_CIPHER_CTX* c) const;
  };
  ChaCha20Poly1305() = default;
  std::unique_ptr<EVP_CIPHER_CTX, CtxFree> enc_;
  std::unique_ptr<EVP_CIPHER_CTX, CtxFree> dec_;
};

// One-shot forms: ciphertext || tag, and the plaintext of ciphertext || tag
// (`Aead` when it is shorter than the tag or fails authentication).
tl::expected<Bytes, CryptoError> aead_seal(ByteView key, const Nonce& nonce, ByteView aad, ByteView plaintext);
tl::expected<Bytes, CryptoError> aead_open(ByteView key, const Nonce& nonce, ByteView aad, ByteView ciphertext_and_tag);

}  // namespace qarno::hap::crypto
