#pragma once
// How the management API and the onboarding reach the running MIoT client:
// through the integration that `register_routes` published (MIJIA_INTEGRATION)
// and the client cell its `start` filled. Reads two set-once cells; never
// waits, takes no lock.

#include "integration/qarno-mijia/src/client/miot_client.hpp"
#include "integration/qarno-mijia/src/types/error.hpp"
#include "integration/qarno-mijia/src/integration/mijia_integration.hpp"

#include <tl/expected.hpp>

#include <memory>

namespace qarno::mijia::api {

// `NotInit` while the integration is not published or its client not filled.
tl::expected<std::shared_ptr<client::MIoTClient>, MIoTError> get_client(
    const integration::MijiaIntegration* integration);
// The same for MIJIA_INTEGRATION.
tl::expected<std::shared_ptr<client::MIoTClient>, MIoTError> get_client();

}  // namespace qarno::mijia::api
