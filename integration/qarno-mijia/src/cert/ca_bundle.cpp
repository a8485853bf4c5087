/*
 * Supplies the CA bundle as PEM text together with its SHA-256 hex digest. The bundle comes either
 * from bytes embedded at build time or from a PEM file named in the configuration. `from_config`
 * uses the file when `[mijia].mihome_ca_file` is set and falls back to the embedded bundle
 * otherwise. For a file, the digest is computed over the exact bytes read, so it matches that file
 * as stored.
 */
#include "integration/qarno-mijia/src/cert/ca_bundle.hpp"

#include "integration/qarno-mijia/src/cert/utils.hpp"
#include "integration/qarno-mijia/src/utils/crypto.hpp"
#include "qarno-common/src/config.hpp"
#include "qarno-common/src/utils/file_io.hpp"
#include "qarno_mijia_ca_bundle_data.hpp"

#include <openssl/evp.h>

namespace qarno::mijia::cert::ca_bundle {

std::string sha256_hex(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // `len` receives the digest length, 32 bytes for SHA-256, so the hex text is 64 digits.
  EVP_Digest(bytes.data(), bytes.size(), digest, &len, EVP_sha256(), nullptr);
  return qarno::mijia::utils::crypto::to_hex({digest, len});
}

std::shared_ptr<const CaBundle> CaBundle::embedded() {
  // A function-local static is built once on first call, with initialisation serialised by the
  // language. Every caller shares the same immutable object.
  static const auto bundle = std::make_shared<const CaBundle>(
      std::string(reinterpret_cast<const char*>(generated::kBytes), sizeof generated::kBytes),
      std::string(generated::kSha256Hex));
  return bundle;
}

tl::expected<std::shared_ptr<const CaBundle>, MIoTError> CaBundle::from_file(const std::string& path) {
  auto text = qarno::common::utils::read_file(path);
  if (!text)
    return tl::unexpected(MIoTError(mijia::types::error::GeneralError("[mijia].mihome_ca_file: cannot read " + path + ": " +
                                                        text.error().message())));
  // The parse only checks that a certificate can be read. The parsed object is discarded, and the
  // original text, not a re-encoding, is kept and hashed.
  if (!utils::parse_pem_x509(*text))
    return tl::unexpected(
        MIoTError(mijia::types::error::GeneralError("[mijia].mihome_ca_file: " + path + " holds no PEM certificate")));
  auto digest = ca_bundle::sha256_hex(*text);
  return std::make_shared<const CaBundle>(std::move(*text), std::move(digest));
}

tl::expected<std::shared_ptr<const CaBundle>, MIoTError> CaBundle::from_config() {
  const auto& file = qarno::common::config::cfg().mijia.mihome_ca_file;
  if (file) return from_file(*file);
  return embedded();
}

}  // namespace qarno::mijia::cert::ca_bundle
