/*
 * Runs the server side of SRP-6a with SHA-512, over the 3072-bit prime from RFC 3526 and generator
 * 5. `SrpGroup` is built once per process and caches the bytes of N, the multiplier k and H(N) xor
 * H(g). `SrpServer::start` draws a salt and the secret b, turns the password into a verifier and
 * computes B. `verify` must come after `start`: it takes the client's A and proof M1, derives the
 * session key and returns the server proof M2.
 */
#include "integration/qarno-hap/src/crypto/srp.hpp"

#include "integration/qarno-hap/src/crypto/openssl_util.hpp"

#include <openssl/crypto.h>

#include <cstdlib>

namespace qarno::hap::crypto {
namespace {

using detail::BnCtxPtr;
using detail::BnPtr;

using Digest = std::array<std::uint8_t, 64>;

// SHA-512 over a sequence of parts.
class Sha512 {
 public:
  Sha512() : ctx_(EVP_MD_CTX_new()) {
    // Any set-up failure leaves `ok_` false. Later updates skip their work and `final` reports
    // `Internal`, so calls can be chained with no checks in between.
    ok_ = ctx_ && detail::sha512() != nullptr && EVP_DigestInit_ex2(ctx_.get(), detail::sha512(), nullptr) == 1;
  }
  Sha512& update(ByteView part) {
    // Empty parts are skipped, and the digest is the same either way.
    if (ok_ && !part.empty()) ok_ = EVP_DigestUpdate(ctx_.get(), part.data(), part.size()) == 1;
    return *this;
  }
  Sha512& update(std::string_view part) { return update(as_bytes(part)); }
  tl::expected<Digest, CryptoError> final() {
    Digest d{};
    unsigned int len = 0;
    if (!ok_ || EVP_DigestFinal_ex(ctx_.get(), d.data(), &len) != 1 || len != d.size()) {
      return tl::unexpected(CryptoError::Internal);
    }
    return d;
  }

 private:
  detail::MdCtxPtr ctx_;
  bool ok_ = false;
};

BnPtr bn_from(ByteView bytes) { return BnPtr(BN_bin2bn(bytes.data(), static_cast<int>(bytes.size()), nullptr)); }

// A secret exponent: read into a number that takes the constant-time paths.
BnPtr secret_bn_from(ByteView bytes) {
  BnPtr bn = bn_from(bytes);
  if (bn) BN_set_flags(bn.get(), BN_FLG_CONSTTIME);
  return bn;
}

Bytes bn_bytes(const BIGNUM* bn) {
  // Minimal big-endian bytes with no leading zeros; a value of zero gives an empty vector.
  Bytes out(static_cast<std::size_t>(BN_num_bytes(bn)));
  BN_bn2bin(bn, out.data());
  return out;
}

// `bn` left-padded with zero bytes to `len`; numbers longer than `len` keep
// their own minimal length.
SecretBytes padded(const BIGNUM* bn, std::size_t len) {
  std::size_t n = static_cast<std::size_t>(BN_num_bytes(bn));
  // For g = 5 and len 384, the result is 383 zero bytes followed by 0x05.
  SecretBytes out(std::max(n, len));
  BN_bn2binpad(bn, out.data(), static_cast<int>(out.size()));
  return out;
}

// A process-wide group is built once; a failure here is a broken crypto
// library, which the process cannot go on from.
[[noreturn]] void group_failure() {
  std::fputs("SRP group set-up failed\n", stderr);
  std::abort();
}

}  // namespace

SrpGroup::SrpGroup() {
  n_ = BN_get_rfc3526_prime_3072(nullptr);
  g_ = BN_new();
  if (n_ == nullptr || g_ == nullptr || BN_set_word(g_, 5) != 1) group_failure();
  // The 3072-bit prime encodes to 384 bytes, the width that g is padded to below.
  n_bytes_ = bn_bytes(n_);
  SecretBytes g_padded = padded(g_, n_bytes_.size());
  // k = H(N || PAD(g)), with g padded to the width of N.
  auto k = Sha512().update(n_bytes_).update(ByteView(g_padded.data(), g_padded.size())).final();
  const std::uint8_t g_byte = 5;
  auto hn = Sha512().update(n_bytes_).final();
  // H(g) hashes g as its single byte, unpadded, unlike the computation of k above.
  auto hg = Sha512().update(ByteView(&g_byte, 1)).final();
  if (!k || !hn || !hg) group_failure();
  k_ = *k;
  Digest x{};
  for (std::size_t i = 0; i < x.size(); ++i) x[i] = (*hn)[i] ^ (*hg)[i];
  // Leading zero bytes of the xor are dropped, giving the number's minimal big-endian form as the
  // proof hash takes it.
  std::size_t first = 0;
  while (first < x.size() && x[first] == 0) ++first;
  hn_xor_hg_.assign(x.begin() + static_cast<std::ptrdiff_t>(first), x.end());
}

const SrpGroup& SrpGroup::rfc5054_3072() {
  // A function-local static is built once, thread-safely, on first use.
  static const SrpGroup group;
  return group;
}

tl::expected<Bytes, CryptoError> srp_verifier(const SrpGroup& group, ByteView salt, std::string_view username,
                                              std::string_view password) {
  // x = H(salt || H(username ":" password)) and v = g^x mod N. The intermediate digests are wiped
  // as soon as they are consumed.
  auto inner = Sha512().update(username).update(":").update(password).final();
  if (!inner) return tl::unexpected(inner.error());
  auto x_digest = Sha512().update(salt).update(ByteView(*inner)).final();
  OPENSSL_cleanse(inner->data(), inner->size());
  if (!x_digest) return tl::unexpected(x_digest.error());
  BnPtr x = secret_bn_from(*x_digest);
  OPENSSL_cleanse(x_digest->data(), x_digest->size());
  // Temporaries for the secret exponent come from a context that OpenSSL can place in its secure
  // heap.
  BnCtxPtr ctx(BN_CTX_secure_new());
  BnPtr v(BN_new());
  if (!x || !ctx || !v || BN_mod_exp(v.get(), group.g(), x.get(), group.n(), ctx.get()) != 1) {
    return tl::unexpected(CryptoError::Internal);
  }
  return bn_bytes(v.get());
}

tl::expected<Bytes, CryptoError> srp_server_public(const SrpGroup& group, ByteView verifier, ByteView b) {
  BnCtxPtr ctx(BN_CTX_secure_new());
  BnPtr v = bn_from(verifier);
  BnPtr b_num = secret_bn_from(b);
  BnPtr k = bn_from(group.k());
  BnPtr kv(BN_new());
  BnPtr gb(BN_new());
  BnPtr result(BN_new());
  if (!ctx || !v || !b_num || !k || !kv || !gb || !result) return tl::unexpected(CryptoError::Internal);
  // B = (k*v + g^b) mod N.
  if (BN_mod_mul(kv.get(), k.get(), v.get(), group.n(), ctx.get()) != 1 ||
      BN_mod_exp(gb.get(), group.g(), b_num.get(), group.n(), ctx.get()) != 1 ||
      BN_mod_add(result.get(), kv.get(), gb.get(), group.n(), ctx.get()) != 1) {
    return tl::unexpected(CryptoError::Internal);
  }
  return bn_bytes(result.get());
}

tl::expected<SrpSessionKey, CryptoError> srp_session_key(const SrpGroup& group, ByteView a_pub, ByteView b_pub,
                                                         ByteView verifier, ByteView b) {
  BnCtxPtr ctx(BN_CTX_secure_new());
  BnPtr a = bn_from(a_pub);
  BnPtr a_mod(BN_new());
  if (!ctx || !a || !a_mod) return tl::unexpected(CryptoError::Internal);
  // A is reduced mod N first. An A congruent to 0 would fix S at zero whatever the password, so it
  // is refused.
  if (BN_nnmod(a_mod.get(), a.get(), group.n(), ctx.get()) != 1) return tl::unexpected(CryptoError::Internal);
  if (BN_is_zero(a_mod.get())) return tl::unexpected(CryptoError::SrpIllegalParameter);

  BnPtr b_bn = bn_from(b_pub);
  if (!b_bn) return tl::unexpected(CryptoError::Internal);
  // u = H(PAD(A) || PAD(B)) uses the unreduced A as received, each value padded to the group's
  // byte length.
  SecretBytes a_pad = padded(a.get(), group.byte_length());
  SecretBytes b_pad = padded(b_bn.get(), group.byte_length());
  auto u_digest =
      Sha512().update(ByteView(a_pad.data(), a_pad.size())).update(ByteView(b_pad.data(), b_pad.size())).final();
  if (!u_digest) return tl::unexpected(u_digest.error());

  BnPtr u = bn_from(*u_digest);
  BnPtr v = bn_from(verifier);
  BnPtr b_secret = secret_bn_from(b);
  BnPtr vu(BN_new());
  BnPtr base(BN_new());
  BnPtr s(BN_new());
  if (!u || !v || !b_secret || !vu || !base || !s) return tl::unexpected(CryptoError::Internal);
  // S = (A * v^u)^b mod N, with the last step using the constant-time secret b.
  if (BN_mod_exp(vu.get(), v.get(), u.get(), group.n(), ctx.get()) != 1 ||
      BN_mod_mul(base.get(), a_mod.get(), vu.get(), group.n(), ctx.get()) != 1 ||
      BN_mod_exp(s.get(), base.get(), b_secret.get(), group.n(), ctx.get()) != 1) {
    return tl::unexpected(CryptoError::Internal);
  }
  SecretBytes s_pad = padded(s.get(), group.byte_length());
  // K = H(PAD(S)), 64 bytes. The stack copy of the digest is wiped once the key holds it.
  auto k = Sha512().update(ByteView(s_pad.data(), s_pad.size())).final();
  if (!k) return tl::unexpected(k.error());
  SrpSessionKey key{std::span<const std::uint8_t, 64>(*k)};
  OPENSSL_cleanse(k->data(), k->size());
  return key;
}

tl::expected<SrpProof, CryptoError> verify_client_proof(ByteView b_pub, ByteView a_pub, ByteView client_proof,
                                                        ByteView salt, const SrpSessionKey& session_key,
                                                        const SrpGroup& group, std::string_view username) {
  if (client_proof.size() != kSrpProofSize) return tl::unexpected(CryptoError::SrpBadProof);
  auto h_user = Sha512().update(username).final();
  if (!h_user) return tl::unexpected(h_user.error());
  // M1 = H(H(N) xor H(g) || H(username) || salt || A || B || K), over A and B exactly as received.
  auto expected = Sha512()
                      .update(group.hn_xor_hg())
                      .update(ByteView(*h_user))
                      .update(salt)
                      .update(a_pub)
                      .update(b_pub)
                      .update(ByteView(session_key.data(), session_key.size()))
                      .final();
  if (!expected) return tl::unexpected(expected.error());
  // The comparison runs in constant time, so its timing does not reveal how many leading bytes
  // matched.
  if (CRYPTO_memcmp(expected->data(), client_proof.data(), kSrpProofSize) != 0) {
    return tl::unexpected(CryptoError::SrpBadProof);
  }
  // M2 = H(A || M1 || K), returned only after M1 has matched.
  auto m2 =
      Sha512().update(a_pub).update(client_proof).update(ByteView(session_key.data(), session_key.size())).final();
  if (!m2) return tl::unexpected(m2.error());
  return *m2;
}

tl::expected<SrpServer, CryptoError> SrpServer::start(const SrpGroup& group, std::string_view username,
                                                      std::string_view password, RandomSource& random) {
  SrpServer s;
  s.group_ = &group;
  s.username_ = std::string(username);
  // Each `start` draws a fresh salt and b. The password is used only to compute the verifier and
  // is not kept.
  if (auto r = random.fill(s.salt_); !r) return tl::unexpected(r.error());
  if (auto r = random.fill(s.b_.span()); !r) return tl::unexpected(r.error());
  auto v = srp_verifier(group, s.salt_, username, password);
  if (!v) return tl::unexpected(v.error());
  s.verifier_ = std::move(*v);
  auto pub = srp_server_public(group, s.verifier_, s.b_.span());
  if (!pub) return tl::unexpected(pub.error());
  s.public_value_ = std::move(*pub);
  return s;
}

tl::expected<SrpProof, CryptoError> SrpServer::verify(ByteView a_pub, ByteView client_proof) {
  auto k = srp_session_key(*group_, a_pub, public_value_, verifier_, b_.span());
  if (!k) return tl::unexpected(k.error());
  // The session key is stored in the server before the proof is checked; then M1 is verified and
  // M2 returned.
  session_key_ = *k;
  return verify_client_proof(public_value_, a_pub, client_proof, salt_, *session_key_, *group_, username_);
}

}  // namespace qarno::hap::crypto
