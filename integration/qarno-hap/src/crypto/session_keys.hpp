#pragma once
// The HKDF-SHA-512 derivations of pair-setup, pair-verify and the encrypted
// session, each a fixed (salt, info) pair over a secret, and the 8-byte nonce
// labels of the pairing messages.

#include "integration/qarno-hap/src/types/bytes.hpp"
#include "integration/qarno-hap/src/crypto/hkdf.hpp"

#include <string_view>

namespace qarno::hap::crypto {

inline constexpr std::string_view kPairSetupMsg05 = "PS-Msg05";
inline constexpr std::string_view kPairSetupMsg06 = "PS-Msg06";
inline constexpr std::string_view kPairVerifyMsg02 = "PV-Msg02";
inline constexpr std::string_view kPairVerifyMsg03 = "PV-Msg03";

// The two keys of an encrypted session, from the pair-verify shared secret.
struct ControlKeys {
  Key32 read_key;   // bridge -> controller ("Control-Read-Encryption-Key")
  Key32 write_key;  // controller -> bridge ("Control-Write-Encryption-Key")
};
tl::expected<ControlKeys, CryptoError> derive_control_keys(ByteView shared_secret);

// Pair-setup, from the SRP session key K.
tl::expected<Key32, CryptoError> pair_setup_encrypt_key(ByteView srp_session_key);
tl::expected<Key32, CryptoError> pair_setup_controller_sign_key(ByteView srp_session_key);
tl::expected<Key32, CryptoError> pair_setup_accessory_sign_key(ByteView srp_session_key);

// Pair-verify, from the X25519 shared secret.
tl::expected<Key32, CryptoError> pair_verify_encrypt_key(ByteView shared_secret);

}  // namespace qarno::hap::crypto
