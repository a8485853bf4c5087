/*
 * Runs certificate renewal for a local gateway as coroutines. Each public entry first checks the
 * CA file, logging any failure there and mapping it to a CA error. It then hands the key, CSR,
 * signing and storing steps to `renew`, which stops at the first failed step and passes that
 * step's error up unchanged. The two entries differ only in the remaining-time check and in
 * whether the CSR is logged.
 */
#include "integration/qarno-mijia/src/client/gateway/cert_renewal.hpp"

#include "qarno-common/src/log.hpp"
#include "qarno-common/src/utils/text.hpp"

namespace qarno::mijia::client::gateway::local {
namespace {

constexpr std::string_view kRenewalLogTarget = "qarno_mijia::client::gateway::local";

using cert::miot_cert::MiotCert;
using cloud::miot_http_client::MiotCloudClient;

// The steps both renewals share once the CA file is known to be intact.
RenewResult renew(std::shared_ptr<const MiotCert> cert, std::shared_ptr<const MiotCloudClient> cloud,
                  std::string virtual_did, bool log_csr) {
  // Each step awaits the previous one's value and moves it on: the key goes into the CSR for
  // `virtual_did`, the CSR goes to the cloud, and the cloud's signed certificate goes into the
  // store.
  auto key = co_await cert->gen_user_key();
  if (!key) co_return tl::unexpected(std::move(key.error()));
  auto csr = co_await cert->gen_user_csr(std::move(*key), virtual_did);
  if (!csr) co_return tl::unexpected(std::move(csr.error()));
  if (log_csr) QLOG_INFO(kRenewalLogTarget, "csr_str: {}", qarno::common::utils::debug_quoted(*csr));
  auto signed_cert = co_await cloud->get_central_cert(std::move(*csr));
  if (!signed_cert) co_return tl::unexpected(std::move(signed_cert.error()));
  auto stored = co_await cert->update_user_cert(std::move(*signed_cert));
  if (!stored) co_return tl::unexpected(std::move(stored.error()));
  co_return tl::expected<void, MIoTError>{};
}

}  // namespace

RenewResult refresh_user_cert(std::shared_ptr<const MiotCert> cert, std::shared_ptr<const MiotCloudClient> cloud,
                              std::string virtual_did) {
  if (auto ca = co_await cert->verify_ca_cert_async(); !ca) {
    QLOG_ERROR(kRenewalLogTarget, "refresh_user_cert error: {}", ca.error().debug_string());
    co_return tl::unexpected(MIoTError::ca_error());
  }
  auto remaining = co_await cert->user_cert_remaining_time();
  if (!remaining) co_return tl::unexpected(std::move(remaining.error()));
  QLOG_INFO(kRenewalLogTarget, "ca_cert time: {} s", *remaining);
  // With the constant at 43,261, a certificate with 43,261 s left is kept and one with 43,260 s
  // left is renewed.
  if (*remaining >= kRenewBelowSeconds) co_return tl::expected<void, MIoTError>{};
  QLOG_INFO(kRenewalLogTarget, "ca_cert will expire, refresh it");
  // Only this path logs the CSR text; the forced renewal passes false.
  auto renewed = co_await renew(cert, cloud, virtual_did, true);
  if (!renewed) co_return renewed;
  QLOG_INFO(kRenewalLogTarget, "refresh_user_cert success did: {}", virtual_did);
  co_return renewed;
}

RenewResult refresh_user_cert_always(std::shared_ptr<const MiotCert> cert,
                                     std::shared_ptr<const MiotCloudClient> cloud, std::string virtual_did) {
  if (auto ca = co_await cert->verify_ca_cert_async(); !ca) {
    QLOG_ERROR(kRenewalLogTarget, "refresh_user_cert_always: {}", ca.error().debug_string());
    co_return tl::unexpected(MIoTError::ca_error());
  }
  auto renewed = co_await renew(cert, cloud, virtual_did, false);
  if (!renewed) co_return renewed;
  QLOG_INFO(kRenewalLogTarget, "refresh_user_cert_always success did: {}", virtual_did);
  co_return renewed;
}

}  // namespace qarno::mijia::client::gateway::local
