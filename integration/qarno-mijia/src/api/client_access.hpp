#pragma once
// How the /api/mijia handlers reach the running Mi Home side: through the
// integration that `register_routes` published, and its client cell.

#include "integration/qarno-mijia/src/client/miot_client.hpp"
#include "integration/qarno-mijia/src/error.hpp"
#include "qarno-core/src/device_manager.hpp"

#include <tl/expected.hpp>

#include <memory>
#include <optional>

namespace qarno::mijia::api {

// The MIoT client, or `NotInit` while the integration is not published or
// its client not yet set. Never waits.
tl::expected<std::shared_ptr<client::MIoTClient>, MIoTError> get_client();

// The core device manager of the published integration, if there is one.
std::optional<qarno::core::device_manager::DeviceManager> core_device_manager();

}  // namespace qarno::mijia::api
