/*
 * Derives each pairing and session key with HKDF-SHA-512 under its own fixed salt and info
 * strings, each as a 32-byte key.
 */
#include "integration/qarno-hap/src/crypto/session_keys.hpp"

namespace qarno::hap::crypto {

tl::expected<ControlKeys, CryptoError> derive_control_keys(ByteView shared_secret) {
  // The read and write keys share salt and secret and differ only in the info string. If the first
  // derivation fails, the second is not tried.
  auto read = hkdf_extract_and_expand("Control-Salt", shared_secret, "Control-Read-Encryption-Key");
  if (!read) return tl::unexpected(read.error());
  auto write = hkdf_extract_and_expand("Control-Salt", shared_secret, "Control-Write-Encryption-Key");
  if (!write) return tl::unexpected(write.error());
  return ControlKeys{*read, *write};
}

tl::expected<Key32, CryptoError> pair_setup_encrypt_key(ByteView srp_session_key) {
  // The three pair-setup keys come from the same SRP session key and differ only in their salt and
  // info pairs.
  return hkdf_extract_and_expand("Pair-Setup-Encrypt-Salt", srp_session_key, "Pair-Setup-Encrypt-Info");
}

tl::expected<Key32, CryptoError> pair_setup_controller_sign_key(ByteView srp_session_key) {
  return hkdf_extract_and_expand("Pair-Setup-Controller-Sign-Salt", srp_session_key, "Pair-Setup-Controller-Sign-Info");
}

tl::expected<Key32, CryptoError> pair_setup_accessory_sign_key(ByteView srp_session_key) {
  return hkdf_extract_and_expand("Pair-Setup-Accessory-Sign-Salt", srp_session_key, "Pair-Setup-Accessory-Sign-Info");
}

tl::expected<Key32, CryptoError> pair_verify_encrypt_key(ByteView shared_secret) {
  return hkdf_extract_and_expand("Pair-Verify-Encrypt-Salt", shared_secret, "Pair-Verify-Encrypt-Info");
}

}  // namespace qarno::hap::crypto
