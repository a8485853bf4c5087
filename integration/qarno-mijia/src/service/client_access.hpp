#pragma once
// How the management API and the onboarding reach the running MIoT client:
// through the integration that `register_routes` published and the client
// cell its `start` filled. Reads set-once cells; never waits, takes no lock.

#include "integration/qarno-mijia/src/client/miot_client.hpp"
#include "integration/qarno-mijia/src/types/error.hpp"
#include "qarno-core/src/context.hpp"

#include <tl/expected.hpp>

#include <memory>

namespace qarno::mijia::service {

// What the management API and the onboarding use of the running Mi Home
// integration (which implements it). A published one lives as long as the
// process.
class RunningIntegration {
 public:
  virtual ~RunningIntegration() = default;

  virtual const qarno::core::context::CoreContext& ctx() const = 0;
  // The published client, or `NotInit` while `start` has not published one.
  virtual tl::expected<std::shared_ptr<client::MIoTClient>, MIoTError> get_client() const = 0;
};

// Publishes the integration for the process's life; the first call wins
// (later calls change nothing). `integration` must outlive the process's use
// of it.
void publish_running_integration(const RunningIntegration& integration);
// The integration published first, or null.
const RunningIntegration* running_integration();

// `NotInit` while the integration is not published or its client not filled.
tl::expected<std::shared_ptr<client::MIoTClient>, MIoTError> get_client(const RunningIntegration* integration);
// The same for the published integration.
tl::expected<std::shared_ptr<client::MIoTClient>, MIoTError> get_client();

}  // namespace qarno::mijia::service
