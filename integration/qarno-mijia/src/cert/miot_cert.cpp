/*
 * Manages a user's RSA key, client certificate and CA bundle file in a certificate directory under
 * the storage root, and builds the CSR signed by that key. `MiotCert::create` checks the cloud
 * server and derives the key and cert file names from uid, virtual_did and cloud_server, so each
 * such triple gets its own pair while the CA file name is shared. The expected order is
 * `gen_user_key`, then `gen_user_csr` with that key, then `update_user_cert` with the signed
 * certificate; `verify_ca_cert_async` installs and checks the CA file. The coroutine methods do
 * their work synchronously and only wrap the expected results.
 */
#include "integration/qarno-mijia/src/cert/miot_cert.hpp"

#include "integration/qarno-mijia/src/cert/utils.hpp"
#include "integration/qarno-mijia/src/db/entity/mijia_gateway.hpp"
#include "integration/qarno-mijia/src/utils/crypto.hpp"
#include "qarno-common/src/log.hpp"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <chrono>
#include <filesystem>
#include <sys/stat.h>

namespace qarno::mijia::cert::miot_cert {
namespace {

constexpr std::string_view kLogTarget = "qarno_mijia::cert::miot_cert";

using openssl_util::BioPtr;
using openssl_util::Pkcs8Ptr;
using openssl_util::PkeyPtr;
using openssl_util::take_error_text;
using openssl_util::X509ReqPtr;

// Reads the first PEM block and accepts only the unencrypted PKCS#8 "PRIVATE KEY" label. Any other
// label is refused with a message naming the label found. The DER bytes are cleansed right after
// decoding, whether or not decoding succeeded.
tl::expected<PkeyPtr, std::string> read_pkcs8_key(std::string_view pem) {
  // `BIO_new_mem_buf` takes an int length, so the size is clamped at INT32_MAX.
  BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(std::min<std::size_t>(pem.size(), INT32_MAX))));
  if (!bio) return tl::unexpected(take_error_text());
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* data = nullptr;
  long len = 0;
  if (PEM_read_bio(bio.get(), &name, &header, &data, &len) != 1) return tl::unexpected(take_error_text());
  const std::string label = name;
  OPENSSL_free(name);
  OPENSSL_free(header);
  // Owns `data` from here, so it is freed on every return below, including the label mismatch.
  std::unique_ptr<unsigned char, void (*)(unsigned char*)> der(data, [](unsigned char* p) { OPENSSL_free(p); });
  if (label != "PRIVATE KEY") return tl::unexpected("expected a PKCS#8 \"PRIVATE KEY\" block, found \"" + label + "\"");
  const unsigned char* p = der.get();
  // `len` is the DER length reported by `PEM_read_bio`. `d2i` advances `p` over the bytes it
  // consumes.
  Pkcs8Ptr info(d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, len));
  OPENSSL_cleanse(der.get(), static_cast<std::size_t>(len));
  if (!info) return tl::unexpected(take_error_text());
  PkeyPtr key(EVP_PKCS82PKEY(info.get()));
  if (!key) return tl::unexpected(take_error_text());
  return key;
}

bool add_utf8_entry(X509_NAME* name, int nid, const std::string& value) {
  // V_ASN1_UTF8STRING (not MBSTRING_UTF8) keeps OpenSSL from choosing
  // PrintableString for countryName.
  return X509_NAME_add_entry_by_NID(name, nid, V_ASN1_UTF8STRING,
                                    reinterpret_cast<const unsigned char*>(value.data()),
                                    static_cast<int>(value.size()), -1, 0) == 1;
}

}  // namespace

// Generates a 2048-bit RSA key. `PEM_write_bio_PrivateKey` with no cipher writes an unencrypted
// PKCS#8 "PRIVATE KEY" block, the form `read_pkcs8_key` accepts.
tl::expected<std::string, MIoTError> generate_rsa_key_pem() {
  // Empties the thread's error queue so that `take_error_text` reports only errors raised by this
  // call.
  ERR_clear_error();
  PkeyPtr key(EVP_RSA_gen(2048));
  if (!key) return tl::unexpected(MIoTError::crypto_error("Failed to generate RSA key: " + take_error_text()));
  // Secure memory: the buffer is wiped when it is freed.
  BioPtr bio(BIO_new(BIO_s_secmem()));
  if (!bio || PEM_write_bio_PrivateKey(bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1)
    return tl::unexpected(MIoTError::crypto_error("Failed to encode RSA key to PEM: " + take_error_text()));
  return openssl_util::bio_text(bio.get());
}

// The subject is C=CN, O=Mijia Device, CN=mips.<uid>.<sha1 of virtual_did>.2, all as UTF8String,
// and the request is signed with SHA-256 by the given key. For example, uid 42 yields a common
// name starting "mips.42." and ending ".2".
tl::expected<std::string, MIoTError> make_user_csr(std::string_view key_pem, std::int64_t uid,
                                                   std::string_view virtual_did) {
  ERR_clear_error();
  auto key = read_pkcs8_key(key_pem);
  if (!key) return tl::unexpected(MIoTError::crypto_error("Failed to parse key: " + key.error()));
  // Every failure appends the drained OpenSSL error text to a fixed prefix.
  auto fail = [](const char* what) { return tl::unexpected(MIoTError::crypto_error(what + take_error_text())); };
  X509ReqPtr req(X509_REQ_new());
  if (!req || X509_REQ_set_version(req.get(), X509_REQ_VERSION_1) != 1) return fail("Failed to generate CSR: ");
  X509_NAME* name = X509_REQ_get_subject_name(req.get());
  const std::string cn = "mips." + std::to_string(uid) + "." + qarno::mijia::utils::crypto::sha1(virtual_did) + ".2";
  if (!add_utf8_entry(name, NID_countryName, "CN") || !add_utf8_entry(name, NID_organizationName, "Mijia Device") ||
      !add_utf8_entry(name, NID_commonName, cn))
    return fail("Failed to generate CSR: ");
  if (X509_REQ_set_pubkey(req.get(), key->get()) != 1 || X509_REQ_sign(req.get(), key->get(), EVP_sha256()) <= 0)
    return fail("Failed to generate CSR: ");
  BioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_X509_REQ(bio.get(), req.get()) != 1) return fail("Failed to serialize CSR: ");
  return openssl_util::bio_text(bio.get());
}

MiotCert::MiotCert(FileMiotStorage storage, std::int64_t uid, std::string key_file_name, std::string cert_file_name,
                   std::shared_ptr<const CaBundle> ca, Clock clock)
    : storage_(std::move(storage)),
      uid_(uid),
      key_file_name_(std::move(key_file_name)),
      cert_file_name_(std::move(cert_file_name)),
      ca_(std::move(ca)),
      clock_(std::move(clock)) {}

// The cloud server is validated first because it becomes part of the file names. For uid 7, did
// "d1" and an accepted server S, the files are "7_d1_S.key" and "7_d1_S.cert". A null `ca` falls
// back to the embedded bundle.
tl::expected<MiotCert, MIoTError> MiotCert::create(FileMiotStorage storage, std::int64_t uid,
                                                   std::string_view virtual_did, std::string_view cloud_server,
                                                   std::shared_ptr<const CaBundle> ca, Clock clock) {
  if (auto ok = db::entity::mijia_gateway::validate_cloud_server(cloud_server); !ok)
    return tl::unexpected(MIoTError(mijia::types::error::GeneralError(ok.error())));
  const std::string stem =
      std::to_string(uid) + "_" + std::string(virtual_did) + "_" + std::string(cloud_server);
  return MiotCert(std::move(storage), uid, stem + ".key", stem + ".cert", ca ? std::move(ca) : CaBundle::embedded(),
                  std::move(clock));
}

std::string MiotCert::key_path() const { return storage_.gen_storage_path(kCertDir, key_file_name_); }
std::string MiotCert::cert_path() const { return storage_.gen_storage_path(kCertDir, cert_file_name_); }
std::string MiotCert::ca_path() const { return storage_.gen_storage_path(kCertDir, kCaFileName); }

// An injected clock, when set, replaces system time; either way the result is Unix seconds.
std::int64_t MiotCert::now() const {
  if (clock_) return clock_();
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Creates any missing directories, then forces mode 0700 on the cert directory on every call, even
// when it already existed. Only the last directory of the chain gets the chmod.
tl::expected<void, MIoTError> MiotCert::ensure_cert_dir() const {
  const std::filesystem::path dir = std::filesystem::path(storage_.root()) / kCertDir;
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return tl::unexpected(MIoTError(ec));
  if (::chmod(dir.c_str(), 0700) != 0) return tl::unexpected(MIoTError(std::error_code(errno, std::generic_category())));
  return {};
}

tl::expected<void, MIoTError> MiotCert::save_in_cert_dir(const std::string& path, std::string_view bytes,
                                                        SaveOptions options) const {
  // The directory is prepared before each save, so the first file written also creates it with its
  // restricted mode.
  if (auto dir = ensure_cert_dir(); !dir) return dir;
  return storage_.save_file_now(path, bytes, options);
}

tl::expected<std::string, MIoTError> MiotCert::load_or_create_key() const {
  const std::string path = key_path();
  auto loaded = storage_.load_file_now(path);
  // A missing key is created without replacing one that appears meanwhile;
  // a key file that exists but cannot be read is replaced. Whether it exists
  // is settled before the key is generated, and a file found then is read
  // once more: another renewal may have stored its key just after the
  // first read, and replacing it would leave that renewal's certificate
  // beside a key it was not made for.
  bool exists = false;
  if (!loaded) {
    std::error_code ec;
    // `symlink_status` does not follow links, so a dangling symlink at the key path counts as
    // existing.
    exists = std::filesystem::exists(std::filesystem::symlink_status(path, ec));
    if (exists) loaded = storage_.load_file_now(path);
  }
  if (!loaded) {
    QLOG_INFO(kLogTarget, "生成用户私钥,存储路径: {}", path);
    auto pem = generate_rsa_key_pem();
    if (!pem) return pem;
    // `replace` is set only when a file was present, so a brand-new key never overwrites a key
    // stored meanwhile. Mode 0600 keeps the key readable by its owner alone.
    auto saved = save_in_cert_dir(path, *pem, {.file_mode = 0600, .replace = exists});
    if (saved) return pem;
    const auto* io = saved.error().get<std::error_code>();
    // Only a `file_exists` error from a non-replacing save means another writer won the race.
    // Every other failure is returned unchanged.
    if (exists || io == nullptr || *io != std::errc::file_exists) return tl::unexpected(std::move(saved.error()));
    loaded = storage_.load_file_now(path);  // another renewal stored its key first
    if (!loaded) return tl::unexpected(std::move(loaded.error()));
  }
  // A loaded key must be valid UTF-8 before it is returned as text. A freshly generated PEM has
  // already returned above.
  if (auto bad = mijia::types::error::Utf8Error::check(
          {reinterpret_cast<const unsigned char*>(loaded->data()), loaded->size()}))
    return tl::unexpected(MIoTError(*bad));
  return loaded;
}

MiotCert::Result<std::string> MiotCert::gen_user_key() const { co_return load_or_create_key(); }

MiotCert::Result<std::string> MiotCert::gen_user_csr(std::string key_pem, std::string virtual_did) const {
  co_return make_user_csr(key_pem, uid_, virtual_did);
}

// The certificate is stored as given, with default save options, and echoed back on success.
MiotCert::Result<std::string> MiotCert::update_user_cert(std::string cert_pem) const {
  if (auto saved = save_in_cert_dir(cert_path(), cert_pem); !saved) co_return tl::unexpected(std::move(saved.error()));
  co_return cert_pem;
}

// The CA file is written from the bundle only when it cannot be loaded. An existing file is kept
// and compared with the bundle's digest, so a file from another bundle yields `ca_error` instead
// of being overwritten.
MiotCert::Result<std::string> MiotCert::verify_ca_cert_async() const {
  const std::string path = ca_path();
  auto content = storage_.load_file_now(path);
  if (!content) {
    if (auto saved = save_in_cert_dir(path, ca_->pem()); !saved) co_return tl::unexpected(std::move(saved.error()));
    content = ca_->pem();
  }
  if (ca_bundle::sha256_hex(*content) != ca_->sha256_hex()) {
    QLOG_ERROR(kLogTarget, "ca cert hash not match");
    co_return tl::unexpected(MIoTError::ca_error());
  }
  co_return content;
}

// A cert file that is missing, unreadable or empty all count as no certificate. Only a file with
// content that fails to parse is an error.
tl::expected<std::optional<openssl_util::X509Ptr>, MIoTError> MiotCert::load_user_cert() const {
  auto content = storage_.load_file_now(cert_path());
  if (!content || content->empty()) return std::nullopt;
  auto cert = utils::parse_pem_x509(*content);
  if (!cert) return tl::unexpected(std::move(cert.error()));
  return std::optional<openssl_util::X509Ptr>(std::move(*cert));
}

// Reports 0 seconds when there is no certificate.
MiotCert::Result<std::int64_t> MiotCert::user_cert_remaining_time() const {
  auto cert = load_user_cert();
  if (!cert) co_return tl::unexpected(std::move(cert.error()));
  if (!*cert) co_return std::int64_t{0};
  // `***cert` unwraps the expected, the optional and the owning pointer to reach the X509. The
  // info is used for the log line and to surface extraction errors; the remaining time itself
  // comes from `calculate_remaining_time` against `now()`.
  auto info = utils::extract_cert_info(***cert);
  if (!info) co_return tl::unexpected(std::move(info.error()));
  const std::int64_t remaining = utils::calculate_remaining_time(***cert, now());
  QLOG_INFO(kLogTarget, "cert_info:{}, 剩余时间 {}s", utils::cert_info_debug(*info), remaining);
  co_return remaining;
}

// Unlike `load_user_cert`, a read failure is an error here. The result is the certificate's
// notAfter, taken as Unix seconds.
MiotCert::Result<qarno::common::time::UtcTime> MiotCert::user_cert_expires_at_utc() const {
  auto content = storage_.load_file_now(cert_path());
  if (!content) co_return tl::unexpected(std::move(content.error()));
  auto cert = utils::parse_pem_x509(*content);
  if (!cert) co_return tl::unexpected(std::move(cert.error()));
  co_return qarno::common::time::UtcTime(std::chrono::seconds(utils::not_after_epoch(**cert)));
}

}  // namespace qarno::mijia::cert::miot_cert
