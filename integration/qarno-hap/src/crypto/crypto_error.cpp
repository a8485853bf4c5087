/*
 * Maps each `CryptoError` to a bare identifier for debugging and to a short English phrase for
 * logs, both returned as static string views.
 */
#include "integration/qarno-hap/src/crypto/crypto_error.hpp"

namespace qarno::hap::crypto {

std::string_view debug_name(CryptoError e) {
  switch (e) {
    case CryptoError::Aead: return "Aead";
    case CryptoError::InvalidKey: return "InvalidKey";
    case CryptoError::InvalidSignature: return "InvalidSignature";
    case CryptoError::SignatureMismatch: return "SignatureMismatch";
    case CryptoError::SrpIllegalParameter: return "SrpIllegalParameter";
    case CryptoError::SrpBadProof: return "SrpBadProof";
    case CryptoError::Internal: return "Internal";
  }
  // Reached only for a value outside the seven enumerators, such as one cast from a stray byte,
  // and it falls back to the `Internal` text.
  return "Internal";
}

std::string_view to_string(CryptoError e) {
  switch (e) {
    case CryptoError::Aead: return "authenticated decryption failed";
    case CryptoError::InvalidKey: return "invalid public key";
    case CryptoError::InvalidSignature: return "malformed signature";
    case CryptoError::SignatureMismatch: return "signature does not verify";
    case CryptoError::SrpIllegalParameter: return "illegal SRP public value";
    case CryptoError::SrpBadProof: return "SRP proof does not match";
    case CryptoError::Internal: return "crypto library failure";
  }
  // Same fallback as in `debug_name`.
  return "crypto library failure";
}

}  // namespace qarno::hap::crypto
