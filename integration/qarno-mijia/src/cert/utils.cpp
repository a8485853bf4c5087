/*
 * Turns PEM text into an X509 in two steps: it pulls the DER out of the first PEM block, then
 * decodes it with no trailing bytes allowed. It then reads names, serial and validity from the
 * result. Validity times pass through epoch_of, which both the RFC 3339 summary and the
 * remaining-time calculation use, so a time that fails to convert counts as the epoch in both.
 * OpenSSL's error queue is cleared before each parse so the error text names only that parse's
 * failures.
 */
#include "integration/qarno-mijia/src/cert/utils.hpp"

#include "integration/qarno-mijia/src/types/error_payloads.hpp"
#include "qarno-common/src/utils/text.hpp"

#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <map>

namespace qarno::mijia::cert::utils {
namespace {

using openssl_util::BioPtr;
using openssl_util::take_error_text;

// PEM_read_bio allocates name, header and data with OpenSSL's allocator, so they must go back
// through OPENSSL_free.
struct PemFree {
  void operator()(void* p) const { OPENSSL_free(p); }
};

std::string oid_text(const ASN1_OBJECT* obj) {
  char buf[128];
  const int n = OBJ_obj2txt(buf, sizeof buf, obj, 1);
  // OBJ_obj2txt returns the full length the text needs, which may exceed the buffer, so the copy
  // is capped at the 127 bytes actually written; a result of zero or less gives "?".
  return n > 0 ? std::string(buf, std::min<std::size_t>(static_cast<std::size_t>(n), sizeof buf - 1)) : "?";
}

// The short key of the six named attribute types, or empty.
std::string_view attribute_key(int nid) {
  switch (nid) {
    case NID_countryName: return "countryName";
    case NID_stateOrProvinceName: return "stateOrProvinceName";
    case NID_localityName: return "localityName";
    case NID_organizationName: return "organizationName";
    case NID_organizationalUnitName: return "organizationalUnitName";
    case NID_commonName: return "commonName";
    default: return {};
  }
}

tl::expected<std::string, std::string> attribute_text(const X509_NAME_ENTRY* entry) {
  const ASN1_STRING* data = X509_NAME_ENTRY_get_data(entry);
  const int type = ASN1_STRING_type(data);
  // Other ASN.1 string types, such as BMPString, are refused rather than converted.
  if (type != V_ASN1_UTF8STRING && type != V_ASN1_NUMERICSTRING && type != V_ASN1_PRINTABLESTRING &&
      type != V_ASN1_IA5STRING)
    return tl::unexpected("attribute " + oid_text(X509_NAME_ENTRY_get_object(entry)) + " is a " +
                          ASN1_tag2str(type) + ", not a text string");
  const auto* bytes = ASN1_STRING_get0_data(data);
  const auto len = static_cast<std::size_t>(ASN1_STRING_length(data));
  // The bytes are checked as UTF-8 before they become a std::string; a bad sequence becomes an
  // error naming the attribute's dotted OID.
  if (auto bad = mijia::types::error::Utf8Error::check({bytes, len}))
    return tl::unexpected("attribute " + oid_text(X509_NAME_ENTRY_get_object(entry)) + ": " + bad->to_string());
  return std::string(reinterpret_cast<const char*>(bytes), len);
}

std::int64_t epoch_of(const ASN1_TIME* t) {
  std::tm tm{};
  // A null time, or one ASN1_TIME_to_tm cannot convert, gives 0.
  if (t == nullptr || ASN1_TIME_to_tm(t, &tm) != 1) return 0;
  // timegm reads the broken-down time as UTC, as ASN.1 validity times are.
  return static_cast<std::int64_t>(timegm(&tm));
}

std::string rfc3339_of(const ASN1_TIME* t) {
  return qarno::common::time::to_rfc3339(qarno::common::time::UtcTime(std::chrono::seconds(epoch_of(t))));
}

}  // namespace

tl::expected<std::vector<std::uint8_t>, MIoTError> parse_certificate(std::string_view pem) {
  // BIO_new_mem_buf takes an int length, so a longer view is cut at INT32_MAX bytes; the BIO reads
  // the view's memory in place, so pem must outlive bio.
  BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(std::min<std::size_t>(pem.size(), INT32_MAX))));
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* data = nullptr;
  long len = 0;
  ERR_clear_error();
  const int ok = bio ? PEM_read_bio(bio.get(), &name, &header, &data, &len) : 0;
  // Owners are set whatever the result; a pointer still null after a failed read is simply not
  // freed.
  std::unique_ptr<char, PemFree> name_owner(name);
  std::unique_ptr<char, PemFree> header_owner(header);
  std::unique_ptr<unsigned char, PemFree> data_owner(data);
  if (ok != 1) return tl::unexpected(MIoTError::crypto_error("Failed to parse certificate: " + take_error_text()));
  // The DER is copied out before data_owner frees it on return.
  return std::vector<std::uint8_t>(data, data + len);
}

tl::expected<X509Ptr, MIoTError> parse_x509_der(std::span<const std::uint8_t> der) {
  ERR_clear_error();
  const unsigned char* p = der.data();
  // d2i_X509 advances p past the bytes it consumed, which the check below relies on.
  X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  if (!cert)
    return tl::unexpected(MIoTError::crypto_error("Failed to parse PEM certificate: " + take_error_text()));
  // Example: 1200 bytes of input of which the certificate takes 1180 leave p 20 bytes short of the
  // end, so the input is refused.
  if (p != der.data() + der.size())
    return tl::unexpected(MIoTError::crypto_error("Failed to parse PEM certificate: trailing data after the certificate"));
  return cert;
}

tl::expected<X509Ptr, MIoTError> parse_pem_x509(std::string_view pem) {
  auto der = parse_certificate(pem);
  if (!der) return tl::unexpected(std::move(der.error()));
  return parse_x509_der(*der);
}

tl::expected<CertInfo, MIoTError> extract_cert_info(const X509& cert) {
  CertInfo info;
  // Subject attributes of the six named types under their names; issuer
  // attributes under "issuer" + the name capitalised, or + the dotted OID.
  auto read_names = [&info](const X509_NAME* name, bool issuer) -> tl::expected<void, MIoTError> {
    for (int i = 0; i < X509_NAME_entry_count(name); ++i) {
      const X509_NAME_ENTRY* e = X509_NAME_get_entry(name, i);
      auto text = attribute_text(e);
      if (!text) return tl::unexpected(MIoTError::crypto_error("Failed to decode attribute: " + text.error()));
      // Types outside the six named ones give an empty key.
      const auto key = attribute_key(OBJ_obj2nid(X509_NAME_ENTRY_get_object(e)));
      if (!issuer) {
        // Subject attributes outside the six named types are dropped.
        if (!key.empty()) info[std::string(key)] = std::move(*text);
      } else if (key.empty()) {
        // The dotted OID follows "issuer" directly, with no separator.
        info["issuer" + oid_text(X509_NAME_ENTRY_get_object(e))] = std::move(*text);
      } else {
        // Every key attribute_key returns starts with a lower-case letter, so shifting it gives
        // for example countryName to issuerCountryName.
        info["issuer" + std::string(1, static_cast<char>(key[0] - 'a' + 'A')) + std::string(key.substr(1))] =
            std::move(*text);
      }
    }
    return {};
  };
  if (auto r = read_names(X509_get_subject_name(&cert), false); !r) return tl::unexpected(std::move(r.error()));
  if (auto r = read_names(X509_get_issuer_name(&cert), true); !r) return tl::unexpected(std::move(r.error()));
  const ASN1_INTEGER* serial = X509_get0_serialNumber(&cert);
  std::string serial_text;
  const auto* bytes = ASN1_STRING_get0_data(serial);
  // Each content byte becomes two lower-case hex digits joined by colons: bytes 0x0a, 0x1b give
  // "0a:1b"; an empty serial gives an empty text.
  for (int i = 0; i < ASN1_STRING_length(serial); ++i) {
    char hex[4];
    std::snprintf(hex, sizeof hex, "%02x", bytes[i]);
    if (i > 0) serial_text += ':';
    serial_text += hex;
  }
  info["serialNumber"] = std::move(serial_text);
  info["notBefore"] = rfc3339_of(X509_get0_notBefore(&cert));
  info["notAfter"] = rfc3339_of(X509_get0_notAfter(&cert));
  return info;
}

std::int64_t not_before_epoch(const X509& cert) { return epoch_of(X509_get0_notBefore(&cert)); }
std::int64_t not_after_epoch(const X509& cert) { return epoch_of(X509_get0_notAfter(&cert)); }

std::int64_t calculate_remaining_time(const X509& cert, std::int64_t now) {
  const std::int64_t not_before = not_before_epoch(cert);
  const std::int64_t not_after = not_after_epoch(cert);
  // Both bounds are inclusive. With notBefore 1000 and notAfter 5000, now 2000 gives 3000, now
  // 5000 gives 0, and now 500 or 6000 also give 0.
  if (not_before <= now && now <= not_after) return not_after - now;
  return 0;
}

std::int64_t calculate_remaining_time(const X509& cert) {
  // Reads the system clock; the two-argument form lets a caller supply its own time.
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
  return calculate_remaining_time(cert, now.count());
}

std::string cert_info_debug(const CertInfo& info) {
  // Copied into an ordered map because unordered_map iteration order is unspecified; this keeps
  // log lines stable.
  const std::map<std::string, std::string> sorted(info.begin(), info.end());
  std::string out = "{";
  bool first = true;
  for (const auto& [k, v] : sorted) {
    if (!first) out += ", ";
    first = false;
    out += qarno::common::utils::debug_quoted(k) + ": " + qarno::common::utils::debug_quoted(v);
  }
  return out + "}";
}

}  // namespace qarno::mijia::cert::utils
