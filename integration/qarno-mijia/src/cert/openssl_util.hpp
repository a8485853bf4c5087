#pragma once
// Owning handles of OpenSSL objects and the text of OpenSSL's error queue,
// for the certificate code of the Mi Home side.

#include <openssl/types.h>
#include <openssl/x509.h>

#include <memory>
#include <string>

namespace qarno::mijia::cert::openssl_util {

struct Free {
  void operator()(X509* p) const;
  void operator()(X509_REQ* p) const;
  void operator()(EVP_PKEY* p) const;
  void operator()(BIO* p) const;
  void operator()(PKCS8_PRIV_KEY_INFO* p) const;
};

using X509Ptr = std::unique_ptr<X509, Free>;
using X509ReqPtr = std::unique_ptr<X509_REQ, Free>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, Free>;
using BioPtr = std::unique_ptr<BIO, Free>;
using Pkcs8Ptr = std::unique_ptr<PKCS8_PRIV_KEY_INFO, Free>;

// The texts of OpenSSL's error queue joined by "; " (the queue is emptied),
// or `fallback` when it is empty.
std::string take_error_text(const char* fallback = "unknown error");

// The bytes a memory BIO holds.
std::string bio_text(BIO* bio);

}  // namespace qarno::mijia::cert::openssl_util
