/*
 * Checks the crypto layer against fixed vectors and refusal cases: nonce layout, ChaCha20-Poly1305
 * sealing and opening, Ed25519 keys and signatures, X25519 key agreement, and HKDF-derived session
 * keys. Each test compares outputs with expected hex strings, or with the exact CryptoError a bad
 * input must produce. So a change to key lengths or error kinds shows up here first.
 */
#include "integration/qarno-hap/src/crypto/aead.hpp"
#include "integration/qarno-hap/src/crypto/ed25519.hpp"
#include "integration/qarno-hap/src/crypto/hkdf.hpp"
#include "integration/qarno-hap/src/crypto/session_keys.hpp"
#include "integration/qarno-hap/src/crypto/x25519.hpp"
#include "integration/qarno-hap/tests/test_util.hpp"

#include <gtest/gtest.h>

namespace qarno::hap::crypto {
namespace {

using test::from_hex;
using test::to_hex;

TEST(Nonce, CounterIsLittleEndianAfterFourZeroBytes) {
  EXPECT_EQ(to_hex(nonce_from_counter(0)), "000000000000000000000000");
  // The counter's eight bytes go least significant first into the last eight positions:
  // 0x0102030405060708 becomes 08 07 06 05 04 03 02 01 after four zero bytes.
  EXPECT_EQ(to_hex(nonce_from_counter(0x0102030405060708)), "000000000807060504030201");
  // A label fills the same tail: its eight ASCII bytes follow the four zeros, making up the
  // 12-byte nonce exactly.
  EXPECT_EQ(to_hex(nonce_from_label("PV-Msg02")), "00000000" + to_hex(as_bytes("PV-Msg02")));
}

// RFC 8439, 2.8.2.
TEST(ChaCha20Poly1305, KnownAnswer) {
  const Bytes key = from_hex("808182838485868788898a8b8c8d8e8f909192939495969798999a9b9c9d9e9f");
  const Bytes nonce = from_hex("070000004041424344454647");
  const Bytes aad = from_hex("50515253c0c1c2c3c4c5c6c7");
  const std::string plain =
      "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the future, sunscreen would "
      "be it.";
  // Nonce is a fixed-size array, so the parsed hex is copied into it; the copy relies on from_hex
  // returning exactly 12 bytes here.
  Nonce n{};
  std::copy(nonce.begin(), nonce.end(), n.begin());
  auto sealed = aead_seal(key, n, aad, as_bytes(plain));
  ASSERT_TRUE(sealed.has_value());
  // The sealed output is the ciphertext followed by a 16-byte tag, so it is 16 bytes longer than
  // the plaintext.
  ASSERT_EQ(sealed->size(), plain.size() + 16);
  // to_hex gives two characters per byte, so these 32 characters are the first 16 ciphertext bytes
  // and the last 32 below are the tag.
  EXPECT_EQ(to_hex(*sealed).substr(0, 32), "d31a8d34648e60db7b86afbc53ef7ec2");
  EXPECT_EQ(to_hex(*sealed).substr(sealed->size() * 2 - 32), "1ae10b594f09e26a7e902ecbd0600691");
  auto opened = aead_open(key, n, aad, *sealed);
  ASSERT_TRUE(opened.has_value());
  EXPECT_EQ(test::text_of(*opened), plain);
}

TEST(ChaCha20Poly1305, AnyChangeFailsAuthentication) {
  const Bytes key(32, 7);
  const Nonce n = nonce_from_counter(3);
  const Bytes aad{0x05, 0x00};
  auto sealed = aead_seal(key, n, aad, as_bytes("hello"));
  ASSERT_TRUE(sealed.has_value());
  // Each byte, ciphertext or tag, gets its top bit flipped in turn, and every copy must fail to
  // open; the streamed index names the byte that slipped through.
  for (std::size_t i = 0; i < sealed->size(); ++i) {
    Bytes bad = *sealed;
    bad[i] ^= 0x80;
    EXPECT_EQ(aead_open(key, n, aad, bad).error(), CryptoError::Aead) << i;
  }
  // A wrong nonce, wrong associated data and an input shorter than a tag all fail with the same
  // Aead kind, so the error does not say which part mismatched.
  EXPECT_EQ(aead_open(key, nonce_from_counter(4), aad, *sealed).error(), CryptoError::Aead);
  EXPECT_EQ(aead_open(key, n, Bytes{0x06, 0x00}, *sealed).error(), CryptoError::Aead);
  EXPECT_EQ(aead_open(key, n, aad, Bytes(15, 0)).error(), CryptoError::Aead);
  // A 31-byte key is refused as InvalidKey before any sealing, not as Aead.
  EXPECT_EQ(aead_seal(Bytes(31, 0), n, aad, {}).error(), CryptoError::InvalidKey);
  // Empty plaintext and empty associated data still produce a lone 16-byte tag, and that tag
  // opens.
  auto empty = aead_seal(key, n, {}, {});
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(empty->size(), 16u);
  EXPECT_TRUE(aead_open(key, n, {}, *empty).has_value());
}

// RFC 8032, 7.1, test 1 and test 2.
TEST(Ed25519, KnownAnswersAndRefusals) {
  auto kp = Ed25519KeyPair::from_seed(from_hex("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60"));
  ASSERT_TRUE(kp.has_value());
  EXPECT_EQ(to_hex(kp->public_key()), "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
  // Signing the empty message with the pair built from the seed must give exactly the expected
  // 64-byte signature, since Ed25519 signing is deterministic.
  auto sig = kp->sign({});
  ASSERT_TRUE(sig.has_value());
  EXPECT_EQ(to_hex(*sig),
            "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0"
            "595bbe24655141438e7a100b");
  EXPECT_TRUE(ed25519_verify(kp->public_key(), {}, *sig).has_value());

  const Bytes pub2 = from_hex("3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c");
  const Bytes sig2 = from_hex(
      "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302a"
      "eeb00d291612bb0c00");
  const Bytes msg2{0x72};
  EXPECT_TRUE(ed25519_verify(pub2, msg2, sig2).has_value());

  // Refusals differ by kind: a one-bit change in the signature or in the message gives
  // SignatureMismatch, a 31-byte public key InvalidKey, a 63-byte signature InvalidSignature, and
  // a 33-byte seed InvalidKey.
  Bytes flipped = sig2;
  flipped[10] ^= 1;
  EXPECT_EQ(ed25519_verify(pub2, msg2, flipped).error(), CryptoError::SignatureMismatch);
  EXPECT_EQ(ed25519_verify(pub2, Bytes{0x73}, sig2).error(), CryptoError::SignatureMismatch);
  EXPECT_EQ(ed25519_verify(Bytes(31, 1), msg2, sig2).error(), CryptoError::InvalidKey);
  EXPECT_EQ(ed25519_verify(pub2, msg2, Bytes(63, 1)).error(), CryptoError::InvalidSignature);
  EXPECT_EQ(Ed25519KeyPair::from_seed(Bytes(33, 1)).error(), CryptoError::InvalidKey);
  // The key pair keeps its seed as a SecretArray<32>, which must compare equal to the bytes it was
  // built from.
  EXPECT_EQ(kp->seed(), SecretArray<32>(std::span<const std::uint8_t, 32>(
                            from_hex("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60").data(), 32)));
}

// RFC 7748, 6.1.
TEST(X25519, KnownAnswerAndLowOrderPeer) {
  auto alice = X25519Secret::from_bytes(from_hex("7707424a079a42c75475c4f8a03391df5bd0a774af47a81c34a6d18b90bf13eb"));
  auto bob = X25519Secret::from_bytes(from_hex("5dafade0eaed6963904de9d7bc9a6208e7f665b912b9747ce6c2049c571ebee6"));
  ASSERT_TRUE(alice && bob);
  EXPECT_EQ(to_hex(alice->public_key()), "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
  EXPECT_EQ(to_hex(bob->public_key()), "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f");
  auto s1 = alice->diffie_hellman(bob->public_key());
  auto s2 = bob->diffie_hellman(alice->public_key());
  ASSERT_TRUE(s1 && s2);
  EXPECT_EQ(to_hex(s1->span()), "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742");
  // Both sides must reach the same shared secret, compared through SecretArray's equality.
  EXPECT_TRUE(*s1 == *s2);
  // The low-order peer in the test's name and a wrong-length key are both refused as InvalidKey,
  // not as a separate kind.
  EXPECT_EQ(alice->diffie_hellman(Bytes(32, 0)).error(), CryptoError::InvalidKey);
  EXPECT_EQ(alice->diffie_hellman(Bytes(31, 9)).error(), CryptoError::InvalidKey);
}

TEST(Hkdf, LabelsGiveDistinctKeysAndDirectionsDiffer) {
  const Bytes secret(32, 0x42);
  auto keys = derive_control_keys(secret);
  ASSERT_TRUE(keys.has_value());
  // derive_control_keys must match two plain extract-and-expand calls that share the salt and
  // differ only in the read and write labels.
  auto read = hkdf_extract_and_expand("Control-Salt", secret, "Control-Read-Encryption-Key");
  auto write = hkdf_extract_and_expand("Control-Salt", secret, "Control-Write-Encryption-Key");
  ASSERT_TRUE(read && write);
  EXPECT_TRUE(keys->read_key == *read);
  EXPECT_TRUE(keys->write_key == *write);
  EXPECT_FALSE(*read == *write);
  // Pair-setup and pair-verify derivation take inputs of different lengths here, 64 and 32 bytes,
  // and their keys must still differ.
  auto setup = pair_setup_encrypt_key(Bytes(64, 1));
  auto verify = pair_verify_encrypt_key(Bytes(32, 1));
  ASSERT_TRUE(setup && verify);
  EXPECT_FALSE(*setup == *verify);
}

}  // namespace
}  // namespace qarno::hap::crypto
