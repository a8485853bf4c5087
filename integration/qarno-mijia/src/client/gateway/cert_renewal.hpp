#pragma once
// Renewal of a local gateway's client certificate: the steps that
// `MipsLocalGatewayClient::refresh_user_cert` (at the client's start and in
// the daily check) and `refresh_user_cert_always` (the management API's
// forced renewal) run, over the gateway's certificate store and its cloud
// client. Log lines carry the local gateway client's target.

#include "integration/qarno-mijia/src/cert/miot_cert.hpp"
#include "integration/qarno-mijia/src/cloud/miot_http_client.hpp"
#include "integration/qarno-mijia/src/types/error.hpp"

#include <boost/asio/awaitable.hpp>
#include <tl/expected.hpp>

#include <cstdint>
#include <memory>
#include <string>

namespace qarno::mijia::client::gateway::local {

// A certificate with at least this many seconds left is kept (more than 12
// hours and 60 seconds).
inline constexpr std::int64_t kRenewBelowSeconds = 43'200 + 61;

using RenewResult = boost::asio::awaitable<tl::expected<void, MIoTError>>;

// Checks the CA file (any failure: logged "refresh_user_cert error: ..." and
// answered `CaError`), then, when at most 43,260 s of validity remain (or
// there is no certificate), has the cloud sign a CSR for the gateway's key
// (made once, reused) and stores the certificate. Other failures are
// answered unchanged and not logged here.
RenewResult refresh_user_cert(std::shared_ptr<const cert::miot_cert::MiotCert> cert,
                              std::shared_ptr<const cloud::miot_http_client::MiotCloudClient> cloud,
                              std::string virtual_did);

// The same without the remaining-time check.
RenewResult refresh_user_cert_always(std::shared_ptr<const cert::miot_cert::MiotCert> cert,
                                     std::shared_ptr<const cloud::miot_http_client::MiotCloudClient> cloud,
                                     std::string virtual_did);

}  // namespace qarno::mijia::client::gateway::local
