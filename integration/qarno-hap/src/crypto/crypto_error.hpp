#pragma once
// Failures of the pairing and session cryptography.

#include <cstdint>
#include <string_view>

namespace qarno::hap::crypto {

enum class CryptoError : std::uint8_t {
  Aead,                 // authenticated decryption failed (tag mismatch) or the cipher failed
  InvalidKey,           // a public key of the wrong length or one the curve refuses
  InvalidSignature,     // a signature that is not 64 bytes
  SignatureMismatch,    // a well-formed signature that does not verify
  SrpIllegalParameter,  // the client's public value A with A mod N = 0
  SrpBadProof,          // the client's proof is not 64 bytes or does not match
  Internal,             // the crypto library failed (allocation, random source)
};

// The bare name ("SrpBadProof").
std::string_view debug_name(CryptoError e);
// A short English text for logs.
std::string_view to_string(CryptoError e);

}  // namespace qarno::hap::crypto
