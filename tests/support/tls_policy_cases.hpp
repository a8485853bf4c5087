#pragma once
// Test support: the TLS policy that every verifying client of the hub
// follows (qarno-common/src/tls.hpp), as a table each client's tests run
// against servers of their own kind. Every case has its own server
// certificate, all signed by one test CA, and names the host the client
// dials.

#include "tests/support/test_pki.hpp"

#include <filesystem>
#include <string>
#include <vector>

namespace qarno::testing {

struct TlsPolicyCase {
  std::string name;
  TestPki pki;       // trust its CA; serve its server certificate and key
  std::string host;  // what the client dials: a name pointed at 127.0.0.1, or 127.0.0.1
  bool accepted = false;
};

// `name` is a host name of three labels or more that the client under test
// resolves to 127.0.0.1 (a stub resolver, a connect address). With
// `ip_literals`, also the cases that dial 127.0.0.1 itself.
std::vector<TlsPolicyCase> make_tls_policy_cases(const std::filesystem::path& dir, const std::string& name,
                                                 bool ip_literals = true);

}  // namespace qarno::testing
