#include "qarno-common/src/tls.hpp"

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ssl/context.hpp>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

namespace qarno::common::tls {

namespace ssl = boost::asio::ssl;

tl::expected<std::shared_ptr<ssl::context>, std::string> make_client_context(const TlsClientOptions& options) {
  auto ctx = std::make_shared<ssl::context>(ssl::context::tls_client);
  boost::system::error_code ec;
  ctx->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                       ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1,
                   ec);
  if (!ec) ctx->set_default_verify_paths(ec);
  if (ec) return tl::unexpected("TLS set-up failed: " + ec.message());
  if (options.extra_ca_file) {
    ctx->load_verify_file(options.extra_ca_file->string(), ec);
    if (ec) return tl::unexpected("cannot load CA file " + options.extra_ca_file->string() + ": " + ec.message());
  }
  ctx->set_verify_mode(options.verify_peer ? ssl::verify_peer : ssl::verify_none);
  return ctx;
}

tl::expected<void, std::string> prepare_client_connection(SSL* ssl, const std::string& host, bool verify_peer) {
  boost::system::error_code ec;
  boost::asio::ip::make_address(host, ec);
  const bool ip_literal = !ec;
  if (!ip_literal && !SSL_set_tlsext_host_name(ssl, host.c_str()))
    return tl::unexpected(std::string("TLS: cannot set the server name"));
  if (!verify_peer) return {};
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
  X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  const int ok = ip_literal ? X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str())
                            : X509_VERIFY_PARAM_set1_host(param, host.c_str(), host.size());
  if (ok != 1) return tl::unexpected(std::string("TLS: cannot set the expected host name"));
  return {};
}

}  // namespace qarno::common::tls
