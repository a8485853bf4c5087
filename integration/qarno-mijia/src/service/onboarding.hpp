#pragma once
// The onboarding operations over the running MIoT client: the OAuth
// completion of a gateway, the import of its account, areas from its rooms,
// the placement of an enabled device, and the mapping-rule sync. Each has a
// form over an explicit client (what the management API and the tests call)
// and the form that takes the client from MIJIA_INTEGRATION.
//
// Everything runs in the caller's task, one step after the other; no lock of
// the client's maps is held across a wait (a gateway's cloud client is copied
// out of its entry first).

#include "integration/qarno-mijia/src/client/miot_client.hpp"
#include "integration/qarno-mijia/src/service/mijia_mapping_rules.hpp"
#include "integration/qarno-mijia/src/types/error.hpp"
#include "integration/qarno-mijia/src/service/load_device.hpp"

#include <boost/asio/awaitable.hpp>
#include <tl/expected.hpp>

#include <cstdint>
#include <memory>
#include <string>

namespace qarno::mijia::service {

using ClientPtr = std::shared_ptr<client::MIoTClient>;
template <class T>
using Result = boost::asio::awaitable<tl::expected<T, MIoTError>>;

enum class OAuthOutcome {
  Completed,  // the token is stored (and, unless re-authorising, what follows ran)
  NoGateway,  // no gateway row holds the state: nothing was done
};

// What the onboarding reads from the configuration.
struct OnboardingSettings {
  mijia_mapping_rules::MappingSyncSettings mapping_sync;
  ImportOptions import;

  // `[server]` management_server_host and mapping_sync_token.
  static OnboardingSettings from_config();
};

// The OAuth callback: the gateway row whose `state` is `state` gets the
// tokens of `code`, with the status Success. Unless `reauthorize`, the
// gateway is then restarted and its account profile loaded and, when it is
// the only gateway row, its account imported, the mapping rules synced and
// areas made from its rooms; failures of these later steps are logged and the
// callback still completes. The row's `state` never changes, so the same
// state may complete again.
Result<OAuthOutcome> complete_gateway_oauth(ClientPtr client, std::string code, std::string state, bool reauthorize,
                                            OnboardingSettings settings);
Result<OAuthOutcome> complete_gateway_oauth(std::string code, std::string state, bool reauthorize);

// The import of the running gateway's account (`ApiError` "网关不存在: <id>"
// when it is not running; nothing is sent then).
Result<LoadDeviceResp> load_gateway_devices(ClientPtr client, std::string gateway_id, ImportOptions options = {});
Result<LoadDeviceResp> load_gateway_devices(std::string gateway_id);

// Areas from the rooms of the homes that hold the gateway's devices.
tl::expected<void, MIoTError> sync_mijia_rooms_to_qarno_areas(const ClientPtr& client, std::string_view virtual_did);
tl::expected<void, MIoTError> sync_mijia_rooms_to_qarno_areas(std::string_view virtual_did);

// The mapping-rule sync with the configured server and token.
Result<mijia_mapping_rules::SyncRemoteMappingResult> run_sync_remote_mapping_rules();

}  // namespace qarno::mijia::service

namespace qarno::mijia::service::qarno_area_match {

// Called once an enabled device's core device runs; never fails.
boost::asio::awaitable<void> try_auto_assign_qarno_area_for_miot_device(std::shared_ptr<client::MIoTClient> client,
                                                                        std::string miot_did, std::string qarno_did);

}  // namespace qarno::mijia::service::qarno_area_match
