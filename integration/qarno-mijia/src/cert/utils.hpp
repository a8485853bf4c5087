#pragma once
// Reading the client certificate of a local gateway: its first PEM block,
// a summary of its names and validity, and how long it remains valid.

#include "integration/qarno-mijia/src/cert/openssl_util.hpp"
#include "integration/qarno-mijia/src/types/error.hpp"
#include "qarno-common/src/time.hpp"

#include <tl/expected.hpp>

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace qarno::mijia::cert::utils {

using openssl_util::X509Ptr;

// Names and validity of a certificate: "countryName" ... "commonName" for
// the subject's C, ST, L, O, OU, CN; "issuerCountryName" ... for the same
// issuer attributes and "issuer<dotted OID>" for any other issuer attribute;
// "serialNumber" as "0a:1b:.."; "notBefore", "notAfter" in RFC 3339.
using CertInfo = std::unordered_map<std::string, std::string>;

// The DER bytes of the text's first PEM block (any label); later blocks are
// ignored. `CryptoError` "Failed to parse certificate: ...".
tl::expected<std::vector<std::uint8_t>, MIoTError> parse_certificate(std::string_view pem);

// An X.509 certificate from DER. `CryptoError` "Failed to parse PEM
// certificate: ..." (the whole input must be the certificate).
tl::expected<X509Ptr, MIoTError> parse_x509_der(std::span<const std::uint8_t> der);

// The two steps above: the certificate of the text's first PEM block.
tl::expected<X509Ptr, MIoTError> parse_pem_x509(std::string_view pem);

// Every subject and issuer attribute must be a UTF8String, NumericString,
// PrintableString or IA5String holding valid UTF-8, else `CryptoError`
// "Failed to decode attribute: ...". Later attributes of one key win.
tl::expected<CertInfo, MIoTError> extract_cert_info(const X509& cert);

// notAfter - now in seconds while notBefore <= now <= notAfter, else 0.
// `now` in seconds since the Unix epoch.
std::int64_t calculate_remaining_time(const X509& cert, std::int64_t now);
std::int64_t calculate_remaining_time(const X509& cert);

// The validity bounds in seconds since the Unix epoch.
std::int64_t not_before_epoch(const X509& cert);
std::int64_t not_after_epoch(const X509& cert);

// {"k": "v", ...} with keys in ascending order: the summary in log lines.
std::string cert_info_debug(const CertInfo& info);

}  // namespace qarno::mijia::cert::utils
