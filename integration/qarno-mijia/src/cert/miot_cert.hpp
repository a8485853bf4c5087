#pragma once
// The client certificate of one local central gateway: its RSA key, the
// certificate the Xiaomi cloud signed for that key, and the CA bundle, all
// in the directory "cert" of the Mi Home file store:
//   <uid>_<virtual_did>_<cloud_server>.key   PKCS#8 PEM, mode 0600
//   <uid>_<virtual_did>_<cloud_server>.cert  PEM as the cloud returned it
//   mihome_ca.cert                            the CA bundle
// The directory is kept at mode 0700; every file is written atomically, so
// a crash never leaves a truncated key or certificate behind.
//
// Shared by handle between the gateway's local client, its daily check and
// the management API; operations take no lock and may overlap. A key is
// created at most once: of two renewals racing on a gateway without a key,
// the second adopts the key the first stored, so every certificate fetched
// belongs to the stored key. Files are small and the work runs inline.

#include "integration/qarno-mijia/src/cert/ca_bundle.hpp"
#include "integration/qarno-mijia/src/cert/miot_storage.hpp"
#include "integration/qarno-mijia/src/cert/openssl_util.hpp"
#include "integration/qarno-mijia/src/types/error.hpp"
#include "qarno-common/src/time.hpp"

#include <boost/asio/awaitable.hpp>
#include <tl/expected.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace qarno::mijia::cert::miot_cert {

using ca_bundle::CaBundle;

inline constexpr std::string_view kCertDir = "cert";
inline constexpr std::string_view kCaFileName = "mihome_ca.cert";

class MiotCert {
 public:
  template <class T>
  using Result = boost::asio::awaitable<tl::expected<T, MIoTError>>;
  // Seconds since the Unix epoch.
  using Clock = std::function<std::int64_t()>;

  // Builds the two file names; touches no file. A `cloud_server` that is not
  // a region code is refused (`GeneralError`). `ca` defaults to the embedded
  // bundle, `clock` to the system clock.
  static tl::expected<MiotCert, MIoTError> create(FileMiotStorage storage, std::int64_t uid,
                                                   std::string_view virtual_did, std::string_view cloud_server,
                                                   std::shared_ptr<const CaBundle> ca = nullptr, Clock clock = {});

  // The stored key PEM (not validated here; `Utf8Error` when it is not
  // text), or a new 2048-bit RSA key stored first when there is none.
  Result<std::string> gen_user_key() const;
  // A PKCS#10 request in PEM for the key, subject C=CN, O=Mijia Device,
  // CN=mips.<uid>.<sha1 hex of virtual_did>.2 (all UTF8String), signed
  // with SHA-256. `CryptoError` "Failed to parse key: ..." and the like.
  Result<std::string> gen_user_csr(std::string key_pem, std::string virtual_did) const;
  // Stores the certificate PEM unchanged and answers a copy.
  Result<std::string> update_user_cert(std::string cert_pem) const;
  // Writes the bundle when the file is missing, then checks the file's
  // SHA-256 against the bundle's: the content, or `CaError` (logged "ca
  // cert hash not match"; the file is left as it is).
  Result<std::string> verify_ca_cert_async() const;
  // Seconds the stored certificate remains valid; 0 without one (missing,
  // unreadable or empty file) or outside its validity.
  Result<std::int64_t> user_cert_remaining_time() const;
  // The stored certificate's notAfter.
  Result<qarno::common::time::UtcTime> user_cert_expires_at_utc() const;

  const FileMiotStorage& storage() const { return storage_; }
  std::int64_t uid() const { return uid_; }
  const std::string& key_file_name() const { return key_file_name_; }
  const std::string& cert_file_name() const { return cert_file_name_; }
  // Full paths of the three files.
  std::string key_path() const;
  std::string cert_path() const;
  std::string ca_path() const;
  const CaBundle& ca_bundle() const { return *ca_; }

 private:
  MiotCert(FileMiotStorage storage, std::int64_t uid, std::string key_file_name, std::string cert_file_name,
           std::shared_ptr<const CaBundle> ca, Clock clock);

  tl::expected<std::string, MIoTError> load_or_create_key() const;
  // Makes "cert" exist with mode 0700.
  tl::expected<void, MIoTError> ensure_cert_dir() const;
  tl::expected<void, MIoTError> save_in_cert_dir(const std::string& path, std::string_view bytes,
                                                 SaveOptions options = {}) const;
  // The stored certificate; none for a missing, unreadable or empty file.
  tl::expected<std::optional<openssl_util::X509Ptr>, MIoTError> load_user_cert() const;
  std::int64_t now() const;

  FileMiotStorage storage_;
  std::int64_t uid_;
  std::string key_file_name_;
  std::string cert_file_name_;
  std::shared_ptr<const CaBundle> ca_;
  Clock clock_;
};

// The CSR on its own, for any PKCS#8 PEM key (what `gen_user_csr` does).
tl::expected<std::string, MIoTError> make_user_csr(std::string_view key_pem, std::int64_t uid,
                                                   std::string_view virtual_did);
// A new RSA key (2048 bits, e = 65537) as unencrypted PKCS#8 PEM.
tl::expected<std::string, MIoTError> generate_rsa_key_pem();

}  // namespace qarno::mijia::cert::miot_cert
