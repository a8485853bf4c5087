/*
 * Builds OpenSSL client contexts from TlsClientOptions and prepares the connections made from
 * them. make_client_context creates the context, sets the protocol floor, the signature schemes,
 * the server check and an optional client certificate, and turns OpenSSL failures into texts.
 * prepare then sets SNI and, with Verify, the expected name on one SSL. pin_host instead stores
 * the name in the context's ex-data slot and installs send_pinned_name, which rewrites SNI at each
 * connection's first handshake. OpenSSL's error queue is per thread, so set-up clears it before
 * and after.
 */
#include "qarno-common/src/tls.hpp"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstdlib>
#include <system_error>

namespace qarno::common::tls {

namespace {

namespace fs = std::filesystem;

// The reason of the earliest error in OpenSSL's queue (the root cause; the
// later ones only say who passed it on), or `fallback`; the queue is
// emptied.
std::string take_reason(const char* fallback) {
  // ERR_get_error pops the oldest entry; the clear that follows drops the rest, so they cannot be
  // taken for a later call's cause.
  const unsigned long first = ERR_get_error();
  ERR_clear_error();
  const char* reason = first ? ERR_reason_error_string(first) : nullptr;
  return reason ? reason : fallback;
}

// An empty variable counts as unset, so SSL_CERT_FILE="" falls back to the default instead of
// naming the file "".
const char* env(const char* name) {
  const char* value = std::getenv(name);
  return value && *value ? value : nullptr;
}

// The system store into `store`: OpenSSL's default file and directories,
// or those SSL_CERT_FILE and SSL_CERT_DIR name. An absent default is no
// store; a named one that is absent, or any that cannot be loaded, is an
// error.
tl::expected<void, std::string> load_system_store(X509_STORE* store) {
  const char* file_env = env(X509_get_default_cert_file_env());
  const char* dir_env = env(X509_get_default_cert_dir_env());
  const std::string file = file_env ? file_env : X509_get_default_cert_file();
  const std::string dirs = dir_env ? dir_env : X509_get_default_cert_dir();
  std::error_code ec;
  // A filesystem error sets ec and counts as absent rather than throwing.
  if (fs::exists(file, ec)) {
    if (X509_STORE_load_file(store, file.c_str()) != 1)
      return tl::unexpected("cannot load the system trust store " + file + ": " + take_reason("unreadable"));
  } else if (file_env) {
    return tl::unexpected("cannot load the system trust store " + file + ": no such file");
  }
  // Splits the directory list on ':'; running while from <= size also handles the segment after
  // the last colon. Example: "/a::/b" gives "/a", "" (skipped) and "/b"; an empty list yields one
  // empty segment and loads nothing.
  std::size_t from = 0;
  while (from <= dirs.size()) {
    const std::size_t to = std::min(dirs.find(':', from), dirs.size());
    const std::string dir = dirs.substr(from, to - from);
    from = to + 1;
    if (dir.empty()) continue;
    if (fs::is_directory(dir, ec)) {
      if (X509_STORE_load_path(store, dir.c_str()) != 1)
        return tl::unexpected("cannot load the system trust store " + dir + ": " + take_reason("unreadable"));
    } else if (dir_env) {
      return tl::unexpected("cannot load the system trust store " + dir + ": no such directory");
    }
  }
  return {};
}

tl::expected<void, std::string> load_extra_ca(X509_STORE* store, const fs::path& file) {
  std::error_code ec;
  // Checked first so that a missing path gets a plain message rather than OpenSSL's reason.
  if (!fs::is_regular_file(file, ec)) return tl::unexpected("cannot load CA file " + file.string() + ": no such file");
  // Fails as well for a file that holds no certificate at all.
  if (X509_STORE_load_file(store, file.c_str()) != 1)
    return tl::unexpected("cannot load CA file " + file.string() + ": " + take_reason("no certificate"));
  return {};
}

tl::expected<void, std::string> use_client_certificate(SSL_CTX* ctx, const ClientCertificate& certificate) {
  // A read-only memory BIO over the PEM text; only the first certificate in it is read.
  std::unique_ptr<BIO, decltype(&BIO_free)> cert_bio(
      BIO_new_mem_buf(certificate.cert_pem.data(), static_cast<int>(certificate.cert_pem.size())), BIO_free);
  std::unique_ptr<X509, decltype(&X509_free)> cert(
      cert_bio ? PEM_read_bio_X509(cert_bio.get(), nullptr, nullptr, nullptr) : nullptr, X509_free);
  if (!cert || SSL_CTX_use_certificate(ctx, cert.get()) != 1)
    return tl::unexpected("cannot load the client certificate: " + take_reason("no certificate"));
  std::unique_ptr<BIO, decltype(&BIO_free)> key_bio(
      BIO_new_mem_buf(certificate.key_pem.data(), static_cast<int>(certificate.key_pem.size())), BIO_free);
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      key_bio ? PEM_read_bio_PrivateKey(key_bio.get(), nullptr, nullptr, nullptr) : nullptr, EVP_PKEY_free);
  if (!key) return tl::unexpected("cannot load the client key: " + take_reason("no key"));
  // SSL_CTX_check_private_key compares the key with the certificate installed above, so the
  // certificate must be set first.
  if (SSL_CTX_use_PrivateKey(ctx, key.get()) != 1 || SSL_CTX_check_private_key(ctx) != 1)
    return tl::unexpected("the client key does not match its certificate: " + take_reason("mismatch"));
  return {};
}

bool is_ip_literal(const std::string& host) {
  // Large enough for either address family; the parsed bytes are not used.
  unsigned char address[sizeof(in6_addr)];
  return inet_pton(AF_INET, host.c_str(), address) == 1 || inet_pton(AF_INET6, host.c_str(), address) == 1;
}

// The name a certificate must carry, in `param`.
tl::expected<void, std::string> expect_name(X509_VERIFY_PARAM* param, const std::string& host, bool ip_literal) {
  // A wildcard then matches only as the whole left-most label.
  X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  // An IP literal is set as an address, so it matches the certificate's IP entries only.
  const int ok = ip_literal ? X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str())
                            : X509_VERIFY_PARAM_set1_host(param, host.c_str(), host.size());
  if (ok != 1) {
    ERR_clear_error();
    return tl::unexpected("TLS: cannot set the expected host name " + host);
  }
  return {};
}

// The ex-data slot of a context that holds the pinned server name (empty
// for an IP literal: no SNI).
int pinned_name_index() {
  // The function-local static allocates the slot once per process; the free callback deletes the
  // pinned string when a context is freed.
  static const int index = SSL_CTX_get_ex_new_index(
      0, nullptr, nullptr, nullptr,
      [](void*, void* ptr, CRYPTO_EX_DATA*, int, long, void*) { delete static_cast<std::string*>(ptr); });
  return index;
}

// Before the ClientHello of a connection's first handshake is built, the
// pinned name replaces whatever SNI the library set.
void send_pinned_name(const SSL* ssl, int where, int) {
  // SSL_in_before holds only before the first handshake, so renegotiations keep their SNI.
  if (!(where & SSL_CB_HANDSHAKE_START) || !SSL_in_before(ssl)) return;
  auto* name = static_cast<std::string*>(SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), pinned_name_index()));
  if (!name) return;
  const char* sni = name->empty() ? nullptr : name->c_str();
  // A null name clears any SNI, which an IP literal needs; the const_cast is there because the
  // info callback only receives a const SSL.
  SSL_set_tlsext_host_name(const_cast<SSL*>(ssl), sni);
}

// Returning 1 reports the chain as verified without looking at it.
int accept_any_certificate(X509_STORE_CTX*, void*) { return 1; }

}  // namespace

tl::expected<ClientContext, std::string> make_client_context(const TlsClientOptions& options) {
  // Drops errors left on this thread by earlier calls, so take_reason reports this set-up's cause.
  ERR_clear_error();
  std::shared_ptr<SSL_CTX> ctx(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
  if (!ctx) return tl::unexpected("TLS set-up failed: " + take_reason("out of memory"));
  SSL_CTX* raw = ctx.get();
  // Turns on OpenSSL's interoperability workarounds and never negotiates compression.
  SSL_CTX_set_options(raw, SSL_OP_ALL | SSL_OP_NO_COMPRESSION);
  if (SSL_CTX_set_min_proto_version(raw, TLS1_2_VERSION) != 1)
    return tl::unexpected("TLS set-up failed: " + take_reason("TLS 1.2 refused"));

  if (!options.signature_schemes.empty()) {
    std::string list;
    // Joins the names with ':', e.g. {"ecdsa_secp256r1_sha256", "rsa_pss_rsae_sha256"} becomes
    // "ecdsa_secp256r1_sha256:rsa_pss_rsae_sha256".
    for (const auto& scheme : options.signature_schemes) list += (list.empty() ? "" : ":") + scheme;
    if (SSL_CTX_set1_sigalgs_list(raw, list.c_str()) != 1)
      return tl::unexpected("TLS set-up failed: signature schemes refused: " + take_reason(list.c_str()));
  }

  switch (options.server_check) {
    case ServerCheck::Verify: {
      X509_STORE* store = SSL_CTX_get_cert_store(raw);
      if (auto loaded = load_system_store(store); !loaded) return tl::unexpected(loaded.error());
      if (options.extra_ca_file) {
        if (auto loaded = load_extra_ca(store, *options.extra_ca_file); !loaded) return tl::unexpected(loaded.error());
      }
      // With no callback, a chain or name that fails verification aborts the handshake.
      SSL_CTX_set_verify(raw, SSL_VERIFY_PEER, nullptr);
      X509_VERIFY_PARAM_set_hostflags(SSL_CTX_get0_param(raw), X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
      break;
    }
    case ServerCheck::AcceptAnyCertificate:
      // SSL_VERIFY_PEER still makes libssl ask for the certificate whose key
      // must verify the handshake signature; the callback stands in for the
      // chain check.
      SSL_CTX_set_verify(raw, SSL_VERIFY_PEER, nullptr);
      SSL_CTX_set_cert_verify_callback(raw, &accept_any_certificate, nullptr);
      break;
  }

  if (options.client_certificate) {
    if (auto used = use_client_certificate(raw, *options.client_certificate); !used)
      return tl::unexpected(used.error());
  }
  // Leaves the queue empty on success, so later OpenSSL calls on this thread start clean.
  ERR_clear_error();
  return ClientContext(std::move(ctx), options.server_check);
}

tl::expected<void, std::string> ClientContext::prepare(SSL* ssl, const std::string& host) const {
  if (host.empty()) return tl::unexpected(std::string("TLS: no host name"));
  const bool ip_literal = is_ip_literal(host);
  // SNI carries host names only, so it is set only when host is not an IP literal.
  if (!ip_literal && SSL_set_tlsext_host_name(ssl, host.c_str()) != 1) {
    ERR_clear_error();
    return tl::unexpected("TLS: cannot set the server name " + host);
  }
  // Under AcceptAnyCertificate no name is set, since the chain is not checked either.
  if (check_ != ServerCheck::Verify) return {};
  return expect_name(SSL_get0_param(ssl), host, ip_literal);
}

tl::expected<void, std::string> ClientContext::pin_host(const std::string& host) {
  if (host.empty()) return tl::unexpected(std::string("TLS: no host name"));
  const bool ip_literal = is_ip_literal(host);
  if (check_ == ServerCheck::Verify) {
    // The name set on the context's parameters is inherited by each SSL created afterwards, which
    // is why pin_host must come before the first connection.
    if (auto expected = expect_name(SSL_CTX_get0_param(ctx_.get()), host, ip_literal); !expected) return expected;
  }
  const int index = pinned_name_index();
  // A second call replaces the pinned name; the previous string is freed here, because setting the
  // slot only stores the new pointer.
  delete static_cast<std::string*>(SSL_CTX_get_ex_data(ctx_.get(), index));
  SSL_CTX_set_ex_data(ctx_.get(), index, new std::string(ip_literal ? "" : host));
  SSL_CTX_set_info_callback(ctx_.get(), &send_pinned_name);
  return {};
}

}  // namespace qarno::common::tls
