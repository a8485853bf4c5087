#pragma once
// An SRP-6a client for pair-setup written from the client's equations, to
// check the bridge's server (and to feed it in benchmarks) along a different
// path than the server's own.

#include "integration/qarno-hap/src/types/bytes.hpp"
#include "integration/qarno-hap/src/crypto/srp.hpp"

#include <openssl/bn.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

namespace qarno::hap::test {

// SHA-512 of the parts one after another.
inline Bytes sha512(std::initializer_list<ByteView> parts) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex2(ctx, EVP_sha512(), nullptr);
  for (auto p : parts) EVP_DigestUpdate(ctx, p.data(), p.size());
  Bytes out(64);
  EVP_DigestFinal_ex(ctx, out.data(), nullptr);
  EVP_MD_CTX_free(ctx);
  return out;
}

// An owned BIGNUM.
struct Bn {
  BIGNUM* p = BN_new();
  Bn() = default;
  explicit Bn(ByteView b) { BN_bin2bn(b.data(), static_cast<int>(b.size()), p); }
  ~Bn() { BN_free(p); }
  Bn(const Bn&) = delete;
  Bytes bytes(std::size_t pad = 0) const {
    Bytes out(std::max<std::size_t>(pad, static_cast<std::size_t>(BN_num_bytes(p))));
    BN_bn2binpad(p, out.data(), static_cast<int>(out.size()));
    return out;
  }
};

// The client side written from the client's equations, S = (B - k g^x)^(a + u x),
// so that the server's S = (A v^u)^b is checked against a different path.
struct TestClient {
  const crypto::SrpGroup& group = crypto::SrpGroup::rfc5054_3072();
  Bytes a_pub;    // as sent: padded to the group length
  Bytes key;      // K
  Bytes proof;    // M1
  Bytes expected_server_proof;

  TestClient(ByteView a_secret, ByteView salt, ByteView b_pub, std::string_view password, bool pad_a = true) {
    BN_CTX* ctx = BN_CTX_new();
    const std::size_t len = group.byte_length();
    Bn a(a_secret), A, B(b_pub), k(group.k()), x, gx, kgx, base, exp, ux, S;
    BN_mod_exp(A.p, group.g(), a.p, group.n(), ctx);
    a_pub = pad_a ? A.bytes(len) : A.bytes();
    const std::string user_pass = std::string(crypto::kPairSetupUsername) + ":" + std::string(password);
    Bytes xh = sha512({salt, sha512({as_bytes(user_pass)})});
    BN_bin2bn(xh.data(), 64, x.p);
    Bytes uh = sha512({A.bytes(len), B.bytes(len)});
    Bn u(uh);
    BN_mod_exp(gx.p, group.g(), x.p, group.n(), ctx);
    BN_mod_mul(kgx.p, k.p, gx.p, group.n(), ctx);
    BN_mod_sub(base.p, B.p, kgx.p, group.n(), ctx);
    BN_mul(ux.p, u.p, x.p, ctx);
    BN_add(exp.p, a.p, ux.p);
    BN_mod_exp(S.p, base.p, exp.p, group.n(), ctx);
    key = sha512({S.bytes(len)});
    const std::uint8_t g = 5;
    Bytes hn = sha512({group.n_bytes()});
    Bytes hg = sha512({ByteView(&g, 1)});
    for (std::size_t i = 0; i < 64; ++i) hn[i] ^= hg[i];
    proof = sha512({hn, sha512({as_bytes(crypto::kPairSetupUsername)}), salt, a_pub, b_pub, key});
    expected_server_proof = sha512({a_pub, proof, key});
    BN_CTX_free(ctx);
  }
};

}  // namespace qarno::hap::test
