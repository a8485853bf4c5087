// Client certificates of a local gateway: the file store, the certificate
// store and its renewal against a local HTTPS server that plays the Xiaomi
// cloud and signs each CSR with a test CA through the openssl command.

#include "integration/qarno-mijia/src/cert/ca_bundle.hpp"
#include "integration/qarno-mijia/src/cert/miot_cert.hpp"
#include "integration/qarno-mijia/src/cert/miot_storage.hpp"
#include "integration/qarno-mijia/src/cert/utils.hpp"
#include "integration/qarno-mijia/src/client/gateway/cert_renewal.hpp"
#include "integration/qarno-mijia/src/cloud/miot_http_client.hpp"
#include "integration/qarno-mijia/src/db/repository.hpp"
#include "integration/qarno-mijia/src/utils/crypto.hpp"
#include "integration/qarno-mijia/tests/fake_cloud.hpp"
#include "integration/qarno-mijia/tests/test_support.hpp"
#include "qarno-common/src/utils/base64.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/run_sync.hpp"
#include "tests/support/temp_dir.hpp"

#include <SQLiteCpp/Database.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <sys/stat.h>

namespace qarno::mijia::cert {
namespace {

namespace fs = std::filesystem;
namespace gw = db::entity::mijia_gateway;
using client::gateway::local::refresh_user_cert;
using client::gateway::local::refresh_user_cert_always;
using cloud::miot_http_client::MiotCloudClient;
using miot_cert::MiotCert;
using qarno::testing::LogCapture;
using qarno::testing::read_file;
using qarno::testing::run_sync;
using qarno::testing::TempDir;
using qarno::testing::write_file;
using ::testing::Contains;
using ::testing::HasSubstr;
using qarno::common::Json;

constexpr const char* kVirtualDid = "7341287756211298765";
constexpr std::int64_t kUid = 123;

struct Command {
  int status;
  std::string output;
};

// Runs a shell command and gives its status and standard output.
Command sh(const std::string& command) {
  Command out{-1, {}};
  FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
  if (pipe == nullptr) return out;
  char buf[4096];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, pipe)) out.output.append(buf, n);
  out.status = ::pclose(pipe);
  return out;
}

mode_t mode_of(const fs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 07777;
}

std::int64_t system_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// A self-signed certificate with exact validity bounds and the given subject
// attributes (NID, ASN.1 string type, value).
struct NameEntry {
  int nid;
  int type;
  std::string value;
};
std::string make_cert_pem(std::int64_t not_before, std::int64_t not_after, const std::vector<NameEntry>& subject,
                          const std::vector<NameEntry>& issuer) {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* x = X509_new();
  X509_set_version(x, X509_VERSION_3);
  ASN1_INTEGER_set(X509_get_serialNumber(x), 0x0a1b);
  ASN1_TIME_set(X509_getm_notBefore(x), static_cast<time_t>(not_before));
  ASN1_TIME_set(X509_getm_notAfter(x), static_cast<time_t>(not_after));
  auto fill = [](X509_NAME* name, const std::vector<NameEntry>& entries) {
    for (const auto& e : entries)
      X509_NAME_add_entry_by_NID(name, e.nid, e.type, reinterpret_cast<const unsigned char*>(e.value.data()),
                                 static_cast<int>(e.value.size()), -1, 0);
  };
  fill(X509_get_subject_name(x), subject);
  fill(X509_get_issuer_name(x), issuer);
  X509_set_pubkey(x, key);
  X509_sign(x, key, EVP_sha256());
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, x);
  char* data = nullptr;
  const long len = BIO_get_mem_data(bio, &data);
  std::string pem(data, static_cast<std::size_t>(len));
  BIO_free(bio);
  X509_free(x);
  EVP_PKEY_free(key);
  return pem;
}

std::string simple_cert(std::int64_t not_before, std::int64_t not_after) {
  return make_cert_pem(not_before, not_after, {{NID_commonName, V_ASN1_UTF8STRING, "client"}},
                       {{NID_commonName, V_ASN1_UTF8STRING, "issuer"}});
}

class CertTest : public ::testing::Test {
 protected:
  CertTest() : conn_(testing::migrated_memory_store()), repos_(db::make_mijia_repository(conn_)) {
    cloud_ = std::make_unique<testing::FakeCloud>(
        [this](const testing::RecordedRequest& r, std::size_t i) { return sign(r, i); });
    auto http = core::http::client::HttpClient::create(
        {.timeout = std::chrono::seconds(20), .extra_ca_file = cloud_->ca_file()});
    EXPECT_TRUE(http.has_value());
    auto config = std::make_shared<const cloud::types::CloudConfig>(cloud::types::CloudConfig{
        .client_id = "2882303761520000123", .redirect_uri = "http://qarno.local:8123/api/mijia/auth",
        .host = cloud_->host(), .profile_host = cloud_->host()});
    gw::Model row;
    row.virtual_did = kVirtualDid;
    row.uid = kUid;
    row.token_info = gw::TokenConfig{.access_token = "A", .refresh_token = "R",
                                     .expires_date = qarno::common::time::now_utc() + std::chrono::hours(24 * 10)};
    row.status = gw::GatewayStatus::Success;
    row.connect_type = gw::ConnectType::Local;
    row.uuid = "u";
    row.cloud_server = "cn";
    row.state = "s";
    EXPECT_TRUE(repos_->gateway.insert(row).has_value());
    cloud_client_ = MiotCloudClient::create(*http, config, row, conn_);
    cert_ = make_cert();
  }

  std::shared_ptr<const MiotCert> make_cert(std::shared_ptr<const ca_bundle::CaBundle> ca = nullptr) {
    auto c = MiotCert::create(FileMiotStorage((data_ / "mijia").string()), kUid, kVirtualDid, "cn", std::move(ca),
                              [this] { return now_.load(); });
    EXPECT_TRUE(c.has_value());
    return std::make_shared<const MiotCert>(std::move(*c));
  }

  // The cloud's certificate call: the CSR is kept and signed by the test CA.
  testing::CannedReply sign(const testing::RecordedRequest& r, std::size_t index) {
    if (r.target != "/app/v2/ha/oauth/get_central_crt") return {404, "{}"};
    if (fail_signing_) return {200, R"({"code":-1,"message":"refused","result":null})"};
    auto body = Json::parse(r.body);
    auto csr = qarno::common::utils::base64::base64_decode(body.at("csr").get<std::string>());
    if (!csr) return {400, "{}"};
    const fs::path csr_path = work_ / ("req-" + std::to_string(index) + ".csr");
    const fs::path cert_path = work_ / ("req-" + std::to_string(index) + ".pem");
    write_file(csr_path, std::string(csr->begin(), csr->end()));
    const fs::path ca = cloud_->ca_file();
    const auto out = sh("openssl x509 -req -in " + csr_path.string() + " -CA " + ca.string() + " -CAkey " +
                        (ca.parent_path() / "ca.key").string() + " -set_serial " + std::to_string(1000 + index) +
                        " -days 30 -out " + cert_path.string());
    if (out.status != 0) return {500, out.output};
    return {200, Json({{"code", 0}, {"result", {{"cert", read_file(cert_path)}}}}).dump()};
  }

  tl::expected<void, MIoTError> refresh() { return run_sync(refresh_user_cert(cert_, cloud_client_, kVirtualDid)); }

  fs::path cert_dir() const { return data_ / "mijia" / "cert"; }
  std::size_t sign_requests() const { return cloud_->requests().size(); }
  fs::path csr_file(std::size_t index) const { return work_ / ("req-" + std::to_string(index) + ".csr"); }

  LogCapture logs_;
  TempDir data_;
  TempDir work_;
  std::atomic<std::int64_t> now_{system_now()};
  std::atomic<bool> fail_signing_{false};
  std::unique_ptr<testing::FakeCloud> cloud_;
  qarno::repository::db::DbConnection conn_;
  db::MijiaRepository repos_;
  std::shared_ptr<MiotCloudClient> cloud_client_;
  std::shared_ptr<const MiotCert> cert_;
};

TEST_F(CertTest, FirstRefreshWritesBundleKeyAndCertificateWithTheirModes) {
  ASSERT_TRUE(refresh().has_value());
  const std::string stem = "123_" + std::string(kVirtualDid) + "_cn";
  EXPECT_EQ(cert_->key_file_name(), stem + ".key");
  EXPECT_EQ(cert_->cert_file_name(), stem + ".cert");
  EXPECT_EQ(read_file(cert_dir() / "mihome_ca.cert"), ca_bundle::CaBundle::embedded()->pem());
  const std::string key = read_file(cert_dir() / (stem + ".key"));
  EXPECT_THAT(key, ::testing::StartsWith("-----BEGIN PRIVATE KEY-----\n"));
  EXPECT_EQ(key.find('\r'), std::string::npos);
  EXPECT_EQ(mode_of(cert_dir()), 0700u);
  EXPECT_EQ(mode_of(cert_dir() / (stem + ".key")), 0600u);
  // The stored certificate is the one the cloud returned, and it is for the key.
  ASSERT_EQ(sign_requests(), 1u);
  EXPECT_EQ(read_file(cert_dir() / (stem + ".cert")), read_file(work_ / "req-0.pem"));
  write_file(work_ / "key.pem", key);
  EXPECT_EQ(sh("openssl x509 -in " + (cert_dir() / (stem + ".cert")).string() + " -noout -pubkey").output,
            sh("openssl pkey -in " + (work_ / "key.pem").string() + " -pubout").output);
  // Nothing else is left in the directory (no temporary files).
  std::size_t files = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(cert_dir())) ++files;
  EXPECT_EQ(files, 3u);

  const auto lines = logs_.lines_of("qarno_mijia::client::gateway::local");
  EXPECT_THAT(lines, Contains("INFO ca_cert time: 0 s"));
  EXPECT_THAT(lines, Contains("INFO ca_cert will expire, refresh it"));
  EXPECT_THAT(lines, Contains("INFO refresh_user_cert success did: " + std::string(kVirtualDid)));
  EXPECT_EQ(logs_.count_prefix("csr_str: \"-----BEGIN CERTIFICATE REQUEST-----\\n"), 1u);
  EXPECT_EQ(logs_.count("生成用户私钥,存储路径: " + cert_->key_path()), 1u);
}

TEST_F(CertTest, CsrSubjectIsUtf8StringInThisOrder) {
  ASSERT_TRUE(refresh().has_value());
  const auto text = sh("openssl req -in " + csr_file(0).string() + " -noout -text -nameopt multiline,show_type");
  ASSERT_EQ(text.status, 0) << text.output;
  const std::string cn = "mips.123." + qarno::mijia::utils::crypto::sha1(kVirtualDid) + ".2";
  EXPECT_THAT(text.output, HasSubstr("        Subject:\n"
                                     "            countryName               = UTF8STRING:CN\n"
                                     "            organizationName          = UTF8STRING:Mijia Device\n"
                                     "            commonName                = UTF8STRING:" + cn + "\n"
                                     "        Subject Public Key Info:\n"));
  EXPECT_THAT(text.output, HasSubstr("Public-Key: (2048 bit)"));
  EXPECT_THAT(text.output, HasSubstr("Exponent: 65537"));
  EXPECT_THAT(text.output, HasSubstr("Signature Algorithm: sha256WithRSAEncryption"));
  EXPECT_THAT(text.output, HasSubstr("Attributes:\n            (none)"));
  EXPECT_EQ(sh("openssl req -in " + csr_file(0).string() + " -noout -verify").status, 0);
}

TEST_F(CertTest, RenewalThresholdsAndTheKeyIsReused) {
  ASSERT_TRUE(refresh().has_value());
  const std::string key = read_file(cert_->key_path());
  // Replace the certificate with one of known bounds.
  const std::int64_t not_before = system_now() - 3600;
  const std::int64_t not_after = not_before + 3 * 86400;

  struct Case {
    const char* name;
    std::int64_t now;
    bool renewed;
  };
  const Case cases[] = {
      {"43,261 s left: kept", not_after - 43'261, false},
      {"a day left: kept", not_after - 86'400, false},
      {"43,260 s left: renewed", not_after - 43'260, true},
      {"expired: renewed", not_after + 1, true},
      {"not yet valid: renewed", not_before - 1, true},
  };
  std::size_t requests = sign_requests();
  for (const auto& c : cases) {
    const std::string written = simple_cert(not_before, not_after);
    write_file(cert_->cert_path(), written);
    now_ = c.now;
    ASSERT_TRUE(refresh().has_value()) << c.name;
    EXPECT_EQ(sign_requests(), requests + (c.renewed ? 1 : 0)) << c.name;
    requests = sign_requests();
    if (!c.renewed) {
      EXPECT_EQ(read_file(cert_->cert_path()), written) << c.name;
    }
    // The key file stays byte for byte, and every CSR carries its public key.
    EXPECT_EQ(read_file(cert_->key_path()), key) << c.name;
  }
  write_file(work_ / "key.pem", key);
  const auto pub = sh("openssl pkey -in " + (work_ / "key.pem").string() + " -pubout").output;
  for (std::size_t i = 0; i < requests; ++i)
    EXPECT_EQ(sh("openssl req -in " + csr_file(i).string() + " -noout -pubkey").output, pub) << i;
}

TEST_F(CertTest, RemainingTimeAndExpiryOfTheStoredCertificate) {
  EXPECT_EQ(run_sync(cert_->user_cert_remaining_time()).value(), 0);  // no file
  write_file(cert_->cert_path(), "");
  EXPECT_EQ(run_sync(cert_->user_cert_remaining_time()).value(), 0);  // empty file
  const std::int64_t nb = 1'800'000'000;
  // Two blocks: only the first counts.
  write_file(cert_->cert_path(), simple_cert(nb, nb + 1000) + simple_cert(nb, nb + 99999));
  now_ = nb + 10;
  EXPECT_EQ(run_sync(cert_->user_cert_remaining_time()).value(), 990);
  EXPECT_EQ(run_sync(cert_->user_cert_expires_at_utc()).value(),
            qarno::common::time::UtcTime(std::chrono::seconds(nb + 1000)));
  EXPECT_EQ(logs_.count_prefix("cert_info:{"), 1u);
  EXPECT_EQ(logs_.records_of("qarno_mijia::cert::miot_cert").back().text.ends_with(", 剩余时间 990s"), true);
  now_ = nb + 1000;  // at notAfter itself: still valid, 0 left
  EXPECT_EQ(run_sync(cert_->user_cert_remaining_time()).value(), 0);
}

TEST_F(CertTest, BrokenCertificateFilesAreErrorsAndStay) {
  struct Case {
    const char* name;
    std::string content;
    std::string prefix;
  };
  const Case cases[] = {
      {"not PEM", "hello", "Failed to parse certificate: "},
      {"PEM but not X.509", "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n",
       "Failed to parse PEM certificate: "},
      {"BMPString attribute",
       make_cert_pem(0, 4'000'000'000, {{NID_commonName, V_ASN1_BMPSTRING, std::string("\0a", 2)}}, {}),
       "Failed to decode attribute: "},
  };
  for (const auto& c : cases) {
    write_file(cert_->cert_path(), c.content);
    auto r = refresh();
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error().kind(), MIoTError::Kind::CryptoError) << c.name;
    EXPECT_THAT(r.error().text(), ::testing::StartsWith(c.prefix)) << c.name;
    EXPECT_EQ(read_file(cert_->cert_path()), c.content) << c.name;
  }
  EXPECT_EQ(sign_requests(), 0u);
}

TEST_F(CertTest, TamperedCaFileFailsEveryRefreshUntilRemoved) {
  ASSERT_TRUE(refresh().has_value());
  const fs::path ca = cert_->ca_path();
  std::string tampered = read_file(ca);
  tampered[100] = tampered[100] == 'A' ? 'B' : 'A';
  write_file(ca, tampered);
  for (int i = 0; i < 2; ++i) {
    auto r = refresh();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), MIoTError::Kind::CaError);
    EXPECT_EQ(read_file(ca), tampered);
  }
  EXPECT_EQ(logs_.count("ca cert hash not match"), 2u);
  EXPECT_EQ(logs_.count("refresh_user_cert error: CaError"), 2u);
  // The forced renewal checks the bundle the same way.
  auto forced = run_sync(refresh_user_cert_always(cert_, cloud_client_, kVirtualDid));
  ASSERT_FALSE(forced.has_value());
  EXPECT_EQ(logs_.count("refresh_user_cert_always: CaError"), 1u);
  fs::remove(ca);
  ASSERT_TRUE(refresh().has_value());
  EXPECT_EQ(read_file(ca), ca_bundle::CaBundle::embedded()->pem());
}

TEST_F(CertTest, CaFileThatCannotBeWrittenIsACaError) {
  fs::create_directories(data_ / "mijia");
  write_file(data_ / "mijia" / "cert", "a file where the directory should be");
  auto r = refresh();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), MIoTError::Kind::CaError);
  EXPECT_EQ(logs_.count_prefix("refresh_user_cert error: IoError"), 1u);
}

TEST_F(CertTest, ACrashBeforeTheRenameLeavesTheOldKey) {
  ASSERT_TRUE(refresh().has_value());
  const std::string key = read_file(cert_->key_path());
  // What a crash between writing and renaming leaves: a stray temporary file.
  const fs::path stray = cert_dir() / ("." + cert_->key_file_name() + ".tmp-deadbeef");
  write_file(stray, "-----BEGIN PRIVATE KEY-----\ntrunc");
  write_file(cert_->cert_path(), "");  // force a renewal
  ASSERT_TRUE(refresh().has_value());
  EXPECT_EQ(read_file(cert_->key_path()), key);
  EXPECT_EQ(read_file(stray), "-----BEGIN PRIVATE KEY-----\ntrunc");
  ASSERT_TRUE(run_sync(refresh_user_cert_always(cert_, cloud_client_, kVirtualDid)).has_value());
  EXPECT_EQ(read_file(cert_->key_path()), key);
  EXPECT_EQ(sign_requests(), 3u);
  EXPECT_EQ(logs_.count("refresh_user_cert_always success did: " + std::string(kVirtualDid)), 1u);
}

TEST_F(CertTest, KeyFilesThatAreNotKeysAreReportedNotReplaced) {
  struct Case {
    const char* name;
    std::string content;
    MIoTError::Kind kind;
    std::string prefix;
  };
  const Case cases[] = {
      {"not UTF-8", "\xff\xfe", MIoTError::Kind::Utf8Error, ""},
      {"text", "not a key", MIoTError::Kind::CryptoError, "Failed to parse key: "},
      {"traditional RSA block", sh("openssl genrsa -traditional 1024 2>/dev/null").output,
       MIoTError::Kind::CryptoError, "Failed to parse key: expected a PKCS#8"},
  };
  for (const auto& c : cases) {
    write_file(cert_->key_path(), c.content);
    auto r = refresh();
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error().kind(), c.kind) << c.name;
    EXPECT_THAT(r.error().text(), ::testing::StartsWith(c.prefix)) << c.name;
    EXPECT_EQ(read_file(cert_->key_path()), c.content) << c.name;
  }
  EXPECT_EQ(sign_requests(), 0u);
}

TEST_F(CertTest, CloudFailureKeepsTheNewKeyAndStoresNoCertificate) {
  fail_signing_ = true;
  auto r = refresh();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), MIoTError::Kind::HttpClientError);
  EXPECT_FALSE(read_file(cert_->key_path()).empty());
  EXPECT_FALSE(fs::exists(cert_->cert_path()));
  const std::string key = read_file(cert_->key_path());
  fail_signing_ = false;
  ASSERT_TRUE(refresh().has_value());
  EXPECT_EQ(read_file(cert_->key_path()), key);
}

TEST_F(CertTest, ConcurrentFirstRenewalsAgreeOnOneKey) {
  // Two renewals of a gateway without a key, as the daily check and the
  // management API might run them, end with one key and a certificate for it.
  std::vector<std::jthread> threads;
  for (int i = 0; i < 2; ++i)
    threads.emplace_back([&] { EXPECT_TRUE(run_sync(refresh_user_cert_always(cert_, cloud_client_, kVirtualDid))); });
  for (auto& t : threads) t.join();
  write_file(work_ / "key.pem", read_file(cert_->key_path()));
  const std::string stored = sh("openssl pkey -in " + (work_ / "key.pem").string() + " -pubout").output;
  EXPECT_EQ(sh("openssl x509 -in " + cert_->cert_path() + " -noout -pubkey").output, stored);
  // Both asked for a certificate of the stored key: whichever certificate
  // lands last fits it.
  ASSERT_EQ(sign_requests(), 2u);
  for (std::size_t i = 0; i < 2; ++i)
    EXPECT_EQ(sh("openssl req -in " + csr_file(i).string() + " -noout -pubkey").output, stored) << i;
}

TEST_F(CertTest, ConfiguredBundleReplacesTheEmbeddedOne) {
  const std::string pem = simple_cert(0, 4'000'000'000);
  write_file(work_ / "real_ca.pem", pem);
  auto bundle = ca_bundle::CaBundle::from_file((work_ / "real_ca.pem").string());
  ASSERT_TRUE(bundle.has_value());
  EXPECT_EQ((*bundle)->sha256_hex(), ca_bundle::sha256_hex(pem));
  auto cert = make_cert(*bundle);
  auto content = run_sync(cert->verify_ca_cert_async());
  ASSERT_TRUE(content.has_value());
  EXPECT_EQ(*content, pem);
  EXPECT_EQ(read_file(cert->ca_path()), pem);
  // The embedded bundle's check now fails against the file on disk.
  EXPECT_EQ(run_sync(cert_->verify_ca_cert_async()).error().kind(), MIoTError::Kind::CaError);

  write_file(work_ / "junk.pem", "junk");
  auto junk = ca_bundle::CaBundle::from_file((work_ / "junk.pem").string());
  ASSERT_FALSE(junk.has_value());
  EXPECT_THAT(junk.error().to_string(), HasSubstr("[mijia].mihome_ca_file"));
  EXPECT_FALSE(ca_bundle::CaBundle::from_file((work_ / "missing.pem").string()).has_value());
}

TEST(CaBundle, EmbeddedBundleIsTwoP256CaCertificatesWithItsDigest) {
  const auto bundle = ca_bundle::CaBundle::embedded();
  EXPECT_EQ(bundle->sha256_hex(), ca_bundle::sha256_hex(bundle->pem()));
  EXPECT_EQ(bundle->sha256_hex().size(), 64u);
  BIO* bio = BIO_new_mem_buf(bundle->pem().data(), static_cast<int>(bundle->pem().size()));
  std::vector<X509*> certs;
  while (X509* x = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) certs.push_back(x);
  BIO_free(bio);
  ASSERT_EQ(certs.size(), 2u);
  for (X509* x : certs) {
    EXPECT_EQ(X509_check_ca(x), 1);
    EVP_PKEY* key = X509_get0_pubkey(x);
    char group[64] = {};
    EVP_PKEY_get_group_name(key, group, sizeof group, nullptr);
    EXPECT_STREQ(group, "prime256v1");
    EXPECT_EQ(X509_get_signature_nid(x), NID_ecdsa_with_SHA256);
  }
  EXPECT_EQ(X509_check_issued(certs[0], certs[1]), X509_V_OK);  // the second is issued by the root
  EXPECT_TRUE(bundle->pem().ends_with("-----END CERTIFICATE-----\n"));
  for (X509* x : certs) X509_free(x);
}

TEST(CertUtils, ExtractCertInfoNamesEveryAttribute) {
  const auto pem = make_cert_pem(1'800'000'000, 1'800'086'400,
                                 {{NID_countryName, V_ASN1_PRINTABLESTRING, "CN"},
                                  {NID_stateOrProvinceName, V_ASN1_UTF8STRING, "北京"},
                                  {NID_localityName, V_ASN1_UTF8STRING, "L"},
                                  {NID_organizationName, V_ASN1_UTF8STRING, "O1"},
                                  {NID_organizationName, V_ASN1_UTF8STRING, "O2"},
                                  {NID_organizationalUnitName, V_ASN1_UTF8STRING, "OU"},
                                  {NID_commonName, V_ASN1_UTF8STRING, "CN"},
                                  {NID_pkcs9_emailAddress, V_ASN1_IA5STRING, "a@b"}},
                                 {{NID_countryName, V_ASN1_PRINTABLESTRING, "CN"},
                                  {NID_commonName, V_ASN1_UTF8STRING, "Root"},
                                  {NID_domainComponent, V_ASN1_IA5STRING, "mi"}});
  auto cert = utils::parse_pem_x509(pem);
  ASSERT_TRUE(cert.has_value());
  auto info = utils::extract_cert_info(**cert);
  ASSERT_TRUE(info.has_value()) << info.error().to_string();
  const utils::CertInfo expected = {
      {"countryName", "CN"},       {"stateOrProvinceName", "北京"},  {"localityName", "L"},
      {"organizationName", "O2"},  {"organizationalUnitName", "OU"}, {"commonName", "CN"},
      {"issuerCountryName", "CN"}, {"issuerCommonName", "Root"},     {"issuer0.9.2342.19200300.100.1.25", "mi"},
      {"serialNumber", "0a:1b"},   {"notBefore", "2027-01-15T08:00:00+00:00"},
      {"notAfter", "2027-01-16T08:00:00+00:00"},
  };
  EXPECT_EQ(*info, expected);
  EXPECT_EQ(utils::calculate_remaining_time(**cert, 1'800'000'000), 86'400);
  EXPECT_EQ(utils::calculate_remaining_time(**cert, 1'799'999'999), 0);
  EXPECT_EQ(utils::calculate_remaining_time(**cert, 1'800'086'401), 0);
}

TEST(CloudServer, OnlyRegionCodesEnterFileNamesOrTheStore) {
  const std::pair<std::string, bool> cases[] = {
      {"cn", true},  {"de", true},   {"sg1", true},        {"abcdefgh", true}, {"", false},
      {"CN", false}, {"c/n", false}, {"../x", false},      {"abcdefghi", false},
      {"c n", false}, {"c:n", false}, {std::string("c\0n", 3), false}, {"c\\n", false},
  };
  TempDir dir;
  auto conn = testing::migrated_memory_store();
  auto repos = db::make_mijia_repository(conn);
  for (const auto& [value, ok] : cases) {
    auto cert = miot_cert::MiotCert::create(FileMiotStorage(dir.path().string()), 1, "1", value);
    EXPECT_EQ(cert.has_value(), ok) << value;
    if (!ok) {
      EXPECT_THAT(cert.error().to_string(), HasSubstr("`cloud_server`")) << value;
    }
    gw::Model row;
    row.virtual_did = "v" + std::to_string(std::hash<std::string>{}(value));
    row.cloud_server = value;
    auto inserted = repos->gateway.insert(row);
    EXPECT_EQ(inserted.has_value(), ok) << value;
  }
  // A row written around the repository is refused when read, naming the field.
  {
    auto lease = conn.acquire();
    ASSERT_TRUE(lease.has_value());
    lease->db().exec("INSERT INTO mijia_gateway (virtual_did, created_at, updated_at, uid, disabled, status, connect_type, "
            "uuid, cloud_server, state) VALUES ('bad', '2026-01-01T00:00:00+00:00', '2026-01-01T00:00:00+00:00', 0, 0, "
            "'Init', 'Local', 'u', 'cn/../../etc', 's')");
  }
  auto read = repos->gateway.find_by_virtual_did("bad");
  ASSERT_FALSE(read.has_value());
  EXPECT_THAT(read.error().to_string(), HasSubstr("cloud_server"));
}

TEST(FileMiotStorage, PathsLoadAndAtomicSave) {
  TempDir dir;
  FileMiotStorage storage((dir / "mijia").string());
  EXPECT_EQ(storage.gen_storage_path("spec", "a.json"), (dir / "mijia" / "spec" / "a.json").string());
  auto missing = run_sync(storage.load_file(storage.gen_storage_path("x", "y")));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().to_string(), MIoTError::storage_error("read file error").to_string());
  const auto path = storage.gen_storage_path("deep/er", "f");
  ASSERT_TRUE(run_sync(storage.save_file(path, "one")).has_value());
  ASSERT_TRUE(run_sync(storage.save_file(path, "two")).has_value());
  EXPECT_EQ(run_sync(storage.load_file(path)).value(), "two");
  EXPECT_EQ(mode_of(path), 0666u & ~[] { mode_t m = ::umask(0); ::umask(m); return m; }());
  // No replacing when asked not to.
  auto refused = run_sync(storage.save_file(path, "three", {.replace = false}));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), MIoTError::Kind::IoError);
  EXPECT_EQ(read_file(path), "two");
  // A parent that is a file cannot become a directory.
  auto blocked = run_sync(storage.save_file(path + "/child", "x"));
  ASSERT_FALSE(blocked.has_value());
  EXPECT_EQ(blocked.error().kind(), MIoTError::Kind::IoError);
  // A temporary file that cannot be created is the create error, logged.
  LogCapture logs;
  auto too_long = run_sync(storage.save_file(storage.gen_storage_path("d", std::string(250, 'n')), "x"));
  ASSERT_FALSE(too_long.has_value());
  EXPECT_EQ(too_long.error().kind(), MIoTError::Kind::StorageError);
  EXPECT_THAT(too_long.error().text(), ::testing::StartsWith("create file error: Os { code: 36,"));
  EXPECT_EQ(logs.count_prefix("create file error: "), 1u);
  // A directory is opened but cannot be read: the read error passes on.
  auto dir_read = run_sync(storage.load_file(storage.gen_storage_path("deep", "er")));
  ASSERT_FALSE(dir_read.has_value());
  EXPECT_EQ(dir_read.error().kind(), MIoTError::Kind::IoError);
}

}  // namespace
}  // namespace qarno::mijia::cert
