/*
 * Builds OpenSSL client contexts for MQTT over TLS, each refusing versions below TLS 1.2 and held
 * by an `SslContextPtr` that frees it. The verified context checks the broker certificate against
 * the system store, an optional extra CA file and the given host name. It also stores that name in
 * the context's ex-data, so an info callback can send it as SNI when each handshake starts. The
 * gateway context installs the given verifier and loads a PEM client certificate and key that must
 * match. Both clear the OpenSSL error queue first and last, so a failure's text comes from this
 * call only.
 */
#include "integration/qarno-mijia/src/client/mqtt/tls.hpp"

#include "integration/qarno-mijia/src/cert/openssl_util.hpp"
#include "qarno-common/src/log.hpp"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <cstring>
#include <mutex>

namespace qarno::mijia::client::mqtt::tls {

namespace {

constexpr std::string_view kLogTarget = "qarno_mijia::client::mqtt::tls";

std::string openssl_errors() { return cert::openssl_util::take_error_text("unknown TLS error"); }

// The ex-data slot of a context that holds the name to send as SNI.
int server_name_index() {
  // Allocated once per process; the free callback deletes the string stored by
  // `verified_client_context` when the context is freed.
  static const int index = SSL_CTX_get_ex_new_index(
      0, nullptr, nullptr, nullptr,
      [](void*, void* ptr, CRYPTO_EX_DATA*, int, long, void*) { delete static_cast<std::string*>(ptr); });
  return index;
}

// libmosquitto names the address it connects to as SNI; at the start of the
// handshake, before the ClientHello is built, the broker's name replaces it.
void send_server_name(const SSL* ssl, int where, int) {
  // The info callback fires at many points of a connection; only the start of a handshake sets the
  // name.
  if (!(where & SSL_CB_HANDSHAKE_START)) return;
  auto* ctx = SSL_get_SSL_CTX(ssl);
  if (auto* name = static_cast<std::string*>(SSL_CTX_get_ex_data(ctx, server_name_index())))
    SSL_set_tlsext_host_name(const_cast<SSL*>(ssl), name->c_str());
}

SslContextPtr own(SSL_CTX* ctx, std::shared_ptr<const void> keep = nullptr) {
  // `keep` lives in the deleter, so the object it holds stays alive until the context has been
  // freed.
  return SslContextPtr(ctx, [keep = std::move(keep)](SSL_CTX* c) { SSL_CTX_free(c); });
}

SSL_CTX* new_client_context() {
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  if (ctx) SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  return ctx;
}

}  // namespace

tl::expected<SslContextPtr, std::string> verified_client_context(const std::string& server_name,
                                                                const std::optional<std::string>& extra_ca_file) {
  ERR_clear_error();
  SSL_CTX* raw = new_client_context();
  if (!raw) return tl::unexpected(openssl_errors());
  auto ctx = own(raw);
  // Only a warning: an extra CA file can still supply the trust anchors.
  if (SSL_CTX_set_default_verify_paths(raw) != 1)
    QLOG_WARN(kLogTarget, "系统证书库加载失败: {}", openssl_errors());
  // An unreadable extra CA file is fatal; `ctx` frees the context on this return.
  if (extra_ca_file && SSL_CTX_load_verify_locations(raw, extra_ca_file->c_str(), nullptr) != 1)
    return tl::unexpected("cannot load CA file " + *extra_ca_file + ": " + openssl_errors());
  SSL_CTX_set_verify(raw, SSL_VERIFY_PEER, nullptr);
  if (X509_VERIFY_PARAM_set1_host(SSL_CTX_get0_param(raw), server_name.c_str(), server_name.size()) != 1)
    return tl::unexpected("invalid server name " + server_name);
  // The context takes ownership of the string; the ex-data free callback releases it.
  SSL_CTX_set_ex_data(raw, server_name_index(), new std::string(server_name));
  SSL_CTX_set_info_callback(raw, &send_server_name);
  ERR_clear_error();
  return ctx;
}

tl::expected<SslContextPtr, std::string> gateway_client_context(
    std::string_view cert_pem, std::string_view key_pem,
    std::shared_ptr<const skip_server_verification::SkipServerVerification> verifier) {
  ERR_clear_error();
  SSL_CTX* raw = new_client_context();
  if (!raw) return tl::unexpected(openssl_errors());
  // The verifier is kept alive for as long as the context.
  auto ctx = own(raw, verifier);
  if (auto installed = verifier->install(raw); !installed) return tl::unexpected(installed.error());

  BIO* cert_bio = BIO_new_mem_buf(cert_pem.data(), static_cast<int>(cert_pem.size()));
  X509* cert = cert_bio ? PEM_read_bio_X509(cert_bio, nullptr, nullptr, nullptr) : nullptr;
  // `BIO_free` accepts null, so each buffer is released whether or not it was made.
  BIO_free(cert_bio);
  BIO* key_bio = BIO_new_mem_buf(key_pem.data(), static_cast<int>(key_pem.size()));
  EVP_PKEY* key = key_bio ? PEM_read_bio_PrivateKey(key_bio, nullptr, nullptr, nullptr) : nullptr;
  BIO_free(key_bio);
  // Short-circuits at the first failure; the last check confirms the key belongs to the
  // certificate.
  const bool ok = cert && key && SSL_CTX_use_certificate(raw, cert) == 1 && SSL_CTX_use_PrivateKey(raw, key) == 1 &&
                  SSL_CTX_check_private_key(raw) == 1;
  // The context holds its own references, so the local ones are released on both paths; null is
  // accepted.
  X509_free(cert);
  EVP_PKEY_free(key);
  if (!ok) return tl::unexpected(openssl_errors());
  ERR_clear_error();
  return ctx;
}

}  // namespace qarno::mijia::client::mqtt::tls
