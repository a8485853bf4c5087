#pragma once
// Test support: certificates made with the openssl command, for local
// servers that play outside services over TLS (HTTPS, MQTT over TLS).

#include <filesystem>
#include <string>

namespace qarno::testing {

// A CA and a server certificate signed by it.
struct TestPki {
  std::filesystem::path ca_cert;
  std::filesystem::path server_cert;
  std::filesystem::path server_key;
};

// Makes them in `dir` (created when missing); `subject_alt_names` in
// openssl's form.
TestPki make_test_pki(const std::filesystem::path& dir,
                      const std::string& subject_alt_names = "DNS:localhost,IP:127.0.0.1");

// A further server certificate signed by the CA of `pki`, for
// `subject_alt_names` (openssl's form), valid for `days` from now
// (negative: already expired), written to `<dir>/<name>.pem` and
// `<dir>/<name>.key`. Its subject names no host, so only the alternative
// names can match. Answers `pki` with this certificate and key as the
// server's.
TestPki make_server_cert(const TestPki& pki, const std::filesystem::path& dir, const std::string& name,
                         const std::string& subject_alt_names, int days = 2);

// Signs a PKCS#10 request (PEM text) with the CA of `pki` as a client
// certificate valid for `days` (from now; negative: already expired) and
// answers the certificate's PEM text. Throws when openssl refuses.
std::string sign_client_csr(const TestPki& pki, const std::string& csr_pem, int days = 2);

// A new RSA key and a client certificate for `common_name` signed by the CA
// of `pki`, written to `<dir>/<name>.key` and `<dir>/<name>.pem`.
struct TestClientCert {
  std::filesystem::path cert;
  std::filesystem::path key;
};
TestClientCert make_client_cert(const TestPki& pki, const std::filesystem::path& dir, const std::string& name,
                                const std::string& common_name);

}  // namespace qarno::testing
