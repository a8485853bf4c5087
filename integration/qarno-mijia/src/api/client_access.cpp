/*
 * Both look-ups re-read the published integration through integration::mijia_integration() on
 * every call, so they never cache it; a null integration gives NotInit or nullopt instead of
 * waiting.
 */
#include "integration/qarno-mijia/src/api/client_access.hpp"

#include "integration/qarno-mijia/src/integration/mijia_integration.hpp"

namespace qarno::mijia::api {

tl::expected<std::shared_ptr<client::MIoTClient>, MIoTError> get_client() {
  const auto* integration = integration::mijia_integration();
  if (integration == nullptr) return tl::unexpected(MIoTError::not_init());
  return integration->get_client();
}

std::optional<qarno::core::device_manager::DeviceManager> core_device_manager() {
  const auto* integration = integration::mijia_integration();
  if (integration == nullptr) return std::nullopt;
  return integration->ctx().device_manager();
}

}  // namespace qarno::mijia::api
