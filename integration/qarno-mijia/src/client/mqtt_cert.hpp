#pragma once
// A local gateway's MQTT client certificate as the management API sees it:
// when it expires, and its renewal on request whatever its remaining
// validity.

#include "integration/qarno-mijia/src/client/miot_client.hpp"
#include "integration/qarno-mijia/src/db/entity/mijia_gateway.hpp"
#include "integration/qarno-mijia/src/types/error.hpp"

#include <boost/asio/awaitable.hpp>
#include <tl/expected.hpp>

#include <memory>
#include <optional>
#include <string>

namespace qarno::mijia::client {

// The stored certificate's notAfter as RFC 3339 ("+00:00"), for a Local or
// Auto gateway with a user id; none for any other row, for a missing, empty
// or damaged file, and on any failure.
boost::asio::awaitable<std::optional<std::string>> mqtt_cert_expires_rfc3339(
    std::shared_ptr<const MIoTClient> client, db::entity::mijia_gateway::Model row);

// Renews the certificate: through the running gateway's local client when it
// has one, otherwise from the stored row with a cloud client and certificate
// store made for this call (no row: general error "网关不存在"; a Cloud
// gateway: `ApiError` "当前连接方式不使用本地 MQTT 证书"; uid 0: `ApiError`
// "网关未授权"). A failed step is logged ("refresh_user_cert_always: ...").
// The running MQTT connection is not touched.
boost::asio::awaitable<tl::expected<void, MIoTError>> refresh_mqtt_user_cert(std::shared_ptr<MIoTClient> client,
                                                                            std::string virtual_did);

}  // namespace qarno::mijia::client
