/*
 * Deleters that hand each owned OpenSSL object to its matching free function, and helpers that
 * drain the error queue into text and copy out a memory BIO's bytes.
 */
#include "integration/qarno-mijia/src/cert/openssl_util.hpp"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

namespace qarno::mijia::cert::openssl_util {

void Free::operator()(X509* p) const { X509_free(p); }
void Free::operator()(X509_REQ* p) const { X509_REQ_free(p); }
void Free::operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
void Free::operator()(BIO* p) const { BIO_free(p); }
void Free::operator()(PKCS8_PRIV_KEY_INFO* p) const { PKCS8_PRIV_KEY_INFO_free(p); }

std::string take_error_text(const char* fallback) {
  std::string out;
  // ERR_get_error pops the oldest entry and returns 0 once the queue is empty, which ends the
  // loop.
  while (const unsigned long e = ERR_get_error()) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    if (!out.empty()) out += "; ";
    out += buf;
  }
  return out.empty() ? std::string(fallback) : out;
}

std::string bio_text(BIO* bio) {
  char* data = nullptr;
  const long len = BIO_get_mem_data(bio, &data);
  // BIO_get_mem_data gives a pointer into the BIO without copying; a length of zero or less yields
  // an empty string.
  return len > 0 && data != nullptr ? std::string(data, static_cast<std::size_t>(len)) : std::string();
}

}  // namespace qarno::mijia::cert::openssl_util
