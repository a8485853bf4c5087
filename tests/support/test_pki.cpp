/*
 * Makes test certificates by running the openssl command through the shell. make_test_pki creates
 * the CA and keeps its ca.key beside ca.pem. sign_client_csr, make_server_cert and
 * make_client_cert find that key through the parent directory of `ca_cert`, so that directory must
 * still exist when they run. Each command's output is discarded, and run turns any nonzero exit
 * status into an exception.
 */
#include "tests/support/test_pki.hpp"

#include "tests/support/temp_dir.hpp"

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <stdexcept>

namespace qarno::testing {

namespace fs = std::filesystem;

namespace {

void run(const std::string& cmd, const char* what) {
  if (std::system(cmd.c_str()) != 0) throw std::runtime_error(std::string("openssl failed to ") + what);
}

// Single quotes make the shell take spaces in a path literally.
std::string quoted(const fs::path& p) { return "'" + p.string() + "'"; }

}  // namespace

TestPki make_test_pki(const fs::path& dir, const std::string& subject_alt_names) {
  fs::create_directories(dir);
  TestPki pki{dir / "ca.pem", dir / "server.pem", dir / "server.key"};
  auto d = dir.string();
  // Extensions for the server certificate, applied through -extfile when the CA signs it. CA:FALSE
  // keeps the certificate from acting as a CA.
  std::ofstream(dir / "ext.cnf") << "subjectAltName=" << subject_alt_names << "\n"
                                    "basicConstraints=CA:FALSE\n";
  // Three openssl steps joined by &&, so the first failure ends the chain with a nonzero status.
  // First comes a self-signed CA (ca.key, ca.pem), then a server key with its request, then that
  // request signed by the CA using ext.cnf. -CAcreateserial writes a serial file next to the CA.
  std::string cmd =
      "cd '" + d + "' && "
      "openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 2 -subj '/CN=Qarno Test CA' "
      "-addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign >/dev/null 2>&1 && "
      "openssl req -newkey rsa:2048 -nodes -keyout server.key -out server.csr -subj '/CN=localhost' "
      ">/dev/null 2>&1 && "
      "openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out server.pem -days 2 "
      "-extfile ext.cnf >/dev/null 2>&1";
  run(cmd, "make the test PKI");
  return pki;
}

std::string sign_client_csr(const TestPki& pki, const std::string& csr_pem, int days) {
  // Gives each client certificate a distinct serial within the process (1000, 1001, …). The
  // counter is atomic because tests on several threads may sign at once.
  static std::atomic<int> counter{0};
  // The request and the certificate exist only in this TempDir, which is removed on return. The
  // PEM text is read back before that happens.
  TempDir work;
  const auto csr = work / "client.csr";
  const auto cert = work / "client.pem";
  write_file(csr, csr_pem);
  const auto ca_dir = pki.ca_cert.parent_path();
  // -not_before/-not_after do not exist in openssl 3.0's x509; an expired
  // certificate is made by signing with a negative day count.
  std::string cmd = "openssl x509 -req -in " + quoted(csr) + " -CA " + quoted(pki.ca_cert) + " -CAkey " +
                    quoted(ca_dir / "ca.key") + " -set_serial " + std::to_string(1000 + counter++) + " -days " +
                    std::to_string(days) + " -out " + quoted(cert) + " >/dev/null 2>&1";
  run(cmd, "sign a client CSR");
  return read_file(cert);
}

TestPki make_server_cert(const TestPki& pki, const fs::path& dir, const std::string& name,
                         const std::string& subject_alt_names, int days) {
  // Server serials start at 5000, so they stay apart from the client serials above while fewer
  // than 4000 clients are signed.
  static std::atomic<int> counter{0};
  fs::create_directories(dir);
  // A copy of `pki`: ca_cert is kept, and only the server certificate and key are replaced.
  TestPki out = pki;
  out.server_cert = dir / (name + ".pem");
  out.server_key = dir / (name + ".key");
  const auto csr = dir / (name + ".csr");
  const auto ext = dir / (name + ".cnf");
  // A separate extension file per `name` keeps several certificates made in one directory from
  // sharing or overwriting each other's names.
  std::ofstream(ext) << "subjectAltName=" << subject_alt_names << "\nbasicConstraints=CA:FALSE\n";
  const auto ca_dir = pki.ca_cert.parent_path();
  // -days takes a negative count (an expired certificate); req -x509 would not.
  run("openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout " + quoted(out.server_key) +
          " -out " + quoted(csr) + " -subj '/CN=Qarno Test Server' >/dev/null 2>&1 && openssl x509 -req -in " +
          quoted(csr) + " -CA " + quoted(pki.ca_cert) + " -CAkey " + quoted(ca_dir / "ca.key") + " -set_serial " +
          std::to_string(5000 + counter++) + " -days " + std::to_string(days) + " -extfile " + quoted(ext) +
          " -out " + quoted(out.server_cert) + " >/dev/null 2>&1",
      "make a server certificate");
  return out;
}

TestClientCert make_client_cert(const TestPki& pki, const fs::path& dir, const std::string& name,
                                const std::string& common_name) {
  fs::create_directories(dir);
  TestClientCert out{dir / (name + ".pem"), dir / (name + ".key")};
  const auto csr = dir / (name + ".csr");
  // `common_name` is placed inside the quoted -subj argument. The key and request are written to
  // `dir`.
  run("openssl req -newkey rsa:2048 -nodes -keyout " + quoted(out.key) + " -out " + quoted(csr) + " -subj '/CN=" +
          common_name + "' >/dev/null 2>&1",
      "make a client key");
  // The request is signed through sign_client_csr with its default of 2 days.
  write_file(out.cert, sign_client_csr(pki, read_file(csr)));
  return out;
}

}  // namespace qarno::testing
