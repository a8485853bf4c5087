#pragma once
// The server side of SRP-6a as pair-setup uses it: the 3072-bit group of
// RFC 5054 with generator 5 and SHA-512 as H. Hashes take the padded forms
// where RFC 5054 does, so any standard client interoperates whatever the
// leading bytes of A, B and S:
//   x  = H(salt | H(I ":" P))            v = g^x mod N
//   k  = H(N | PAD(g))                   B = (k v + g^b) mod N
//   u  = H(PAD(A) | PAD(B))              S = (A v^u)^b mod N     K = H(PAD(S))
//   M1 = H(H(N) xor H(g) | H(I) | salt | A | B | K)   (A and B as exchanged)
//   M2 = H(A | M1 | K)
// B is exchanged big-endian without leading zero bytes; A is used exactly as
// the client sent it. Secret exponents use constant-time exponentiation and
// are cleared when released.

#include "integration/qarno-hap/src/types/bytes.hpp"
#include "integration/qarno-hap/src/crypto/crypto_error.hpp"
#include "integration/qarno-hap/src/crypto/random.hpp"
#include "integration/qarno-hap/src/crypto/secret.hpp"

#include <tl/expected.hpp>

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

typedef struct bignum_st BIGNUM;

namespace qarno::hap::crypto {

inline constexpr std::string_view kPairSetupUsername = "Pair-Setup";
inline constexpr std::size_t kSrpSaltSize = 16;
inline constexpr std::size_t kSrpSecretSize = 64;
inline constexpr std::size_t kSrpProofSize = 64;

using SrpProof = std::array<std::uint8_t, kSrpProofSize>;
using SrpSessionKey = SecretArray<64>;

// Immutable after construction; shared by every exchange of the process.
class SrpGroup {
 public:
  // The RFC 5054 3072-bit group, g = 5.
  static const SrpGroup& rfc5054_3072();

  const BIGNUM* n() const { return n_; }
  const BIGNUM* g() const { return g_; }
  std::size_t byte_length() const { return n_bytes_.size(); }
  ByteView n_bytes() const { return n_bytes_; }
  // k = H(N | PAD(g)).
  const std::array<std::uint8_t, 64>& k() const { return k_; }
  // H(N) xor H(g), big-endian without leading zero bytes.
  ByteView hn_xor_hg() const { return hn_xor_hg_; }

  SrpGroup(const SrpGroup&) = delete;
  SrpGroup& operator=(const SrpGroup&) = delete;

 private:
  SrpGroup();
  BIGNUM* n_;
  BIGNUM* g_;
  Bytes n_bytes_;
  std::array<std::uint8_t, 64> k_{};
  Bytes hn_xor_hg_;
};

// v = g^x mod N, big-endian without leading zero bytes.
tl::expected<Bytes, CryptoError> srp_verifier(const SrpGroup& group, ByteView salt, std::string_view username,
                                              std::string_view password);

// B = (k v + g^b) mod N, big-endian without leading zero bytes.
tl::expected<Bytes, CryptoError> srp_server_public(const SrpGroup& group, ByteView verifier, ByteView b);

// K from the client's A: `SrpIllegalParameter` when A mod N = 0.
tl::expected<SrpSessionKey, CryptoError> srp_session_key(const SrpGroup& group, ByteView a_pub, ByteView b_pub,
                                                         ByteView verifier, ByteView b);

// Checks the client's proof (64 bytes, compared in constant time) and
// answers the server's proof M2; `SrpBadProof` otherwise.
tl::expected<SrpProof, CryptoError> verify_client_proof(ByteView b_pub, ByteView a_pub, ByteView client_proof,
                                                        ByteView salt, const SrpSessionKey& session_key,
                                                        const SrpGroup& group,
                                                        std::string_view username = kPairSetupUsername);

// One exchange on the server: made at the start (M1/M2), consulted and
// completed at the proof (M3/M4). Not thread-safe; its owner serialises
// access (the pair-setup slot's lock).
class SrpServer {
 public:
  // Fresh salt and secret b from `random`; the verifier from the password.
  static tl::expected<SrpServer, CryptoError> start(const SrpGroup& group, std::string_view username,
                                                    std::string_view password, RandomSource& random);

  const std::array<std::uint8_t, kSrpSaltSize>& salt() const { return salt_; }
  const Bytes& verifier() const { return verifier_; }
  // B as sent to the client.
  const Bytes& public_value() const { return public_value_; }
  // K once `verify` has computed it (kept even when the proof then fails).
  const std::optional<SrpSessionKey>& session_key() const { return session_key_; }

  // Computes K from A, then checks the client's proof; the server's proof on
  // success.
  tl::expected<SrpProof, CryptoError> verify(ByteView a_pub, ByteView client_proof);

 private:
  SrpServer() = default;
  const SrpGroup* group_ = nullptr;
  std::string username_;
  std::array<std::uint8_t, kSrpSaltSize> salt_{};
  Bytes verifier_;
  SecretArray<kSrpSecretSize> b_;
  Bytes public_value_;
  std::optional<SrpSessionKey> session_key_;
};

}  // namespace qarno::hap::crypto
