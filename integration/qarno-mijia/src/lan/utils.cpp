/*
 * Implements the miIO payload cipher. `key_iv` derives the key and IV from the token, `run` drives
 * one OpenSSL AES-128-CBC pass in either direction, and `encrypt`/`decrypt` wrap it, returning
 * empty output for empty input. The key and IV are derived again on every call; nothing is kept
 * between calls.
 */
#include "integration/qarno-mijia/src/lan/utils.hpp"

#include <openssl/evp.h>

#include <memory>
#include <string>

namespace qarno::mijia::lan::utils {

namespace {

std::array<unsigned char, 16> md5(std::span<const unsigned char> bytes) {
  std::array<unsigned char, 16> digest{};
  unsigned int n = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest.data(), &n, EVP_md5(), nullptr);
  return digest;
}

// Lets the `unique_ptr` free the cipher context on every early return in `run`.
struct CtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};

tl::expected<std::vector<unsigned char>, std::string> run(const Token& token, std::span<const unsigned char> in,
                                                          bool encrypting) {
  const KeyIv k = key_iv(token);
  std::unique_ptr<EVP_CIPHER_CTX, CtxFree> ctx(EVP_CIPHER_CTX_new());
  if (!ctx || EVP_CipherInit_ex(ctx.get(), EVP_aes_128_cbc(), nullptr, k.key.data(), k.iv.data(), encrypting ? 1 : 0) != 1)
    return tl::unexpected(std::string("cipher set-up failed"));
  // One extra block leaves room for the padding block that encryption adds: 32 bytes of plaintext
  // become 48. The vector is then cut down to the bytes actually written.
  std::vector<unsigned char> out(in.size() + 16);
  int n = 0;
  if (EVP_CipherUpdate(ctx.get(), out.data(), &n, in.data(), static_cast<int>(in.size())) != 1)
    return tl::unexpected(std::string("cipher update failed"));
  int tail = 0;
  // The final step writes the padding block when encrypting, and checks and strips it when
  // decrypting. A decryption failure here means the length is not a multiple of 16 or the padding
  // is bad.
  if (EVP_CipherFinal_ex(ctx.get(), out.data() + n, &tail) != 1)
    return tl::unexpected(std::string(encrypting ? "cipher final failed" : "bad length or padding"));
  out.resize(static_cast<std::size_t>(n + tail));
  return out;
}

}  // namespace

KeyIv key_iv(const Token& token) {
  KeyIv k;
  k.key = md5(token);
  // Builds the 32 bytes key followed by token; the IV is their MD5.
  std::array<unsigned char, 32> both{};
  std::copy(k.key.begin(), k.key.end(), both.begin());
  std::copy(token.begin(), token.end(), both.begin() + 16);
  k.iv = md5(both);
  return k;
}

std::vector<unsigned char> encrypt(const Token& token, std::span<const unsigned char> plaintext) {
  if (plaintext.empty()) return {};
  auto out = run(token, plaintext, true);
  // A cipher failure also yields an empty vector, the same output as an empty plaintext.
  return out ? std::move(*out) : std::vector<unsigned char>{};
}

tl::expected<std::vector<unsigned char>, std::string> decrypt(const Token& token,
                                                              std::span<const unsigned char> ciphertext) {
  // An empty payload, as in a handshake packet, gives empty text without starting the cipher.
  if (ciphertext.empty()) return std::vector<unsigned char>{};
  return run(token, ciphertext, false);
}

}  // namespace qarno::mijia::lan::utils
