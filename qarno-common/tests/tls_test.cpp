// The set-up half of the TLS policy: which trust stores and client
// certificates a context is built from. What a built context accepts from a
// server is tested with each client against real servers (HTTP client,
// WebSocket transport, Mi Home MQTT).

#include "qarno-common/src/tls.hpp"

#include "qarno-common/tests/test_support.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/test_pki.hpp"

#include <gtest/gtest.h>

namespace qarno::common::tls {
namespace {

using qarno::common::testing::ScopedEnv;

// One row of the trust-store table. Unset environment fields leave the variable unset for that
// row. An empty error means the context must be built; otherwise the error must start with that
// text.
struct StoreCase {
  const char* name;
  std::optional<std::string> cert_file_env;  // SSL_CERT_FILE; none: unset
  std::optional<std::string> cert_dir_env;   // SSL_CERT_DIR; none: unset
  TlsClientOptions options;
  std::string error;  // empty: built; else the start of the error
};

// Both environment variables and extra_ca_file are covered. The PEM file with a non-base64 body
// and the empty file exist but give no certificate, so they fail on loading rather than on
// opening.
TEST(TlsPolicy, ATrustStoreThatIsNamedButCannotBeLoadedFailsTheSetUp) {
  qarno::testing::TempDir dir;
  auto pki = qarno::testing::make_test_pki(dir.path() / "pki");
  const auto missing = (dir.path() / "missing.pem").string();
  const auto garbage = (dir.path() / "garbage.pem").string();
  qarno::testing::write_file(garbage, "-----BEGIN CERTIFICATE-----\nnot base64\n-----END CERTIFICATE-----\n");
  const auto empty = (dir.path() / "empty.pem").string();
  qarno::testing::write_file(empty, "");
  const auto ca = pki.ca_cert.string();
  TlsClientOptions accept_any;
  // In the last row SSL_CERT_FILE names a missing file and the context is still built. In this
  // mode no trust store is loaded at all.
  accept_any.server_check = ServerCheck::AcceptAnyCertificate;

  // For the files that exist but cannot be read, only the prefix up to the colon is fixed, because
  // the rest is the TLS library's own reason.
  const StoreCase cases[] = {
      {"the default system store", std::nullopt, std::nullopt, {}, ""},
      {"a named system store file", ca, std::nullopt, {}, ""},
      {"a missing system store file", missing, std::nullopt, {},
       "cannot load the system trust store " + missing + ": no such file"},
      {"an unreadable system store file", garbage, std::nullopt, {}, "cannot load the system trust store " + garbage + ": "},
      {"a missing system store directory", ca, dir.path().string() + "/nowhere", {},
       "cannot load the system trust store " + dir.path().string() + "/nowhere: no such directory"},
      {"an extra CA file", std::nullopt, std::nullopt, {.extra_ca_file = pki.ca_cert}, ""},
      {"a missing extra CA file", std::nullopt, std::nullopt, {.extra_ca_file = missing},
       "cannot load CA file " + missing + ": no such file"},
      {"an extra CA file without a certificate", std::nullopt, std::nullopt, {.extra_ca_file = empty},
       "cannot load CA file " + empty + ": "},
      {"no store needed to accept any certificate", missing, std::nullopt, accept_any, ""},
  };
  for (const auto& c : cases) {
    // Each ScopedEnv restores its variable at the end of the iteration, so no row's environment
    // reaches the next.
    ScopedEnv file("SSL_CERT_FILE", c.cert_file_env);
    ScopedEnv dirs("SSL_CERT_DIR", c.cert_dir_env);
    auto made = make_client_context(c.options);
    if (c.error.empty()) {
      EXPECT_TRUE(made.has_value()) << c.name << ": " << made.error();
    } else {
      ASSERT_FALSE(made.has_value()) << c.name;
      // rfind with position 0 tests whether the error starts with the expected text.
      EXPECT_EQ(made.error().rfind(c.error, 0), 0u) << c.name << ": " << made.error();
    }
  }
}

TEST(TlsPolicy, AClientCertificateMustLoadAndMatchItsKey) {
  qarno::testing::TempDir dir;
  auto pki = qarno::testing::make_test_pki(dir.path() / "pki");
  // Both certificates come from the same test CA. The other key is therefore valid in itself and
  // fails only because it does not match.
  auto mine = qarno::testing::make_client_cert(pki, dir.path(), "mine", "mips.1");
  auto other = qarno::testing::make_client_cert(pki, dir.path(), "other", "mips.2");
  const auto cert = qarno::testing::read_file(mine.cert);
  const auto key = qarno::testing::read_file(mine.key);
  // The certificate and key are given as PEM text, not paths, so the strings "no certificate" and
  // "no key" test failed loading.
  const std::pair<ClientCertificate, std::string> cases[] = {
      {{cert, key}, ""},
      {{"no certificate", key}, "cannot load the client certificate: "},
      {{cert, "no key"}, "cannot load the client key: "},
      {{cert, qarno::testing::read_file(other.key)}, "the client key does not match its certificate: "},
  };
  for (const auto& [certificate, error] : cases) {
    TlsClientOptions options;
    // Accepting any server certificate keeps trust stores out of this test, so only the client
    // certificate and key decide the result.
    options.server_check = ServerCheck::AcceptAnyCertificate;
    options.client_certificate = certificate;
    auto made = make_client_context(options);
    if (error.empty()) {
      EXPECT_TRUE(made.has_value()) << made.error();
    } else {
      ASSERT_FALSE(made.has_value()) << error;
      EXPECT_EQ(made.error().rfind(error, 0), 0u) << made.error();
    }
  }
}

}  // namespace
}  // namespace qarno::common::tls
