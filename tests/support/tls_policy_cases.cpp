/*
 * Builds one CA under `dir/ca`, then one server certificate for each row of a table with the row's
 * alternative names and validity. Each certificate is paired with the host the client dials and
 * whether a verifying client should accept it.
 */
#include "tests/support/tls_policy_cases.hpp"

namespace qarno::testing {

std::vector<TlsPolicyCase> make_tls_policy_cases(const std::filesystem::path& dir, const std::string& name,
                                                 bool ip_literals) {
  // For "h1.qarno.test": dot = 2, parent = ".qarno.test", partial = "h*.qarno.test". A name
  // without a dot makes substr(npos) throw std::out_of_range.
  const auto dot = name.find('.');
  const std::string parent = name.substr(dot);                    // ".qarno.test"
  const std::string partial = name.substr(0, 1) + "*" + parent;   // "h*.qarno.test"
  const auto ca = make_test_pki(dir / "ca");
  struct Row {
    const char* name;
    std::string alt_names;
    int days;
    std::string host;
    bool accepted;
  };
  std::vector<Row> rows = {
      {"certificate names the host", "DNS:" + name, 2, name, true},
      {"certificate expired", "DNS:" + name, -1, name, false},
      {"certificate names another host", "DNS:other" + parent, 2, name, false},
      {"whole-label wildcard", "DNS:*" + parent, 2, name, true},
      {"partial wildcard", "DNS:" + partial, 2, name, false},
      {"host name against an IP address only", "IP:127.0.0.1", 2, name, false},
  };
  // Both added rows serve the same address, once as an IP name and once as a DNS name. Only the IP
  // form may match a dialled IP literal.
  if (ip_literals) {
    rows.push_back({"IP literal against an IP address", "IP:127.0.0.1", 2, "127.0.0.1", true});
    rows.push_back({"IP literal against a DNS name that reads like it", "DNS:127.0.0.1", 2, "127.0.0.1", false});
  }
  std::vector<TlsPolicyCase> cases;
  int n = 0;
  for (const auto& row : rows) {
    // Files go straight into `dir` as server0, server1, … (six rows, or eight with `ip_literals`),
    // so every case has its own key and certificate.
    auto pki = make_server_cert(ca, dir, "server" + std::to_string(n++), row.alt_names, row.days);
    cases.push_back({row.name, std::move(pki), row.host, row.accepted});
  }
  return cases;
}

}  // namespace qarno::testing
