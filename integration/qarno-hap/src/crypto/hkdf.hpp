#pragma once
// HKDF with SHA-512 (extract then expand) giving one 32-byte key.

#include "integration/qarno-hap/src/types/bytes.hpp"
#include "integration/qarno-hap/src/crypto/crypto_error.hpp"
#include "integration/qarno-hap/src/crypto/secret.hpp"

#include <tl/expected.hpp>

#include <string_view>

namespace qarno::hap::crypto {

using Key32 = SecretArray<32>;

// Fails only when the crypto library does (`Internal`).
tl::expected<Key32, CryptoError> hkdf_extract_and_expand(ByteView salt, ByteView input_key, ByteView info);
inline tl::expected<Key32, CryptoError> hkdf_extract_and_expand(std::string_view salt, ByteView input_key,
                                                                std::string_view info) {
  return hkdf_extract_and_expand(as_bytes(salt), input_key, as_bytes(info));
}

}  // namespace qarno::hap::crypto
