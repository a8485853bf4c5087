/*
 * Seals and opens ChaCha20-Poly1305 messages through OpenSSL's EVP interface, with nonces built
 * from a counter or an 8-byte label. `create` keys one encryption and one decryption context once.
 * `seal` and `open_in_place` then set only a new nonce on their context before each message.
 * `open` runs `open_in_place` over a copy appended to the output. The one-shot forms build a fresh
 * cipher for each call and join or split the trailing 16-byte tag.
 */
#include "integration/qarno-hap/src/crypto/aead.hpp"

#include "integration/qarno-hap/src/crypto/openssl_util.hpp"

#include <climits>
#include <cstring>

namespace qarno::hap::crypto {
namespace {

// OpenSSL's update calls take int lengths, so larger sizes are refused rather than truncated by
// the cast.
bool fits_int(std::size_t n) { return n <= static_cast<std::size_t>(INT_MAX); }

}  // namespace

Nonce nonce_from_counter(std::uint64_t counter) {
  Nonce n{};
  // Little-endian into bytes 4..11 after four zero bytes: counter 0x0102 gives n[4] = 0x02, n[5] =
  // 0x01 and every other byte zero.
  for (std::size_t i = 0; i < 8; ++i) n[4 + i] = static_cast<std::uint8_t>(counter >> (8 * i));
  return n;
}

Nonce nonce_from_label(std::string_view label) {
  Nonce n{};
  // At most 8 bytes are copied: "PS-Msg05" fills bytes 4..11, a 5-byte label leaves the last three
  // zero, and anything past 8 is dropped.
  std::memcpy(n.data() + 4, label.data(), std::min<std::size_t>(label.size(), 8));
  return n;
}

void ChaCha20Poly1305::CtxFree::operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }

tl::expected<ChaCha20Poly1305, CryptoError> ChaCha20Poly1305::create(ByteView key) {
  if (key.size() != kAeadKeySize) return tl::unexpected(CryptoError::InvalidKey);
  const EVP_CIPHER* cipher = detail::chacha20_poly1305();
  if (cipher == nullptr) return tl::unexpected(CryptoError::Internal);
  ChaCha20Poly1305 c;
  // Separate contexts let one object seal and open in turn without either call disturbing the
  // other's state.
  c.enc_.reset(EVP_CIPHER_CTX_new());
  c.dec_.reset(EVP_CIPHER_CTX_new());
  if (!c.enc_ || !c.dec_) return tl::unexpected(CryptoError::Internal);
  if (EVP_EncryptInit_ex2(c.enc_.get(), cipher, key.data(), nullptr, nullptr) != 1 ||
      EVP_DecryptInit_ex2(c.dec_.get(), cipher, key.data(), nullptr, nullptr) != 1) {
    return tl::unexpected(CryptoError::Internal);
  }
  return c;
}

tl::expected<void, CryptoError> ChaCha20Poly1305::seal(const Nonce& nonce, ByteView aad, ByteView plaintext,
                                                       Bytes& out) {
  if (!fits_int(aad.size()) || !fits_int(plaintext.size())) return tl::unexpected(CryptoError::Aead);
  EVP_CIPHER_CTX* ctx = enc_.get();
  const std::size_t start = out.size();
  // Room for ciphertext and tag after the existing bytes. With 10 bytes already in `out` and a
  // 5-byte plaintext, `out` grows to 31, with the ciphertext at 10..14 and the tag at 15..30.
  out.resize(start + plaintext.size() + kAeadTagSize);
  std::uint8_t* dst = out.data() + start;
  int len = 0;
  bool ok = EVP_EncryptInit_ex2(ctx, nullptr, nullptr, nonce.data(), nullptr) == 1;
  if (ok && !aad.empty()) ok = EVP_EncryptUpdate(ctx, nullptr, &len, aad.data(), static_cast<int>(aad.size())) == 1;
  if (ok && !plaintext.empty()) {
    ok = EVP_EncryptUpdate(ctx, dst, &len, plaintext.data(), static_cast<int>(plaintext.size())) == 1;
  }
  if (ok) ok = EVP_EncryptFinal_ex(ctx, dst + plaintext.size(), &len) == 1;
  if (ok) {
    ok = EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, static_cast<int>(kAeadTagSize), dst + plaintext.size()) == 1;
  }
  if (!ok) {
    out.resize(start);
    return tl::unexpected(CryptoError::Aead);
  }
  return {};
}

tl::expected<void, CryptoError> ChaCha20Poly1305::open_in_place(const Nonce& nonce, ByteView aad,
                                                                std::span<std::uint8_t> data, ByteView tag) {
  if (tag.size() != kAeadTagSize || !fits_int(aad.size()) || !fits_int(data.size())) {
    return tl::unexpected(CryptoError::Aead);
  }
  EVP_CIPHER_CTX* ctx = dec_.get();
  int len = 0;
  std::uint8_t tag_copy[kAeadTagSize];
  // The tag control takes a writable pointer, so a local copy is passed rather than the read-only
  // view.
  std::memcpy(tag_copy, tag.data(), kAeadTagSize);
  bool ok = EVP_DecryptInit_ex2(ctx, nullptr, nullptr, nonce.data(), nullptr) == 1;
  if (ok && !aad.empty()) ok = EVP_DecryptUpdate(ctx, nullptr, &len, aad.data(), static_cast<int>(aad.size())) == 1;
  if (ok && !data.empty()) {
    ok = EVP_DecryptUpdate(ctx, data.data(), &len, data.data(), static_cast<int>(data.size())) == 1;
  }
  if (ok) ok = EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, static_cast<int>(kAeadTagSize), tag_copy) == 1;
  std::uint8_t final_block[16];
  // The tag is checked here, and a mismatch makes Final return non-1, which is reported as `Aead`.
  // The buffer only gives Final somewhere to write.
  if (ok) ok = EVP_DecryptFinal_ex(ctx, final_block, &len) == 1;
  if (!ok) return tl::unexpected(CryptoError::Aead);
  return {};
}

tl::expected<void, CryptoError> ChaCha20Poly1305::open(const Nonce& nonce, ByteView aad, ByteView ciphertext,
                                                       ByteView tag, Bytes& out) {
  const std::size_t start = out.size();
  out.insert(out.end(), ciphertext.begin(), ciphertext.end());
  auto r = open_in_place(nonce, aad, std::span<std::uint8_t>(out.data() + start, ciphertext.size()), tag);
  if (!r) {
    // The bytes decrypted in place are unauthenticated, so they are wiped before the tail is cut
    // back to `start`.
    OPENSSL_cleanse(out.data() + start, ciphertext.size());
    out.resize(start);
  }
  return r;
}

tl::expected<Bytes, CryptoError> aead_seal(ByteView key, const Nonce& nonce, ByteView aad, ByteView plaintext) {
  auto c = ChaCha20Poly1305::create(key);
  if (!c) return tl::unexpected(c.error());
  Bytes out;
  if (auto r = c->seal(nonce, aad, plaintext, out); !r) return tl::unexpected(r.error());
  return out;
}

tl::expected<Bytes, CryptoError> aead_open(ByteView key, const Nonce& nonce, ByteView aad,
                                           ByteView ciphertext_and_tag) {
  // A 20-byte input splits into 4 bytes of ciphertext and a 16-byte tag. A 15-byte input cannot
  // hold a tag and fails at once.
  if (ciphertext_and_tag.size() < kAeadTagSize) return tl::unexpected(CryptoError::Aead);
  auto c = ChaCha20Poly1305::create(key);
  if (!c) return tl::unexpected(c.error());
  const std::size_t n = ciphertext_and_tag.size() - kAeadTagSize;
  Bytes out;
  if (auto r = c->open(nonce, aad, ciphertext_and_tag.first(n), ciphertext_and_tag.subspan(n), out); !r) {
    return tl::unexpected(r.error());
  }
  return out;
}

}  // namespace qarno::hap::crypto
