#pragma once
// TLS client contexts of the two MIPS connections, built for libmosquitto
// (which uses them as they are: no defaults of its own, no host-name check
// of its own).

#include "integration/qarno-mijia/src/client/mqtt/mqtt_client.hpp"
#include "integration/qarno-mijia/src/client/mqtt/skip_server_verification.hpp"

#include <tl/expected.hpp>

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace qarno::mijia::client::mqtt::tls {

using mqtt_client::SslContextPtr;

// The cloud broker's: the server's chain verified against the system trust
// store plus `extra_ca_file`, its certificate against `server_name`, which
// is also sent as SNI (the connection itself goes to a resolved address).
// No client certificate. A system store that cannot be loaded is not an
// error (the extra file may still do); an extra file that cannot be loaded
// is.
tl::expected<SslContextPtr, std::string> verified_client_context(const std::string& server_name,
                                                                const std::optional<std::string>& extra_ca_file);

// The local central gateway's: the client certificate `cert_pem` and its
// PKCS#8 or traditional PEM key, the server checked by `verifier` alone.
// The context keeps the verifier alive.
tl::expected<SslContextPtr, std::string> gateway_client_context(
    std::string_view cert_pem, std::string_view key_pem,
    std::shared_ptr<const skip_server_verification::SkipServerVerification> verifier);

}  // namespace qarno::mijia::client::mqtt::tls
