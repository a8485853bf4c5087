#pragma once
// The CA bundle a local gateway's TLS connection is given ("mihome_ca.cert"
// in the certificate directory), and the SHA-256 that the file on disk must
// match.
//
// The build embeds integration/qarno-mijia/src/cert/mihome_ca.pem, a bundle
// of two ECDSA P-256 CA certificates made for this project's tests (a root
// and a "central gateway" CA issued by it; their keys were discarded). The
// vendor's real bundle cannot ship here: `[mijia].mihome_ca_file` names a
// PEM file to use instead, and its digest is then the expected one.

#include "integration/qarno-mijia/src/types/error.hpp"

#include <tl/expected.hpp>

#include <memory>
#include <string>
#include <string_view>

namespace qarno::mijia::cert::ca_bundle {

class CaBundle {
 public:
  // The embedded bundle; its digest was computed at build time.
  static std::shared_ptr<const CaBundle> embedded();
  // A bundle read from a PEM file, which must hold at least one certificate
  // (`GeneralError` naming the setting and the path otherwise).
  static tl::expected<std::shared_ptr<const CaBundle>, MIoTError> from_file(const std::string& path);
  // `[mijia].mihome_ca_file` when set, else the embedded bundle.
  static tl::expected<std::shared_ptr<const CaBundle>, MIoTError> from_config();

  const std::string& pem() const { return pem_; }
  // 64 lower-case hex digits.
  const std::string& sha256_hex() const { return sha256_hex_; }

  CaBundle(std::string pem, std::string sha256_hex) : pem_(std::move(pem)), sha256_hex_(std::move(sha256_hex)) {}

 private:
  std::string pem_;
  std::string sha256_hex_;
};

// SHA-256 of the bytes as 64 lower-case hex digits.
std::string sha256_hex(std::string_view bytes);

}  // namespace qarno::mijia::cert::ca_bundle
