/*
 * Tests the pair-setup SRP-6a server against the independent TestClient. Each exchange starts a
 * server that draws its salt and secret from a ScriptedRandom, builds a client from the server's
 * salt and public value B, then passes the client's A and proof M1 to verify. The tests cover the
 * group constants, agreement on M2 and the session key, refusal of a wrong password or an altered
 * proof, refusal of an A that is a multiple of N, and a B that is sent shorter than the group
 * length.
 */
#include "integration/qarno-hap/src/crypto/srp.hpp"
#include "integration/qarno-hap/tests/srp_client.hpp"
#include "integration/qarno-hap/tests/test_util.hpp"

#include <gtest/gtest.h>
#include <openssl/bn.h>

#include <deque>

namespace qarno::hap::crypto {
namespace {

using test::Bn;
using test::TestClient;
using test::to_hex;

// Hands out queued byte strings, then a counter pattern.
class ScriptedRandom : public RandomSource {
 public:
  // Each fill call takes the next queued string, in order; the counter pattern is used only once
  // the queue is empty.
  std::deque<Bytes> queue;
  std::uint8_t next = 1;
  tl::expected<void, CryptoError> fill(std::span<std::uint8_t> out) override {
    if (!queue.empty()) {
      Bytes b = std::move(queue.front());
      queue.pop_front();
      // The queued string is cut or padded to the requested length, so a queued string of any size
      // fills the request exactly.
      b.resize(out.size());
      std::copy(b.begin(), b.end(), out.begin());
    } else {
      // next is a uint8_t and keeps its value across calls, so successive draws differ, and the
      // counter wraps from 255 to 0.
      for (auto& byte : out) byte = next++;
    }
    return {};
  }
};

TEST(SrpGroup, Rfc5054Group3072) {
  const auto& g = SrpGroup::rfc5054_3072();
  // 384 bytes is 3072 bits, so N's hex form has 768 digits; its first and last eight bytes are all
  // ff.
  EXPECT_EQ(g.byte_length(), 384u);
  EXPECT_EQ(to_hex(g.n_bytes()).substr(0, 16), "ffffffffffffffff");
  EXPECT_EQ(to_hex(g.n_bytes()).substr(768 - 16), "ffffffffffffffff");
  EXPECT_TRUE(BN_is_word(g.g(), 5));
}

TEST(SrpServer, ExchangeWithAnIndependentClient) {
  ScriptedRandom random;
  const Bytes a_secret(32, 0x3c);
  // With pad_a false, A is sent without leading zero bytes. When A's top byte is zero this form is
  // shorter, and the server must still reach the same M2 and key.
  for (bool pad_a : {true, false}) {
    auto server = SrpServer::start(SrpGroup::rfc5054_3072(), kPairSetupUsername, "031-45-154", random);
    ASSERT_TRUE(server.has_value());
    TestClient client(a_secret, server->salt(), server->public_value(), "031-45-154", pad_a);
    auto m2 = server->verify(client.a_pub, client.proof);
    ASSERT_TRUE(m2.has_value()) << pad_a;
    // The client computes M2 as H(A, M1, K) over a_pub exactly as sent.
    EXPECT_EQ(Bytes(m2->begin(), m2->end()), client.expected_server_proof);
    ASSERT_TRUE(server->session_key().has_value());
    EXPECT_EQ(Bytes(server->session_key()->begin(), server->session_key()->end()), client.key);
  }
}

// A failed proof leaves the session key set and the server still usable, which the last call in
// this test relies on.
TEST(SrpServer, RefusesWrongPasswordAndBadProofButKeepsTheKey) {
  ScriptedRandom random;
  auto server = SrpServer::start(SrpGroup::rfc5054_3072(), kPairSetupUsername, "031-45-154", random);
  ASSERT_TRUE(server.has_value());
  TestClient wrong(Bytes(32, 9), server->salt(), server->public_value(), "031-45-155");
  // A different password gives a different x, so the client's S, K and M1 all differ from the
  // server's.
  EXPECT_EQ(server->verify(wrong.a_pub, wrong.proof).error(), CryptoError::SrpBadProof);
  EXPECT_TRUE(server->session_key().has_value());

  TestClient right(Bytes(32, 9), server->salt(), server->public_value(), "031-45-154");
  // The proof is one byte short (63 bytes), so it fails the length check as well as the
  // comparison.
  Bytes short_proof(right.proof.begin(), right.proof.end() - 1);
  EXPECT_EQ(server->verify(right.a_pub, short_proof).error(), CryptoError::SrpBadProof);
  Bytes flipped = right.proof;
  flipped[63] ^= 1;
  EXPECT_EQ(server->verify(right.a_pub, flipped).error(), CryptoError::SrpBadProof);
  EXPECT_TRUE(server->verify(right.a_pub, right.proof).has_value());
}

// An A that is zero modulo N would force the server's S = (A v^u)^b to zero. Empty, one zero byte,
// 384 zero bytes, N and 2N (385 bytes) must all be refused, with no session key set.
TEST(SrpServer, RefusesAMultipleOfN) {
  ScriptedRandom random;
  auto server = SrpServer::start(SrpGroup::rfc5054_3072(), kPairSetupUsername, "031-45-154", random);
  ASSERT_TRUE(server.has_value());
  const auto& group = SrpGroup::rfc5054_3072();
  BN_CTX* ctx = BN_CTX_new();
  Bn two_n;
  BN_add(two_n.p, group.n(), group.n());
  BN_CTX_free(ctx);
  const Bytes cases[] = {Bytes{}, Bytes{0}, Bytes(384, 0), Bytes(group.n_bytes().begin(), group.n_bytes().end()),
                         two_n.bytes()};
  for (const auto& a : cases) {
    EXPECT_EQ(server->verify(a, Bytes(64, 0)).error(), CryptoError::SrpIllegalParameter) << a.size();
    EXPECT_FALSE(server->session_key().has_value());
  }
}

// B = k v + g^b mod N has a zero top byte for about 1 in 256 secrets. The chance that 4000
// attempts all miss is about e^-15.6, roughly 2e-7.
TEST(SrpServer, PublicValueWithLeadingZeroIsSentShortAndStillAgrees) {
  // Search for a secret b whose B starts with a zero byte (about 1 in 256).
  ScriptedRandom random;
  std::optional<SrpServer> server;
  for (int i = 0; i < 4000 && !server; ++i) {
    Bytes b(64);
    for (std::size_t j = 0; j < b.size(); ++j) b[j] = static_cast<std::uint8_t>(i * 31 + j);
    b[0] = static_cast<std::uint8_t>(i);
    b[1] = static_cast<std::uint8_t>(i >> 8);
    // The queue assumes the server draws the 16-byte salt first and the secret b second. Putting i
    // in b's first two bytes makes every attempt's b different.
    random.queue = {Bytes(16, 0x55), b};
    auto s = SrpServer::start(SrpGroup::rfc5054_3072(), kPairSetupUsername, "111-22-333", random);
    ASSERT_TRUE(s.has_value());
    // A public value shorter than 384 bytes means the server dropped B's leading zero bytes.
    if (s->public_value().size() < 384) server = std::move(*s);
  }
  ASSERT_TRUE(server.has_value()) << "no B with a leading zero byte found";
  EXPECT_LT(server->public_value().size(), 384u);
  EXPECT_NE(server->public_value()[0], 0);
  // The client pads B to 384 bytes when hashing u, but uses B exactly as received in M1. The
  // server's proof check has to match both choices.
  TestClient client(Bytes(32, 0x71), server->salt(), server->public_value(), "111-22-333");
  auto m2 = server->verify(client.a_pub, client.proof);
  ASSERT_TRUE(m2.has_value());
  EXPECT_EQ(Bytes(m2->begin(), m2->end()), client.expected_server_proof);
}

TEST(SrpServer, VerifierDependsOnSaltAndPassword) {
  const auto& g = SrpGroup::rfc5054_3072();
  const Bytes salt(16, 1);
  auto v1 = srp_verifier(g, salt, kPairSetupUsername, "123-45-678");
  auto v2 = srp_verifier(g, salt, kPairSetupUsername, "123-45-679");
  auto v3 = srp_verifier(g, Bytes(16, 2), kPairSetupUsername, "123-45-678");
  ASSERT_TRUE(v1 && v2 && v3);
  EXPECT_NE(*v1, *v2);
  EXPECT_NE(*v1, *v3);
  // For these fixed inputs, the verifier's first byte is expected to be non-zero.
  EXPECT_NE(v1->front(), 0);
}

}  // namespace
}  // namespace qarno::hap::crypto
