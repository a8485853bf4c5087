/*
 * Plays the HomeKit controller's side of pair-setup and pair-verify, so tests can drive the
 * bridge's pairing handlers with real TLV8 bodies. Each PairingClient makes its own random Ed25519
 * long-term key when it is constructed. setup_m3 builds the SRP client state that setup_m5,
 * read_m6, seal_setup and srp_session_key all read, so a setup_m3 must come before any of them.
 * verify_m1 creates the X25519 ephemeral key that verify_m3 uses. verify_m3 then stores the shared
 * secret and derived key that verify_m3_with and shared_secret read. Free helpers supply random
 * bytes, byte concatenation and TLV body encoding.
 */
#pragma once
// A HomeKit controller's side of pair-setup and pair-verify, written from the
// controller's equations (the SRP client of srp_client.hpp), for driving the
// bridge's pairing endpoints in tests, the fuzz target and benchmarks.

#include "integration/qarno-hap/src/codec/tlv.hpp"
#include "integration/qarno-hap/src/crypto/aead.hpp"
#include "integration/qarno-hap/src/crypto/ed25519.hpp"
#include "integration/qarno-hap/src/crypto/session_keys.hpp"
#include "integration/qarno-hap/src/crypto/x25519.hpp"
#include "integration/qarno-hap/tests/srp_client.hpp"

#include <openssl/rand.h>

#include <optional>
#include <string>
#include <vector>

namespace qarno::hap::test {

namespace tlv = codec::tlv;

// Fills n bytes from OpenSSL's generator; the size is cast to int because that is the type
// RAND_bytes takes.
inline Bytes random_bytes(std::size_t n) {
  Bytes out(n);
  RAND_bytes(out.data(), static_cast<int>(n));
  return out;
}

// Appends the views in the order given. For example, {x, id, key} yields x, then id, then key.
// This builds the exact byte strings that are signed and verified.
inline Bytes concat(std::initializer_list<ByteView> parts) {
  Bytes out;
  for (auto p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Wraps tlv::encode so message bodies can be written inline as brace lists of (type, value) pairs.
inline Bytes body(std::vector<std::pair<std::uint8_t, Bytes>> items) { return tlv::encode(items); }

class PairingClient {
 public:
  // `identifier` is the pairing id the controller presents (a UUID text).
  explicit PairingClient(std::string identifier = "9f1c3a52-6b1e-4c0e-a5a2-3d1b2c4e5f60")
      : identifier_(std::move(identifier)) {
    // Each client gets its own long-term key from a fresh 32-byte random seed; the dereference
    // takes it that from_seed succeeds for 32 bytes.
    ltk_.emplace(*crypto::Ed25519KeyPair::from_seed(random_bytes(32)));
  }

  const std::string& identifier() const { return identifier_; }
  const crypto::Ed25519PublicKey& public_key() const { return ltk_->public_key(); }

  // Pair-setup.
  static Bytes setup_m1() { return body({{tlv::kState, {1}}, {tlv::kMethod, {0}}}); }
  // From the M2 reply; `pad_a` sends A padded to the group's length.
  Bytes setup_m3(const tlv::TlvMap& m2, std::string_view pin, bool pad_a = true) {
    // Both dereferences need M2 to carry a salt and B, so callers check M2's outcome first, as
    // TestBridge::pair does.
    const Bytes salt = *m2.get(tlv::kSalt);
    const Bytes b_pub = *m2.get(tlv::kPublicKey);
    // Each call replaces any earlier SRP state with a new random 32-byte secret, so later M5, M6
    // and seal_setup calls use this exchange's session key.
    srp_.emplace(random_bytes(32), salt, b_pub, pin, pad_a);
    return body({{tlv::kState, {3}}, {tlv::kPublicKey, srp_->a_pub}, {tlv::kProof, srp_->proof}});
  }
  // Compares M4's proof with the one the SRP client expects. Returns false when M4 has no proof.
  // srp_ is dereferenced, so setup_m3 must have run.
  bool server_proof_ok(const tlv::TlvMap& m4) const {
    const Bytes* proof = m4.get(tlv::kProof);
    return proof != nullptr && *proof == srp_->expected_server_proof;
  }
  Bytes setup_m5() const {
    // X is derived from the SRP session key. The client signs X, then its identifier, then its
    // public key, and seals identifier, key and signature as a sub-TLV under the pair-setup key
    // with the M5 nonce label.
    const auto x = *crypto::pair_setup_controller_sign_key(srp_->key);
    const Bytes id = bytes(identifier_);
    const Bytes info = concat({ByteView(x.data(), x.size()), id, public_key()});
    const auto sig = *ltk_->sign(info);
    const Bytes inner = body({{tlv::kIdentifier, id},
                              {tlv::kPublicKey, Bytes(public_key().begin(), public_key().end())},
                              {tlv::kSignature, Bytes(sig.begin(), sig.end())}});
    return body({{tlv::kState, {5}}, {tlv::kEncryptedData, seal_setup(inner, crypto::kPairSetupMsg05)}});
  }
  // The accessory's identifier and long-term key from M6, once its signature
  // checked out.
  std::optional<std::pair<std::string, Bytes>> read_m6(const tlv::TlvMap& m6) const {
    // Missing data, a failed tag check, an undecodable sub-TLV, a missing field or a bad signature
    // each return nullopt.
    const Bytes* data = m6.get(tlv::kEncryptedData);
    if (data == nullptr) return std::nullopt;
    const auto key = *crypto::pair_setup_encrypt_key(srp_->key);
    auto plain = crypto::aead_open(ByteView(key.data(), key.size()),
                                          crypto::nonce_from_label(crypto::kPairSetupMsg06), {}, *data);
    if (!plain) return std::nullopt;
    auto inner = tlv::decode(*plain);
    if (!inner || !inner->get(tlv::kIdentifier) || !inner->get(tlv::kPublicKey) || !inner->get(tlv::kSignature)) {
      return std::nullopt;
    }
    // The accessory signs over its own derived X, so this uses the accessory sign key, not the
    // controller's, over X, the accessory id and the accessory key.
    const auto x = *crypto::pair_setup_accessory_sign_key(srp_->key);
    const Bytes info = concat({ByteView(x.data(), x.size()), *inner->get(tlv::kIdentifier), *inner->get(tlv::kPublicKey)});
    // Verifies with the key that M6 itself carries; whether that key is the expected one is left
    // to the caller, and TestBridge::pair compares it with the bridge's configured key.
    if (!crypto::ed25519_verify(*inner->get(tlv::kPublicKey), info, *inner->get(tlv::kSignature))) {
      return std::nullopt;
    }
    return std::make_pair(std::string(as_text(*inner->get(tlv::kIdentifier))), *inner->get(tlv::kPublicKey));
  }
  // The SRP session key of the last M3, to forge M5 variants.
  const Bytes& srp_session_key() const { return srp_->key; }
  // Public so tests can seal hand-built M5 sub-TLVs. M5 and M6 share this derived key and differ
  // only in their nonce label.
  Bytes seal_setup(ByteView plain, std::string_view label) const {
    const auto key = *crypto::pair_setup_encrypt_key(srp_->key);
    return *crypto::aead_seal(ByteView(key.data(), key.size()), crypto::nonce_from_label(label), {},
                                     plain);
  }

  // Pair-verify.
  Bytes verify_m1() {
    // A fresh ephemeral key for each M1, so a later verify_m3 answers the most recent M1 this
    // client sent.
    ephemeral_.emplace(*crypto::X25519Secret::generate(crypto::system_random()));
    const auto& pk = ephemeral_->public_key();
    return body({{tlv::kState, {1}}, {tlv::kPublicKey, Bytes(pk.begin(), pk.end())}});
  }
  // From M2: checks the accessory's proof against `accessory_ltpk` (when
  // given) and answers M3 signed with this controller's key.
  std::optional<Bytes> verify_m3(const tlv::TlvMap& m2, std::optional<ByteView> accessory_ltpk = std::nullopt) {
    const Bytes* accessory_pk = m2.get(tlv::kPublicKey);
    const Bytes* data = m2.get(tlv::kEncryptedData);
    if (accessory_pk == nullptr || data == nullptr) return std::nullopt;
    // A failed Diffie-Hellman gives no M3.
    auto shared = ephemeral_->diffie_hellman(*accessory_pk);
    if (!shared) return std::nullopt;
    // Stored before decrypting, so shared_secret() reflects this M2 even if the checks below fail.
    shared_secret_ = Bytes(shared->begin(), shared->end());
    const auto key = *crypto::pair_verify_encrypt_key(shared_secret_);
    // Kept for verify_m3_with, which seals hand-built M3 variants under the key of this M2.
    verify_key_ = Bytes(key.begin(), key.end());
    auto plain = crypto::aead_open(verify_key_, crypto::nonce_from_label(crypto::kPairVerifyMsg02),
                                          {}, *data);
    if (!plain) return std::nullopt;
    auto inner = tlv::decode(*plain);
    if (!inner || !inner->get(tlv::kIdentifier) || !inner->get(tlv::kSignature)) return std::nullopt;
    const auto& own = ephemeral_->public_key();
    // Without accessory_ltpk, the accessory's signature goes unchecked, so failure tests can build
    // an M3 without knowing the bridge's key.
    if (accessory_ltpk) {
      // The accessory's signed info is its ephemeral key, its identifier, then this client's
      // ephemeral key.
      const Bytes info = concat({*accessory_pk, *inner->get(tlv::kIdentifier), own});
      if (!crypto::ed25519_verify(*accessory_ltpk, info, *inner->get(tlv::kSignature))) return std::nullopt;
    }
    const Bytes id = bytes(identifier_);
    // The controller signs the mirror order: its own ephemeral key, its own id, then the
    // accessory's ephemeral key.
    const Bytes info = concat({own, id, *accessory_pk});
    const auto sig = *ltk_->sign(info);
    return verify_m3_with(body({{tlv::kIdentifier, id}, {tlv::kSignature, Bytes(sig.begin(), sig.end())}}));
  }
  // M3 carrying `inner` sealed with the key of the last M2.
  Bytes verify_m3_with(ByteView inner) const {
    // Needs an earlier verify_m3 on this client that got as far as deriving the key; otherwise
    // verify_key_ is empty.
    auto sealed = *crypto::aead_seal(verify_key_, crypto::nonce_from_label(crypto::kPairVerifyMsg03),
                                            {}, inner);
    return body({{tlv::kState, {3}}, {tlv::kEncryptedData, sealed}});
  }
  const Bytes& shared_secret() const { return shared_secret_; }

 private:
  static Bytes bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

  std::string identifier_;
  // Optional only so the constructor can emplace it; it is set from construction on.
  std::optional<crypto::Ed25519KeyPair> ltk_;
  // Empty until the first setup_m3.
  std::optional<TestClient> srp_;
  // Empty until the first verify_m1.
  std::optional<crypto::X25519Secret> ephemeral_;
  Bytes shared_secret_;
  Bytes verify_key_;
};

}  // namespace qarno::hap::test
